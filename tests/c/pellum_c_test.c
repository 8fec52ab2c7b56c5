/* The library's header compiled as C, and every export called through it.
 * Runs without VAziv (an empty runtime folder), so no call reaches the
 * network: the exchanges end at the VAziv test. */

#include "pellum.h"

#include <stdio.h>
#include <string.h>

/* Both counters feed the summary printed at the end and the exit status of main, so every check is
   counted even when it fails. */
static int g_checks;
static int g_failures;

/* A failed check prints its label and lets the run go on, so one run reports every failing call
   instead of stopping at the first. */
static void check(int ok, const char* what) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        fprintf(stderr, "FAILED: %s\n", what);
    }
}

/* Fills the reply buffer with '#' so that untouched can later tell whether any call wrote into it. */
static void fillSentinel(char* buffer, size_t size) { memset(buffer, '#', size); }

/* Returns 1 only if all size bytes still hold '#'; any write, even a single terminating zero,
   makes it return 0. */
static int untouched(const char* buffer, size_t size) {
    size_t i;
    for (i = 0; i < size; ++i)
        if (buffer[i] != '#')
            return 0;
    return 1;
}

/* Each call's result is stored beside its expected code, so all calls run before any check and the
   buffer test comes after all of them. */
struct Rejected {
    const char* what;
    int32_t got;
    int32_t expected;
};

/* The one reply buffer is shared by both blocks, so the text checked at the end is whatever the
   last exchange wrote. */
static char g_reply[PELLUM_REPLY_MAX];

int main(void) {
    static const char* const notAlive = "Error: VAziv Is Not Alive";
    size_t i;

    /* pellum_CheckVAziv returns 0 here because the runtime folder is empty. */
    check(pellum_Version() == 101, "pellum_Version() == 101");
    check(pellum_Init() == 0, "pellum_Init() == 0");
    check(pellum_CheckVAziv() == 0, "pellum_CheckVAziv() == 0 without VAziv");

    {
        /* Each call fills the same sentinel buffer; the checks run in order. */
        struct Rejected cases[11];
        size_t n = 0;
        /* The buffer is filled once before all eleven rejected calls, so the single check after
           them covers every one. */
        fillSentinel(g_reply, sizeof g_reply);
        cases[n].what = "Send(null request)";
        cases[n].got = pellum_Send(NULL, NULL, g_reply);
        cases[n++].expected = -1;
        cases[n].what = "Send(empty request)";
        cases[n].got = pellum_Send("127.0.0.1", "", g_reply);
        cases[n++].expected = -1;
        cases[n].what = "Send_NoInit(empty request)";
        cases[n].got = pellum_Send_NoInit(NULL, "", g_reply);
        cases[n++].expected = -1;
        cases[n].what = "GetRep(all empty)";
        /* The GetRep codes follow the first empty argument: all empty gives -2, filling the first
           string moves the code to -3, filling the second moves it to -4. */
        cases[n].got = pellum_GetRep(NULL, "", "", "", g_reply);
        cases[n++].expected = -2;
        cases[n].what = "GetRep(empty script code)";
        cases[n].got = pellum_GetRep(NULL, "E", "", "", g_reply);
        cases[n++].expected = -3;
        cases[n].what = "GetRep(empty property name)";
        cases[n].got = pellum_GetRep(NULL, "E", "S", "", g_reply);
        cases[n++].expected = -4;
        cases[n].what = "LoadScript(all empty)";
        cases[n].got = pellum_LoadScript(NULL, "", "", g_reply);
        cases[n++].expected = -2;
        cases[n].what = "LoadScript(empty script)";
        cases[n].got = pellum_LoadScript(NULL, "E", "", g_reply);
        /* With the first string filled, an empty script gives -5 rather than -3, so LoadScript
           uses a code of its own for its second argument. */
        cases[n++].expected = -5;
        cases[n].what = "EndScript(empty etag)";
        cases[n].got = pellum_EndScript(NULL, "", g_reply);
        cases[n++].expected = -2;
        cases[n].what = "GetList(null reply buffer)";
        cases[n].got = pellum_GetList(NULL, NULL);
        cases[n++].expected = -1;
        cases[n].what = "Send(null reply buffer)";
        /* A valid request with a null reply buffer is still rejected with -1, so the buffer is
           checked as well as the request. */
        cases[n].got = pellum_Send(NULL, "LIST ZEVA/1.2", NULL);
        cases[n++].expected = -1;
        for (i = 0; i < n; ++i)
            check(cases[i].got == cases[i].expected, cases[i].what);
        check(untouched(g_reply, sizeof g_reply), "rejected calls leave the buffer untouched");
    }

    {
        /* Through the pointer types, as a program that binds by name would. */
        pellum_Send_fn send = pellum_Send;
        /* Send_NoInit is held in a pellum_Send_fn, so it shares Send's signature. */
        pellum_Send_fn sendNoInit = pellum_Send_NoInit;
        pellum_GetList_fn getList = pellum_GetList;
        pellum_GetRep_fn getRep = pellum_GetRep;
        pellum_LoadScript_fn loadScript = pellum_LoadScript;
        pellum_EndScript_fn endScript = pellum_EndScript;
        struct {
            const char* what;
            int32_t got;
        } exchanges[6];
        size_t n = 0;
        exchanges[n].what = "Send";
        exchanges[n++].got = send(NULL, "LIST ZEVA/1.2", g_reply);
        exchanges[n].what = "Send_NoInit";
        exchanges[n++].got = sendNoInit("", "LIST ZEVA/1.2", g_reply);
        exchanges[n].what = "GetList";
        exchanges[n++].got = getList("127.0.0.1", g_reply);
        exchanges[n].what = "GetRep";
        exchanges[n++].got = getRep("localhost", "E", "S", "P", g_reply);
        exchanges[n].what = "LoadScript";
        exchanges[n++].got = loadScript(NULL, "E", "x", g_reply);
        exchanges[n].what = "EndScript";
        exchanges[n++].got = endScript(NULL, "E", g_reply);
        for (i = 0; i < n; ++i)
            check(exchanges[i].got == 0, exchanges[i].what);
        /* The not-alive text is reported in the reply, not in the return code, which stays 0. */
        check(strcmp(g_reply, notAlive) == 0, "the reply says VAziv is not alive");
    }

    printf("pellum C interface: %d of %d checks passed\n", g_checks - g_failures, g_checks);
    /* Exits with 1 if any check failed. */
    return g_failures == 0 ? 0 : 1;
}
