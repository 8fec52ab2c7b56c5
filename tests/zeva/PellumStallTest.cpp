// Exchanges that stall or break on the way: the library gives up after its
// time-outs instead of waiting for ever, and a broken connection never
// raises SIGPIPE. These cases wait the real time-outs (3 s for the connect,
// 5 s without progress, 15 s for a whole exchange), and each must end within
// a few seconds of its own: a time-out ten times too long fails here.

#include "LoopbackServer.h"
#include "NamedMarker.h"
#include "pellum.h"
#include "CaseName.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

using tolvane::test::LoopbackServer;
using tolvane::test::ServerScript;
using Action = ServerScript::Action;

namespace {

using tolvane::test::PrintTo;

// How long a call may take, in seconds.
struct Bound {
    double atLeastS;
    double atMostS;
};

// Around a time-out: a second early for coarse clocks, three late for a
// loaded machine.
constexpr Bound around(double timeoutS) { return {timeoutS - 1, timeoutS + 3}; }

struct StallCase {
    const char* name;
    ServerScript script;
    std::size_t requestSize; // 0: a short LIST request
    const char* reply;
    Bound took;
};

class PellumStallTest : public ::testing::TestWithParam<StallCase> {
protected:
    void SetUp() override {
        // A send that raised SIGPIPE would end this process.
        std::signal(SIGPIPE, SIG_DFL);
        ASSERT_TRUE(m_vaziv.acquire("TMemoManWndMutex"));
    }
    marker::Holder m_vaziv;
};

TEST_P(PellumStallTest, EndsTheExchange) {
    const StallCase& c = GetParam();
    LoopbackServer server;
    ASSERT_TRUE(server.start(c.script)) << server.error();

    std::string request = "LIST ZEVA/1.2";
    if (c.requestSize > 0)
        request = "POST ZEVA/1.3\r\nMessage: " + std::string(c.requestSize, 'x');
    std::vector<char> reply(64000, '#');
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(pellum_Send("127.0.0.1", request.c_str(), reply.data()), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_STREQ(reply.data(), c.reply);
    EXPECT_GE(took, c.took.atLeastS);
    EXPECT_LE(took, c.took.atMostS);
    std::printf("%s: the call took %.2f s\n", c.name, took);

    if (c.script.action == Action::Silent) {
        // The server sees the close that ended the exchange.
        const auto got = server.waitForRequests(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], request + "\r\n\r\n");
    }
}

constexpr std::size_t kHuge = 64u << 20; // far more than the socket buffers hold

// clang-format off
const StallCase kStallCases[] = {
    {"connect_never_answered", {Action::FullBacklog, {}}, 0, "Error:Timeout", around(3)},
    {"server_silent_after_request", {Action::Silent, {}}, 0, "Error:Timeout", around(5)},
    // The socket buffers fill at once; then the send makes no progress.
    {"server_never_reads_a_huge_request", {Action::NeverRead, {}, 0, true}, kHuge, "Error:Timeout", around(5)},
    // Not a time-out: the failure ends the exchange at once.
    {"server_closes_during_a_huge_request", {Action::CloseMidRequest, {}, 0, true}, kHuge,
     "Error:Transmit Failure", {0, 3}},
    // Gaps shorter than the time-out, together longer: progress keeps it going.
    {"slow_but_steady_reply", {Action::Reply, {"ab", "cd", "ef"}, 3000}, 0, "abcdef", {5.5, 8}},
    // One byte every 4 s, for a minute: each gap is shorter than the stall
    // time-out, so only the deadline of the whole exchange ends it.
    {"trickling_reply_meets_the_deadline", {Action::Trickle, {std::string(15, 'x')}, 4000}, 0, "Error:Timeout",
     around(15)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PellumStallTest, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
