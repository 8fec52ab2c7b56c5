// zeva-host's plain rules: script names, declared codes, the restart
// back-off, the bounded queue; and the request framing and the writing of
// answers both ZEVA servers use.

#include "ScriptRules.h"
#include "ScriptSet.h"
#include "ZevaServing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zevahost;
using std::chrono::seconds;

namespace {

TEST(ScriptRulesTest, ScriptNames) {
    struct Case {
        const char* name;
        bool ok;
    };
    const Case cases[] = {{"notify", true}, {"log-pm.py", true}, {".hidden", false},    {"notify~", false},
                          {"a/b", false},   {"", false},         {"with space", false}, {"..", false},
                          {"日本", false},  {"x_1.sh", true}};
    for (const Case& c : cases)
        EXPECT_EQ(isScriptName(c.name), c.ok) << c.name;
    EXPECT_FALSE(isScriptName(std::string(65, 'a')));
}

TEST(ScriptRulesTest, DeclaredCode) {
    struct Case {
        const char* head;
        const char* code;
    };
    const Case cases[] = {
        {"#!/bin/sh\n# zeva-script-code: KTW2-NOTIFY\n", "KTW2-NOTIFY"},
        {"#!/usr/bin/env python3\n#zeva-script-code:PE-LUNO-001  \r\nprint()\n", "PE-LUNO-001"},
        {"// zeva-script-code:\tX.1\t\n", "X.1"},
        {"#!/bin/sh\necho hi\n", "name"},                         // none: the name
        {"# zeva-script-code: two words\n", "name"},              // not a code
        {"# zeva-script-code: A,B\n", "name"},                    // a comma would split the LIST line
        {"# zeva-script-code:\n# zeva-script-code: B\n", "name"}, // the first declaration counts
        {"\x7f"
         "ELF\0\0binary",
         "name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(declaredCode(std::string_view(c.head, std::char_traits<char>::length(c.head)), "name"), c.code)
            << c.head;
    // Past the first 4 KiB nothing is read.
    EXPECT_EQ(declaredCode(std::string(kCodeHeadBytes, '\n') + "# zeva-script-code: LATE\n", "name"), "name");
}

// Nothing a script prints may reach the terminal as a control: every C0
// control but TAB, DEL, C1 controls and broken UTF-8 come out as text.
TEST(ScriptRulesTest, OutputShowsControlCharactersAsText) {
    struct Case {
        const char* name;
        std::string line;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "notification 7: alice@libera", "notification 7: alice@libera"},
        {"title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"tab_kept", "a\tb", "a\tb"},
        {"nul_cr_del", std::string("a\0b\rc\x7f", 6), "a\\x00b\\x0dc\\x7f"},
        {"first_and_last_c0", std::string("\x01\x1f \x20", 4), "\\x01\\x1f  "},
        {"c1_csi",
         "\xc2\x9b"
         "2J",
         "\\u009b2J"},
        {"c1_edges", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"}, // U+00A0 is text
        {"japanese", "日本語テキスト", "日本語テキスト"},
        {"four_bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lone_byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"cut_sequence", "ok\xe6\x97", "ok\\xe6\\x97"},
        {"overlong_esc", "\xc0\x9b", "\\xc0\\x9b"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"last_surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        {"below_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"above_surrogates", "\xee\x80\x80", "\xee\x80\x80"},
        {"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        // The shortest code point each length may carry, and one below it.
        {"lowest_three_bytes", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"overlong_three_bytes", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        {"lowest_four_bytes", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"overlong_four_bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"past_10ffff", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        const std::string shown = visibleText(c.line);
        EXPECT_EQ(shown, c.shown) << c.name;
        for (unsigned char ch : shown)
            EXPECT_TRUE(ch >= 0x20 ? ch != 0x7F : ch == '\t') << c.name;
    }
}

TEST(ScriptRulesTest, RestartBackOffDoublesAndIsCappedPerMinute) {
    RestartPolicy p;
    Clock::time_point t{};
    p.started(t);
    std::vector<long long> delays;
    // A script that dies at once, every time.
    for (int i = 0; i < 8; ++i) {
        const Clock::time_point next = p.nextStart(t);
        delays.push_back(std::chrono::duration_cast<seconds>(next - t).count());
        t = next;
        p.started(t);
    }
    EXPECT_EQ(delays[0], 1);
    EXPECT_EQ(delays[1], 2);
    EXPECT_EQ(delays[2], 4);
    for (std::size_t i = 1; i < delays.size(); ++i)
        EXPECT_GE(delays[i], delays[i - 1]);
    EXPECT_LE(delays.back(), 60);
    // Never more than the allowed starts within any minute.
    RestartPolicy q;
    std::vector<Clock::time_point> starts{Clock::time_point{}};
    q.started(starts.back());
    for (int i = 0; i < 20; ++i) {
        starts.push_back(q.nextStart(starts.back()));
        q.started(starts.back());
    }
    for (std::size_t i = RestartPolicy::kStartsPerMinute; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - RestartPolicy::kStartsPerMinute], std::chrono::minutes(1)) << i;
    // A run of a minute or more starts the back-off afresh.
    RestartPolicy r;
    r.started(Clock::time_point{});
    r.nextStart(Clock::time_point{} + seconds(1));
    r.started(Clock::time_point{} + seconds(2));
    const auto later = Clock::time_point{} + seconds(200);
    EXPECT_EQ(r.nextStart(later) - later, seconds(1));
}

TEST(ScriptRulesTest, InterpreterOfTheFirstLine) {
    struct Case {
        const char* head;
        const char* interpreter;
    };
    const Case cases[] = {
        {"#!/bin/sh\necho hi\n", "/bin/sh"},
        {"#! /usr/bin/python3 -u\n", "/usr/bin/python3"},
        {"#!\t/usr/bin/env python3\n", "/usr/bin/env"},
        {"#!/usr/bin/python-none\r\n", "/usr/bin/python-none"},
        {"#!/bin/sh", "/bin/sh"}, // a file of one line, no LF
        {"#!\n", ""},
        {"#!   \n/bin/sh\n", ""}, // the interpreter is on the first line or nowhere
        {"# !/bin/sh\n", ""},     // not at the very start
        {"echo hi\n#!/bin/sh\n", ""},
        {"\x7f"
         "ELF\x02\x01",
         ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interpreterOf(c.head), c.interpreter) << c.head;

    // What env is to look up on PATH.
    const Case envCases[] = {
        {"#!/usr/bin/env python3\n", "python3"},
        {"#! /usr/bin/env  python3 -u\r\n", "python3"},
        {"#!/usr/bin/env\tnode", "node"},
        {"#!/usr/bin/env -S python3 -u\n", ""}, // an option first: env's own business
        {"#!/usr/bin/env\n", ""},
        {"#!/usr/bin/python3\n", ""},
        {"#!/usr/bin/envoy python3\n", ""},
        {"#!/bin/sh\n# /usr/bin/env python3\n", ""},
    };
    for (const Case& c : envCases)
        EXPECT_EQ(envProgramOf(c.head), c.interpreter) << c.head;
}

// README: a script that ends within 1 s of its start 4 times in a row is
// marked failed. The clock is the test's own.
TEST(ScriptRulesTest, AScriptEndingAtOnce4TimesInARowIsGivenUp) {
    using std::chrono::milliseconds;
    // Runs of the given lengths one after another, each started when the
    // back-off allows; whether the last exit gave the script up.
    auto givenUp = [](const std::vector<int>& runsMs) {
        RestartPolicy p;
        Clock::time_point t{};
        bool up = false;
        for (int ms : runsMs) {
            p.started(t);
            t += milliseconds(ms);
            up = p.exited(t);
            t = p.nextStart(t);
        }
        return up;
    };
    struct Case {
        const char* name;
        std::vector<int> runsMs;
        bool givenUp;
    };
    const Case cases[] = {
        {"three quick exits", {0, 0, 0}, false},
        {"the fourth quick exit", {0, 0, 0, 0}, true},
        {"just under 1 s, four times", {999, 999, 999, 999}, true},
        {"1 s is not quick", {0, 0, 0, 1000}, false},
        {"a run of 1 s starts the count again", {0, 0, 0, 1000, 0, 0, 0}, false},
        {"and four quick ones after it count", {0, 0, 0, 1000, 0, 0, 0, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(givenUp(c.runsMs), c.givenUp) << c.name;

    // Asked for again, it gets all four quick exits anew.
    RestartPolicy p;
    Clock::time_point t{};
    for (int i = 0; i < 4; ++i) {
        p.started(t);
        t += milliseconds(10);
        p.exited(t);
        t += std::chrono::minutes(1);
    }
    p.reset();
    for (int i = 0; i < 3; ++i) {
        p.started(t);
        t += milliseconds(10);
        EXPECT_FALSE(p.exited(t)) << i;
        t += std::chrono::minutes(1);
    }
}

TEST(ScriptRulesTest, QueueBoundsLinesAndBytesAndCountsDrops) {
    LineQueue q;
    for (std::size_t i = 0; i < LineQueue::kMaxLines; ++i)
        ASSERT_TRUE(q.push("x\n"));
    EXPECT_FALSE(q.push("y\n"));
    EXPECT_EQ(q.dropped(), 1u);
    // A partly written line stays at the front until its last byte.
    EXPECT_FALSE(q.consumed(1));
    EXPECT_EQ(q.front(), "\n");
    EXPECT_TRUE(q.consumed(1));
    EXPECT_TRUE(q.push("z\n"));
    // A reader that went away mid-line: the next one starts at a whole line.
    EXPECT_FALSE(q.dropPartial());
    q.consumed(1);
    EXPECT_TRUE(q.dropPartial());
    EXPECT_EQ(q.front(), "x\n");
    EXPECT_EQ(q.dropped(), 2u);

    LineQueue big;
    EXPECT_TRUE(big.push(std::string(LineQueue::kMaxBytes - 1, 'a')));
    EXPECT_FALSE(big.push("bc"));
    EXPECT_TRUE(big.push("b"));
    EXPECT_EQ(big.dropped(), 1u);
}

TEST(RequestGathererTest, CompleteWhenTheEmptyLineEndsTheData) {
    struct Case {
        std::vector<std::string> chunks;
        int quietWaitMs;
    };
    const int quiet = zevaserve::RequestGatherer::kQuietMs;
    const Case cases[] = {
        {{"LIST ZEVA/1.2"}, -1},
        {{"LIST ZEVA/1.2\r\n\r\n"}, 0},
        {{"POST ZEVA/1.3\r\nMessage: KTW2:x\r\n\r\n\r\n\r\n\r\n"}, 0},
        {{"LIST ZEVA/1.2\r\n\r", "\n"}, 0}, // the empty line across two chunks
        {{"LIST ZEVA/1.2\r\n\r\nmore"}, quiet},
        {{"LIST\r\n", "\r\n", "x"}, quiet},
    };
    for (const Case& c : cases) {
        zevaserve::RequestGatherer g(1 << 20);
        for (const std::string& chunk : c.chunks)
            g.append(chunk.data(), chunk.size());
        EXPECT_EQ(g.quietWaitMs(), c.quietWaitMs) << c.chunks.front();
    }
    zevaserve::RequestGatherer capped(8);
    capped.append("0123456789", 10);
    EXPECT_TRUE(capped.full());
    EXPECT_EQ(capped.text(), "01234567");
}

TEST(RequestGathererTest, HeaderValues) {
    const std::string r = "POST ZEVA/1.3\r\nTargetETag: 1A\r\nTargetScript:X\r\nMessage: KTW2:a: b\r\n\r\nEvil: 1\r\n";
    bool found = false;
    EXPECT_EQ(zevaserve::headerValue(r, "TargetETag"), "1A");
    EXPECT_EQ(zevaserve::headerValue(r, "TargetScript"), "X");
    EXPECT_EQ(zevaserve::headerValue(r, "Message"), "KTW2:a: b");
    EXPECT_EQ(zevaserve::headerValue(r, "Evil", &found), ""); // past the empty line
    EXPECT_FALSE(found);
    EXPECT_EQ(zevaserve::headerValue(r, "Target", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(zevaserve::requestKind(r), "POST");
}

// sendAll is for sockets and passes its flags to send: a client that never
// reads must not block the server (MSG_DONTWAIT), one that has gone must
// not end it with SIGPIPE (MSG_NOSIGNAL). writeAll takes any file, such as
// vaziv-sim's log.
TEST(PutAllTest, SendAllKeepsItsFlagsAndWriteAllTakesAnyFile) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_TRUE(zevaserve::writeAll(pipeFds[1], "POST 1\n"));
    char back[16] = {};
    EXPECT_EQ(::read(pipeFds[0], back, sizeof back), 7);
    EXPECT_EQ(std::string(back), "POST 1\n");
    errno = 0;
    EXPECT_FALSE(zevaserve::sendAll(pipeFds[1], "x", MSG_NOSIGNAL));
    EXPECT_EQ(errno, ENOTSOCK);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(zevaserve::sendAll(pair[0], "x", MSG_NOSIGNAL | MSG_DONTWAIT)); // one byte is a success
    const std::string moreThanTheBuffersHold(8 << 20, 'x');
    errno = 0;
    EXPECT_FALSE(zevaserve::sendAll(pair[0], moreThanTheBuffersHold, MSG_NOSIGNAL | MSG_DONTWAIT));
    EXPECT_EQ(errno, EAGAIN);
    ::close(pair[1]);
    errno = 0;
    EXPECT_FALSE(zevaserve::sendAll(pair[0], "x", MSG_NOSIGNAL));
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
}

// EXIT ends a script's process group with SIGTERM and, for one that
// ignores it, SIGKILL after 3 s (README). Right after the request, the next
// thing zeva-host has to do is that kill, due in 3000 ms (tick() rounds up
// by one millisecond so the wake-up never comes early).
TEST(ScriptSetTest, AScriptThatIgnoresItsTermIsKilledThreeSecondsLater) {
    std::string folder = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/scripts-XXXXXX");
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string script = folder + "/stubborn";
    std::ofstream(script) << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.1; done\n";
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    {
        ScriptSet set(folder);
        std::string why;
        const std::string loaded = set.load("stubborn", why);
        ASSERT_FALSE(loaded.empty()) << why;
        ASSERT_TRUE(set.endScript(loaded.substr(0, loaded.find(','))));
        const int wait = set.tick();
        EXPECT_LE(wait, 3000);
        EXPECT_GE(wait, 2000); // a loaded machine may stall between the two
        // Its end kills what is left at once.
    }
    ::unlink(script.c_str());
    ::rmdir(folder.c_str());
}

} // namespace
