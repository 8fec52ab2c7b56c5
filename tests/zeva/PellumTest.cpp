// The library through its exported C interface, against a scripted loopback
// server on the ZEVA port. The test holds the VAziv marker itself to say
// that VAziv runs.

#include "LoopbackServer.h"
#include "NamedMarker.h"
#include "pellum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using tolvane::test::alphabetText;
using tolvane::test::LoopbackServer;
using tolvane::test::ServerScript;
using Action = ServerScript::Action;

namespace {

// The marker that counts as VAziv running: SetUp acquires it, so each case starts with VAziv
// alive, and a case releases it to see how the library answers when VAziv is gone.
constexpr const char* kVazivMarker = "TMemoManWndMutex";
// The fill byte of ReplyBuffer. Any byte that differs from it after a call was written by the
// library.
constexpr char kSentinel = '#';
// A reply text, not a return code. Exports that find VAziv gone still return 0 and put this text
// in the buffer.
constexpr const char* kNotAlive = "Error: VAziv Is Not Alive";
constexpr const char* kDnsFailure = "Error:DNS Failure";
constexpr const char* kConnectFailure = "Error:Server Connection Failure";

// A reply buffer larger than the library may ever fill, pre-filled so that
// any byte the library writes shows.
struct ReplyBuffer {
    // The buffer holds 200000 bytes, far above the 64000-byte cap the reply cases check. A write
    // past the cap therefore stays inside the vector and shows up as a changed sentinel.
    std::vector<char> bytes = std::vector<char>(200000, kSentinel);
    char* data() { return bytes.data(); }
    // Reads only up to the first NUL the library wrote. Bytes past the terminator don't show here,
    // so CopiesReply checks them separately.
    std::string text() const { return std::string(bytes.data()); }
    // True only if all 200000 bytes still hold the sentinel. Even a lone NUL or an error text
    // written by a rejected call makes it false.
    bool untouched() const {
        for (char c : bytes)
            if (c != kSentinel)
                return false;
        return true;
    }
};

// Each test starts holding the VAziv marker, with a server that has not started yet. Tests that
// need the server call serve or serveReply before the library call, because the library connects
// during that call.
class PellumTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, since every expectation below assumes VAziv counts
    // as running.
    void SetUp() override { ASSERT_TRUE(m_vaziv.acquire(kVazivMarker)); }

    // An ASSERT inside a void helper returns only from the helper. The caller goes on, and a
    // failed start also shows in the caller's own checks.
    void serve(ServerScript script) { ASSERT_TRUE(m_server.start(std::move(script))) << m_server.error(); }
    void serveReply(std::vector<std::string> chunks) { serve({Action::Reply, std::move(chunks)}); }

    // Held from SetUp. Calling release() lets a case see the library's answer when VAziv is gone.
    marker::Holder m_vaziv;
    LoopbackServer m_server;
};

// ---------------------------------------------------------------------------
// Rejected calls: the code, the order of the checks, an untouched buffer and
// no connection at all.

struct RejectCase {
    const char* name;
    // Wraps one export with fixed arguments, and the ReplyBuffer's pointer is passed in. Cases
    // that test a null reply buffer ignore that pointer.
    std::function<int32_t(char*)> call;
    // -1 stands for a bad request or reply buffer. -2 to -5 stand for the first empty argument,
    // checked in order ETag, script code and name, property name, script. The last case shows the
    // argument code (-5) wins over a null buffer.
    int32_t code;
};

class PellumRejectTest : public PellumTest, public ::testing::WithParamInterface<RejectCase> {};

// A rejected call must return its code, leave every buffer byte as it was and open no connection.
// The server runs only so that a connection attempt would be counted.
TEST_P(PellumRejectTest, ReturnsCodeAndTouchesNothing) {
    serveReply({"200 OK\r\n"});
    ReplyBuffer buf;
    EXPECT_EQ(GetParam().call(buf.data()), GetParam().code);
    EXPECT_TRUE(buf.untouched());
    // Zero shows that the checks happen before any connect.
    EXPECT_EQ(m_server.connectionsBeforeProbe(), 0);
}

// clang-format off
const RejectCase kRejectCases[] = {
    {"send_null_request", [](char* r) { return pellum_Send("127.0.0.1", nullptr, r); }, -1},
    {"send_empty_request", [](char* r) { return pellum_Send("127.0.0.1", "", r); }, -1},
    {"send_empty_request_null_host", [](char* r) { return pellum_Send(nullptr, "", r); }, -1},
    {"send_noinit_empty_request", [](char* r) { return pellum_Send_NoInit("127.0.0.1", "", r); }, -1},
    {"get_rep_all_empty_gives_etag_code", [](char* r) { return pellum_GetRep("127.0.0.1", "", "", "", r); }, -2},
    {"get_rep_empty_script_code_and_name", [](char* r) { return pellum_GetRep("127.0.0.1", "E", "", "", r); }, -3},
    {"get_rep_empty_property_name", [](char* r) { return pellum_GetRep("127.0.0.1", "E", "S", "", r); }, -4},
    {"get_rep_null_etag_counts_as_empty", [](char* r) { return pellum_GetRep("127.0.0.1", nullptr, "S", "P", r); }, -2},
    {"load_all_empty_gives_etag_code", [](char* r) { return pellum_LoadScript("127.0.0.1", "", "", r); }, -2},
    {"load_empty_script", [](char* r) { return pellum_LoadScript("127.0.0.1", "E", "", r); }, -5},
    {"load_null_script_counts_as_empty", [](char* r) { return pellum_LoadScript("127.0.0.1", "E", nullptr, r); }, -5},
    {"end_empty_etag", [](char* r) { return pellum_EndScript("127.0.0.1", "", r); }, -2},
    {"send_null_reply_buffer", [](char*) { return pellum_Send("127.0.0.1", "LIST ZEVA/1.2", nullptr); }, -1},
    {"get_list_null_reply_buffer", [](char*) { return pellum_GetList("127.0.0.1", nullptr); }, -1},
    {"end_null_reply_buffer", [](char*) { return pellum_EndScript("127.0.0.1", "E", nullptr); }, -1},
    {"argument_code_wins_over_null_buffer", [](char*) { return pellum_LoadScript("127.0.0.1", "E", "", nullptr); }, -5},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PellumRejectTest, ::testing::ValuesIn(kRejectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The exact bytes each request puts on the wire.

struct WireCase {
    const char* name;
    std::function<int32_t(char*)> call;
    // The exact bytes the server must receive. In every case this is the request text followed by
    // the \r\n\r\n the library appends.
    std::string wire;
};

class PellumWireTest : public PellumTest, public ::testing::WithParamInterface<WireCase> {};

// The call must return 0 and copy the server's reply. The server must have received exactly one
// request, equal to wire.
TEST_P(PellumWireTest, SendsExactBytes) {
    serveReply({"200 OK\r\n"});
    ReplyBuffer buf;
    ASSERT_EQ(GetParam().call(buf.data()), 0);
    EXPECT_EQ(buf.text(), "200 OK\r\n");
    // The size check catches both a missing request and a second one.
    const auto got = m_server.waitForRequests(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], GetParam().wire);
}

// This request already ends in three CRLFs. The case expects \r\n\r\n to be appended anyway,
// giving five, so the library does not look for an existing terminator.
const std::string kPostKtw2 = "POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\n"
                              "Protocol: KTW/2.0\r\nMessage: KTW2:MSG\tnick\ttext\r\n\r\n\r\n";
// Shift_JIS text and other high bytes cross unchanged.
const std::string kRawBytes = "POST ZEVA/1.1\r\nMessage: KTW:\x82\xa0\x82\xa2\t\x7f\xff";

// clang-format off
const WireCase kWireCases[] = {
    {"get_list", [](char* r) { return pellum_GetList("127.0.0.1", r); }, "LIST ZEVA/1.2\r\n\r\n"},
    {"send_list_text_same_as_get_list", [](char* r) { return pellum_Send("127.0.0.1", "LIST ZEVA/1.2", r); },
     "LIST ZEVA/1.2\r\n\r\n"},
    {"send_noinit_list_text", [](char* r) { return pellum_Send_NoInit("127.0.0.1", "LIST ZEVA/1.2", r); },
     "LIST ZEVA/1.2\r\n\r\n"},
    {"get_rep", [](char* r) { return pellum_GetRep("127.0.0.1", "12AB", "RMX-KTSAMPLE", "Title", r); },
     "PROPERTY ZEVA/1.1\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nPropertyName: Title\r\n\r\n"},
    {"load_script", [](char* r) { return pellum_LoadScript("127.0.0.1", "12AB", "print(1)", r); },
     "LOAD ZEVA/1.3\r\nTargetETag: 12AB\r\nScript: print(1)\r\n\r\n"},
    {"end_script", [](char* r) { return pellum_EndScript("127.0.0.1", "12AB", r); },
     "EXIT ZEVA/1.3\r\nTargetETag: 12AB\r\n\r\n"},
    {"post_ktw2_ends_in_five_crlf", [](char* r) { return pellum_Send("127.0.0.1", kPostKtw2.c_str(), r); },
     kPostKtw2 + "\r\n\r\n"},
    {"high_bytes_verbatim", [](char* r) { return pellum_Send("127.0.0.1", kRawBytes.c_str(), r); },
     kRawBytes + "\r\n\r\n"},
    {"null_host_means_loopback", [](char* r) { return pellum_GetList(nullptr, r); }, "LIST ZEVA/1.2\r\n\r\n"},
    {"empty_host_means_loopback", [](char* r) { return pellum_GetList("", r); }, "LIST ZEVA/1.2\r\n\r\n"},
    {"localhost_by_name", [](char* r) { return pellum_GetList("localhost", r); }, "LIST ZEVA/1.2\r\n\r\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PellumWireTest, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which host gets the VAziv test, and the failures before any byte is sent.

struct HostCase {
    const char* name;
    const char* host;
    // When false, the marker is released before the call.
    bool vazivRunning;
    // When false, nothing listens on the port; the failure cases use this.
    bool serverListening;
    const char* reply; // nullptr: the server's own answer
    // The number of connections the server should see. It is only checked when serverListening is
    // true.
    int connections;
};

class PellumHostTest : public PellumTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(PellumHostTest, RoutesAndReports) {
    const HostCase& c = GetParam();
    if (!c.vazivRunning)
        m_vaziv.release();
    if (c.serverListening)
        serveReply({"200 OK\r\n"});
    ReplyBuffer buf;
    ASSERT_EQ(pellum_GetList(c.host, buf.data()), 0);
    EXPECT_EQ(buf.text(), c.reply ? c.reply : "200 OK\r\n");
    if (c.serverListening) {
        EXPECT_EQ(m_server.connectionsBeforeProbe(), c.connections);
    }
}

// clang-format off
const HostCase kHostCases[] = {
    {"null_host_vaziv_gone", nullptr, false, true, kNotAlive, 0},
    {"empty_host_vaziv_gone", "", false, true, kNotAlive, 0},
    {"loopback_vaziv_gone", "127.0.0.1", false, true, kNotAlive, 0},
    {"localhost_vaziv_gone", "localhost", false, true, kNotAlive, 0},
    {"upper_case_localhost_skips_the_test", "LOCALHOST", false, true, nullptr, 1},
    {"short_dotted_loopback_skips_the_test", "127.1", false, true, nullptr, 1},
    {"nothing_listening", "127.0.0.1", true, false, kConnectFailure, 0},
    {"unresolvable_name", "no-such-host.invalid", true, false, kDnsFailure, 0},
    {"all_ones_address_is_looked_up_not_a_dns_failure", "255.255.255.255", true, false, kConnectFailure, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PellumHostTest, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every request export runs the VAziv test before it connects.
struct ExportCase {
    const char* name;
    std::function<int32_t(char*)> call;
};

class PellumVazivGoneTest : public PellumTest, public ::testing::WithParamInterface<ExportCase> {};

// With the marker released, each export answers kNotAlive, returns 0 and never connects. Every
// case uses localhost so that the local-host test applies.
TEST_P(PellumVazivGoneTest, AnswersNotAliveWithoutConnecting) {
    m_vaziv.release();
    serveReply({"200 OK\r\n"});
    ReplyBuffer buf;
    ASSERT_EQ(GetParam().call(buf.data()), 0);
    EXPECT_EQ(buf.text(), kNotAlive);
    EXPECT_EQ(m_server.connectionsBeforeProbe(), 0);
}

// clang-format off
const ExportCase kExportCases[] = {
    {"send", [](char* r) { return pellum_Send("localhost", "LIST ZEVA/1.2", r); }},
    {"send_noinit", [](char* r) { return pellum_Send_NoInit("localhost", "LIST ZEVA/1.2", r); }},
    {"get_list", [](char* r) { return pellum_GetList("localhost", r); }},
    {"get_rep", [](char* r) { return pellum_GetRep("localhost", "E", "S", "P", r); }},
    {"load_script", [](char* r) { return pellum_LoadScript("localhost", "E", "x", r); }},
    {"end_script", [](char* r) { return pellum_EndScript("localhost", "E", r); }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PellumVazivGoneTest, ::testing::ValuesIn(kExportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer follows the marker from one call to the next: 1 while it is held, 0 once it is
// released.
TEST_F(PellumTest, CheckVazivFollowsTheMarker) {
    EXPECT_EQ(pellum_CheckVAziv(), 1);
    m_vaziv.release();
    EXPECT_EQ(pellum_CheckVAziv(), 0);
}

TEST_F(PellumTest, InitAndVersion) {
    EXPECT_EQ(pellum_Init(), 0);
    EXPECT_EQ(pellum_Version(), 101);
}

// ---------------------------------------------------------------------------
// What comes back: the reply as received, the NUL rule, the 64000-byte cap.

struct ReplyCase {
    const char* name;
    ServerScript script;
    // The expected text up to the first NUL, at most 63999 bytes. The 64000-byte cap includes the
    // terminating NUL, so a 64000-byte reply is cut by one byte.
    std::string reply;
};

class PellumReplyTest : public PellumTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PellumReplyTest, CopiesReply) {
    serve(GetParam().script);
    ReplyBuffer buf;
    ASSERT_EQ(pellum_Send("127.0.0.1", "LIST ZEVA/1.2", buf.data()), 0);
    EXPECT_EQ(buf.text(), GetParam().reply);
    // Nothing past the reply's NUL is written.
    const std::size_t end = GetParam().reply.size() + 1;
    // end includes the NUL itself. For the empty reply end is 1: byte 0 is the NUL, and every byte
    // from 1 on must still be '#'.
    EXPECT_TRUE(std::all_of(buf.bytes.begin() + static_cast<long>(end), buf.bytes.end(),
                            [](char c) { return c == kSentinel; }));
}

// clang-format off
const ReplyCase kReplyCases[] = {
    {"closed_without_answer_is_empty", {Action::Reply, {}}, ""},
    {"closed_before_reading_is_empty", {Action::CloseAtOnce, {}}, ""},
    {"short", {Action::Reply, {"200 OK\r\n"}}, "200 OK\r\n"},
    {"high_bytes_unchanged", {Action::Reply, {"\x82\xa0\xff\x01"}}, "\x82\xa0\xff\x01"},
    {"several_sends_joined",
     {Action::Reply, {"ETag: A,1\r\n", "ETag: B,2\r\n", "Connection: close\r\n"}},
     "ETag: A,1\r\nETag: B,2\r\nConnection: close\r\n"},
    {"longer_than_one_receive", {Action::Reply, {alphabetText(25000)}}, alphabetText(25000)},
    {"nul_ends_the_chunk", {Action::Reply, {std::string("abc\0def", 7)}}, "abc"},
    {"exactly_the_cap", {Action::Reply, {alphabetText(63999)}}, alphabetText(63999)},
    {"one_byte_over_the_cap", {Action::Reply, {alphabetText(64000)}}, alphabetText(63999)},
    {"far_over_the_cap", {Action::Reply, {alphabetText(150000), alphabetText(150000)}}, alphabetText(63999)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PellumReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls on several threads at once each get their own reply.
TEST_F(PellumTest, OverlappingCallsKeepTheirOwnReplies) {
    // The server sends each request back, so a reply shows which request it answers.
    serve({Action::Echo, {}});
    constexpr int kThreads = 6;
    constexpr int kCalls = 15;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns its buffer and its slot in wrong. The threads share only the library
        // and the server.
        threads.emplace_back([t, &wrong] {
            ReplyBuffer buf;
            for (int i = 0; i < kCalls; ++i) {
                // Requests differ in their t/i tag and in length (t*3000 filler bytes, 0 to
                // 15000). A reply that crossed between threads, or was cut short, therefore
                // compares unequal.
                const std::string request = "POST ZEVA/1.3\r\nMessage: " + std::to_string(t) + "/" + std::to_string(i) +
                                            std::string(static_cast<std::size_t>(t * 3000), 'x');
                // The expected reply is the request plus the appended \r\n\r\n, echoed back
                // unchanged.
                if (pellum_Send("127.0.0.1", request.c_str(), buf.data()) != 0 || buf.text() != request + "\r\n\r\n")
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    // Comparing whole vectors prints each thread's count of wrong replies when it fails.
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

} // namespace
