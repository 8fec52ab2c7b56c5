// Who owns a socket: the verdict pellum draws, /proc's lines read back, and
// the real sockets of this user and of another (nobody), through netlink and
// through /proc alike.

#include "ForeignUser.h"
#include "LoopbackServer.h"
#include "SocketOwner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using sockowner::Answer;
using sockowner::Found;
using sockowner::Verdict;
using tolvane::test::ForeignUser;
using tolvane::test::LoopbackServer;

namespace {

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 65534;
constexpr int kPort = 21923;

sockaddr_in at(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// ---------------------------------------------------------------- verdict

struct JudgeCase {
    const char* name;
    Answer answer;
    Verdict expected;
};

class JudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTest, Decides) { EXPECT_EQ(sockowner::judge(GetParam().answer, kUser), GetParam().expected); }

// clang-format off
const JudgeCase kJudgeCases[] = {
    {"nobody_could_tell", {false, {true, kUser, false}, {}}, Verdict::Unknown},
    {"no_listener", {true, {}, {}}, Verdict::NotOurs},
    {"listener_of_another_user", {true, {true, kOther, true}, {}}, Verdict::NotOurs},
    {"own_listener_server_side_gone", {true, {true, kUser, true}, {}}, Verdict::Ours},
    {"own_listener_accepted_by_the_user", {true, {true, kUser, true}, {true, kUser, true}}, Verdict::Ours},
    // Another user's listener took the connection and went; ours listens now.
    {"own_listener_accepted_by_another_user", {true, {true, kUser, true}, {true, kOther, true}}, Verdict::NotOurs},
    // Still queued: the uid of a queued socket says nothing (0 on some kernels).
    {"own_listener_queued_shows_root", {true, {true, kUser, true}, {true, 0, false}}, Verdict::Ours},
    {"own_listener_queued_shows_another", {true, {true, kUser, true}, {true, kOther, false}}, Verdict::Ours},
    {"foreign_listener_even_if_accepted_by_the_user", {true, {true, kOther, true}, {true, kUser, true}},
     Verdict::NotOurs},
    // A listener entry without an inode names nobody, whatever uid it shows.
    {"listener_without_inode", {true, {true, kUser, false, 10}, {}}, Verdict::Unknown},
    // Accepted and closed again by whoever took it: TIME_WAIT, FIN_WAIT and
    // LAST_ACK entries show uid 0 and no inode.
    {"server_side_in_time_wait", {true, {true, kUser, true, 10}, {true, 0, false, 6}}, Verdict::Unknown},
    {"server_side_in_fin_wait2", {true, {true, kUser, true, 10}, {true, 0, false, 5}}, Verdict::Unknown},
    {"server_side_in_last_ack", {true, {true, kUser, true, 10}, {true, 0, false, 9}}, Verdict::Unknown},
    // Still in the handshake or the accept queue: the listener stands for it.
    {"server_side_in_syn_recv", {true, {true, kUser, true, 10}, {true, 0, false, 3}}, Verdict::Ours},
    {"server_side_queued_established", {true, {true, kUser, true, 10}, {true, 0, false, 1}}, Verdict::Ours},
};

// Who connected to a server of ours: only a socket a process holds tells.
TEST(JudgeClient, OnlyAFullSocketNamesItsUser) {
    struct Row {
        const char* name;
        sockowner::Found client;
        Verdict expected;
    };
    // clang-format off
    const Row rows[] = {
        {"not_found",                 {},                          Verdict::Unknown},
        {"own_established",           {true, kUser, true, 1},      Verdict::Ours},
        {"own_half_closed",           {true, kUser, true, 5},      Verdict::Ours},
        {"another_users_established", {true, kOther, true, 1},     Verdict::NotOurs},
        // A client that closed at once: the kernel shows root for it.
        {"time_wait_shows_root",      {true, 0, false, 6},         Verdict::Unknown},
        {"orphan_fin_wait_shows_root", {true, 0, false, 4},        Verdict::Unknown},
        {"time_wait_shows_the_user",  {true, kUser, false, 6},     Verdict::Unknown},
        {"inode_but_time_wait",       {true, kUser, true, 6},      Verdict::Unknown},
        {"syn_recv",                  {true, kUser, true, 3},      Verdict::Unknown},
        {"new_syn_recv",              {true, kUser, true, 12},     Verdict::Unknown},
    };
    // clang-format on
    for (const Row& r : rows)
        EXPECT_EQ(sockowner::judgeClient(r.client, kUser), r.expected) << r.name;
}
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, JudgeTest, ::testing::ValuesIn(kJudgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- /proc

// An address as /proc/net/tcp prints it.
std::string v4(const char* address, int port) {
    const sockaddr_in a = at(address, port);
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", unsigned(a.sin_addr.s_addr), unsigned(port));
    return text;
}

// As /proc/net/tcp6: four 32-bit words; mapped: ::ffff:address.
std::string v6(const char* address, int port, bool mapped) {
    if (!mapped) {
        char text[48];
        std::snprintf(text, sizeof text, "%032X:%04X", 0u, unsigned(port));
        (void)address;
        return text;
    }
    const sockaddr_in a = at(address, port);
    char text[48];
    std::snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X", unsigned(htonl(0xFFFF)),
                  unsigned(a.sin_addr.s_addr), unsigned(port));
    return text;
}

std::string line(const std::string& local, const std::string& remote, const char* state, uid_t uid, int inode) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kAnyRemote = "00000000:0000";
const std::string kServer = v4("127.0.0.1", kPort);
const std::string kClient = v4("127.0.0.1", 40000);

struct ProcCase {
    const char* name;
    bool v6;
    std::string text;
    Found listener;
    Found serverSide;
};

class ReadProcNetTest : public ::testing::TestWithParam<ProcCase> {};

TEST_P(ReadProcNetTest, Finds) {
    const ProcCase& c = GetParam();
    Answer a;
    sockowner::readProcNet(c.text, c.v6, at("127.0.0.1", 40000), at("127.0.0.1", kPort), kUser, a);
    EXPECT_EQ(a.listener.found, c.listener.found);
    EXPECT_EQ(a.listener.uid, c.listener.uid);
    EXPECT_EQ(a.serverSide.found, c.serverSide.found);
    EXPECT_EQ(a.serverSide.uid, c.serverSide.uid);
    EXPECT_EQ(a.serverSide.accepted, c.serverSide.accepted);
}

// clang-format off
const ProcCase kProcCases[] = {
    {"empty", false, "", {}, {}},
    {"header_only", false, kHeader, {}, {}},
    {"own_listener", false, kHeader + line(kServer, kAnyRemote, "0A", kUser, 11), {true, kUser, true}, {}},
    {"foreign_listener_on_any_address", false, kHeader + line(v4("0.0.0.0", kPort), kAnyRemote, "0A", kOther, 12),
     {true, kOther, true}, {}},
    {"listener_on_another_port", false, kHeader + line(v4("127.0.0.1", 21924), kAnyRemote, "0A", kOther, 12), {}, {}},
    {"listener_on_another_loopback_address", false,
     kHeader + line(v4("127.0.0.2", kPort), kAnyRemote, "0A", kOther, 12), {}, {}},
    {"a_foreign_listener_is_never_hidden", false,
     kHeader + line(kServer, kAnyRemote, "0A", kUser, 11) + line(v4("0.0.0.0", kPort), kAnyRemote, "0A", kOther, 12),
     {true, kOther, true}, {}},
    {"server_side_accepted", false,
     kHeader + line(kServer, kAnyRemote, "0A", kUser, 11) + line(kServer, kClient, "01", kOther, 13),
     {true, kUser, true}, {true, kOther, true}},
    {"server_side_queued", false, kHeader + line(kServer, kClient, "01", 0, 0), {}, {true, 0, false}},
    {"client_side_is_not_the_server_side", false, kHeader + line(kClient, kServer, "01", kUser, 14), {}, {}},
    {"other_connection_ignored", false, kHeader + line(kServer, v4("127.0.0.1", 40001), "01", kOther, 13), {}, {}},
    {"v6_dual_stack_listener", true, kHeader + line(v6("::", kPort, false), v6("::", 0, false), "0A", kOther, 15),
     {true, kOther, true}, {}},
    {"v6_mapped_listener", true,
     kHeader + line(v6("127.0.0.1", kPort, true), v6("::", 0, false), "0A", kOther, 15), {true, kOther, true}, {}},
    {"v6_mapped_server_side", true,
     kHeader + line(v6("127.0.0.1", kPort, true), v6("127.0.0.1", 40000, true), "01", kOther, 16), {},
     {true, kOther, true}},
    {"v4_text_read_as_v6_is_skipped", true, kHeader + line(kServer, kAnyRemote, "0A", kOther, 11), {}, {}},
    {"malformed_lines_skipped", false,
     kHeader + "   0: 0100007G:55A3 00000000:0000 0A\n" + "garbage\n\n" + line(kServer, kAnyRemote, "0A", kUser, 11),
     {true, kUser, true}, {}},
    {"no_final_line_break", false, [] { std::string t = line(kServer, kAnyRemote, "0A", kUser, 11); t.pop_back(); return t; }(),
     {true, kUser, true}, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, ReadProcNetTest, ::testing::ValuesIn(kProcCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Asked for the listener alone (client port 0), a socket bound to the port
// but neither listening nor connected (remote 0.0.0.0:0) is no connection.
TEST(ReadProcNetListenerOnly, ABoundSocketIsNoConnection) {
    Answer a;
    sockowner::readProcNet(kHeader + line(kServer, kAnyRemote, "0A", kUser, 11) +
                               line(kServer, kAnyRemote, "07", kOther, 12),
                           false, at("0.0.0.0", 0), at("127.0.0.1", kPort), kUser, a);
    EXPECT_TRUE(a.listener.found);
    EXPECT_EQ(a.listener.uid, kUser);
    EXPECT_FALSE(a.serverSide.found);
}

sockaddr_in6 at6(const char* address, int port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    return a;
}

// Any IPv6 address as /proc/net/tcp6 prints it: each 32-bit word of the
// address as it lies in memory.
std::string v6at(const char* address, int port) {
    const sockaddr_in6 a = at6(address, port);
    std::uint32_t words[4];
    std::memcpy(words, &a.sin6_addr, sizeof words);
    char text[48];
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", unsigned(words[0]), unsigned(words[1]),
                  unsigned(words[2]), unsigned(words[3]), unsigned(port));
    return text;
}

// The connection [::1]:40000 -> [::1]:21923, or one given by address.
struct Proc6Case {
    const char* name;
    bool v6;
    std::string text;
    Found listener;
    Found serverSide;
    const char* server = "::1";
};

class ReadProcNet6Test : public ::testing::TestWithParam<Proc6Case> {};

TEST_P(ReadProcNet6Test, Finds) {
    const Proc6Case& c = GetParam();
    Answer a;
    const bool mapped = std::string(c.server).find('.') != std::string::npos;
    sockowner::readProcNet(c.text, c.v6, at6(mapped ? "::ffff:127.0.0.1" : "::1", 40000), at6(c.server, kPort), kUser,
                           a);
    EXPECT_EQ(a.listener.found, c.listener.found);
    EXPECT_EQ(a.listener.uid, c.listener.uid);
    EXPECT_EQ(a.serverSide.found, c.serverSide.found);
    EXPECT_EQ(a.serverSide.uid, c.serverSide.uid);
    EXPECT_EQ(a.serverSide.accepted, c.serverSide.accepted);
}

const std::string kServer6 = v6at("::1", kPort);
const std::string kClient6 = v6at("::1", 40000);
const std::string kAnyRemote6 = v6at("::", 0);

// clang-format off
const Proc6Case kProc6Cases[] = {
    {"own_listener", true, kHeader + line(kServer6, kAnyRemote6, "0A", kUser, 11), {true, kUser, true}, {}},
    {"foreign_listener_on_any_v6_address", true, kHeader + line(v6at("::", kPort), kAnyRemote6, "0A", kOther, 12),
     {true, kOther, true}, {}},
    {"a_foreign_listener_is_never_hidden", true,
     kHeader + line(kServer6, kAnyRemote6, "0A", kUser, 11) + line(v6at("::", kPort), kAnyRemote6, "0A", kOther, 12),
     {true, kOther, true}, {}},
    // IPv4 sockets never take a connection to ::1, whatever they listen on.
    {"v4_any_listener_does_not_count", false, kHeader + line(v4("0.0.0.0", kPort), kAnyRemote, "0A", kOther, 12),
     {}, {}},
    {"v4_loopback_listener_does_not_count", false, kHeader + line(kServer, kAnyRemote, "0A", kOther, 12), {}, {}},
    {"mapped_loopback_listener_does_not_count", true,
     kHeader + line(v6("127.0.0.1", kPort, true), kAnyRemote6, "0A", kOther, 12), {}, {}},
    {"listener_on_another_v6_address", true, kHeader + line(v6at("fd00::2", kPort), kAnyRemote6, "0A", kOther, 12),
     {}, {}},
    {"listener_on_another_port", true, kHeader + line(v6at("::1", 21924), kAnyRemote6, "0A", kOther, 12), {}, {}},
    {"server_side_accepted", true,
     kHeader + line(kServer6, kAnyRemote6, "0A", kUser, 11) + line(kServer6, kClient6, "01", kOther, 13),
     {true, kUser, true}, {true, kOther, true}},
    {"server_side_queued", true, kHeader + line(kServer6, kClient6, "01", 0, 0), {}, {true, 0, false}},
    {"client_side_is_not_the_server_side", true, kHeader + line(kClient6, kServer6, "01", kUser, 14), {}, {}},
    {"other_connection_ignored", true, kHeader + line(kServer6, v6at("::1", 40001), "01", kOther, 13), {}, {}},
    // A mapped server address is its IPv4 address: found in tcp as in tcp6.
    {"mapped_server_found_in_v4_text", false, kHeader + line(kServer, kAnyRemote, "0A", kOther, 12),
     {true, kOther, true}, {}, "::ffff:127.0.0.1"},
    {"mapped_server_side_in_v6_text", true,
     kHeader + line(v6("127.0.0.1", kPort, true), v6("127.0.0.1", 40000, true), "01", kOther, 16), {},
     {true, kOther, true}, "::ffff:127.0.0.1"},
    {"v4_text_read_as_v6_is_skipped", true, kHeader + line(kServer, kAnyRemote, "0A", kOther, 11), {}, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, ReadProcNet6Test, ::testing::ValuesIn(kProc6Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackTest, AddressesOfBothFamilies) {
    struct Case {
        const char* address;
        bool loopback;
    };
    for (const Case& c : {Case{"::1", true}, Case{"::ffff:127.0.0.1", true}, Case{"::ffff:127.255.255.254", true},
                          Case{"::ffff:128.0.0.1", false}, Case{"::ffff:126.255.255.255", false}, Case{"::2", false},
                          Case{"::", false}, Case{"fe80::1", false}, Case{"fd00::2", false}})
        EXPECT_EQ(sockowner::isLoopback(at6(c.address, 0).sin6_addr), c.loopback) << c.address;
}

// Where another local user may listen: the loopback, the unspecified
// address (connects to the machine itself), and the machine's own
// addresses, whatever their family; "@own" is the first IPv4 address of an
// interface that is not a loopback one.
TEST(LoopbackTest, WhatReachesThisMachine) {
    std::string own;
    ifaddrs* all = nullptr;
    ASSERT_EQ(::getifaddrs(&all), 0);
    for (const ifaddrs* i = all; i && own.empty(); i = i->ifa_next) {
        char text[INET_ADDRSTRLEN];
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (a && a->sin_family == AF_INET && !sockowner::isLoopback(a->sin_addr) &&
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text))
            own = text;
    }
    ::freeifaddrs(all);
    struct Case {
        std::string address;
        bool local;
    };
    std::vector<Case> cases = {{"127.0.0.1", true},
                               {"127.255.255.254", true},
                               {"0.0.0.0", true},
                               {"198.51.100.77", false},
                               {"::1", true},
                               {"::", true},
                               {"::ffff:127.0.0.2", true},
                               {"::ffff:0.0.0.0", true},
                               {"2001:db8::77", false},
                               {"::ffff:198.51.100.77", false}};
    if (!own.empty()) {
        cases.push_back({own, true});
        cases.push_back({"::ffff:" + own, true});
    }
    for (const Case& c : cases) {
        if (c.address.find(':') == std::string::npos) {
            in_addr v4{};
            ASSERT_EQ(::inet_pton(AF_INET, c.address.c_str(), &v4), 1) << c.address;
            EXPECT_EQ(sockowner::reachesThisMachine(v4), c.local) << c.address;
        } else {
            EXPECT_EQ(sockowner::reachesThisMachine(at6(c.address.c_str(), 0).sin6_addr), c.local) << c.address;
        }
    }
}

// ---------------------------------------------------------------- live

// Sockets on 127.0.0.1:21923 in this network namespace, asked through each
// source.
class LiveSockets : public ::testing::Test {
protected:
    void TearDown() override { closeOwned(); }
    int own(int fd) {
        m_fds.push_back(fd);
        return fd;
    }
    void closeOwned() {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
        m_fds.clear();
    }
    // Connects and gives the client's own address. deferred: the last step
    // of the handshake waits for the first data, as the library has it.
    bool connectTo(sockaddr_in& local, bool deferred = false) {
        const int fd = own(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int seconds = 1;
        if (deferred)
            ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        const sockaddr_in a = at("127.0.0.1", kPort);
        socklen_t length = sizeof local;
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    }
    // Either family: nothing listens at first; then the user's listener,
    // a connection queued in it and the same once accepted, all the user's.
    template <typename Address, typename Connect>
    void ownListenerAndConnection(sockowner::SocketOwners::Source source, const Address& server, const char* host,
                                  Connect connect) {
        sockowner::SocketOwners owners(source);
        EXPECT_FALSE(owners.ofListener(server, m_user).listener.found) << "nothing listens yet";
        ASSERT_TRUE(m_listener.listen(kPort, host)) << m_listener.error();
        Address local{};
        ASSERT_TRUE(connect(local));
        const Answer queued = owners.ofConnection(local, server, m_user);
        EXPECT_TRUE(queued.answered);
        EXPECT_TRUE(queued.listener.found);
        EXPECT_EQ(queued.listener.uid, m_user);
        EXPECT_TRUE(queued.serverSide.found);
        EXPECT_FALSE(queued.serverSide.accepted);
        EXPECT_EQ(sockowner::judge(queued, m_user), Verdict::Ours);

        ASSERT_GE(own(m_listener.take()), 0);
        const Answer accepted = owners.ofConnection(local, server, m_user);
        EXPECT_TRUE(accepted.serverSide.accepted);
        EXPECT_EQ(accepted.serverSide.uid, m_user);
        EXPECT_EQ(sockowner::judge(accepted, m_user), Verdict::Ours);
    }
    std::vector<int> m_fds;
    const uid_t m_user = ::geteuid();
    // Ours on the port, which accepts only when told (take()): the
    // connections wait in its queue until then.
    LoopbackServer m_listener;
};

class LiveOwnerTest : public LiveSockets, public ::testing::WithParamInterface<sockowner::SocketOwners::Source> {};

TEST_P(LiveOwnerTest, OwnListenerAndConnection) {
    ownListenerAndConnection(GetParam(), at("127.0.0.1", kPort), "127.0.0.1",
                             [this](sockaddr_in& local) { return connectTo(local); });
}

// The library holds back the last step of the handshake while it checks:
// the server side is then still in the handshake, found as queued.
TEST_P(LiveOwnerTest, ServerSideStillInTheHandshake) {
    sockowner::SocketOwners owners(GetParam());
    const sockaddr_in server = at("127.0.0.1", kPort);
    ASSERT_TRUE(m_listener.listen(kPort)) << m_listener.error();
    sockaddr_in local{};
    ASSERT_TRUE(connectTo(local, true));
    EXPECT_EQ(own(m_listener.take(0)), -1) << "nothing to accept before the first data";
    const Answer a = owners.ofConnection(local, server, m_user);
    EXPECT_TRUE(a.serverSide.found);
    EXPECT_FALSE(a.serverSide.accepted);
    EXPECT_EQ(sockowner::judge(a, m_user), Verdict::Ours);
}

// A client that closes at once leaves a TIME_WAIT entry, which the kernel
// reports as root's: it must never pass for the user, root included.
TEST_P(LiveOwnerTest, AClientThatClosedIsNobody) {
    sockowner::SocketOwners owners(GetParam());
    const sockaddr_in server = at("127.0.0.1", kPort);
    ASSERT_TRUE(m_listener.listen(kPort)) << m_listener.error();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const int accepted = own(m_listener.take());
    ASSERT_GE(accepted, 0);
    const sockowner::Found live = owners.clientOf(local, server, m_user);
    EXPECT_EQ(sockowner::judgeClient(live, m_user), Verdict::Ours) << "state " << live.state;

    // The client closes first, then the server: the client's end waits in
    // TIME_WAIT.
    ::close(client);
    char byte;
    pollfd p{accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::read(accepted, &byte, 1), 0);
    ::shutdown(accepted, SHUT_RDWR);
    sockowner::Found gone;
    for (int i = 0; i < 200; ++i) { // the last ACK crosses the loopback at once; a second at most
        gone = owners.clientOf(local, server, m_user);
        if (gone.state == 6)
            break;
        ::usleep(5000);
    }
    ASSERT_TRUE(gone.found);
    EXPECT_EQ(gone.state, 6u);
    EXPECT_FALSE(gone.accepted);
    EXPECT_EQ(sockowner::judgeClient(gone, m_user), Verdict::Unknown);
}

struct ForeignCase {
    const char* name;
    std::vector<std::string> args;
};

class LiveForeignOwnerTest
    : public LiveSockets,
      public ::testing::WithParamInterface<std::tuple<sockowner::SocketOwners::Source, ForeignCase>> {};

TEST_P(LiveForeignOwnerTest, AnotherUsersListenerAndConnection) {
    std::string why;
    if (!ForeignUser::available(&why))
        GTEST_SKIP() << why;
    const auto& [source, c] = GetParam();
    sockowner::SocketOwners owners(source);
    const sockaddr_in server = at("127.0.0.1", kPort);
    ForeignUser nobody;
    ASSERT_TRUE(nobody.start(c.args)) << nobody.error();

    const Answer listener = owners.ofListener(server, m_user);
    EXPECT_TRUE(listener.listener.found);
    EXPECT_EQ(listener.listener.uid, ForeignUser::kUid);
    EXPECT_EQ(sockowner::judge(listener, m_user), Verdict::NotOurs);

    sockaddr_in local{};
    ASSERT_TRUE(connectTo(local));
    EXPECT_EQ(sockowner::judge(owners.ofConnection(local, server, m_user), m_user), Verdict::NotOurs);
    nobody.finish();
}

// clang-format off
const ForeignCase kForeignCases[] = {
    {"on_the_loopback_address", {"--listen", "127.0.0.1"}},
    {"on_any_address", {"--listen", "0.0.0.0"}},
    {"dual_stack_on_any_v6_address", {"--listen", "::"}},
    {"never_accepting", {"--listen", "127.0.0.1", "--no-accept"}},
};
// clang-format on

// The race a check before the connect would lose: another user's listener
// takes the connection and goes, and the user's own listens by the time
// anyone looks. The connection's server side still names the other user.
TEST_P(LiveOwnerTest, ConnectionTakenByAnotherUserBeforeOurListenerCame) {
    std::string why;
    if (!ForeignUser::available(&why))
        GTEST_SKIP() << why;
    sockowner::SocketOwners owners(GetParam());
    const sockaddr_in server = at("127.0.0.1", kPort);
    ForeignUser nobody;
    ASSERT_TRUE(nobody.start({"--listen", "127.0.0.1"})) << nobody.error();
    sockaddr_in local{};
    ASSERT_TRUE(connectTo(local));
    // It accepts what is queued before it closes its listener.
    ASSERT_TRUE(nobody.command("close", "closed"));
    ASSERT_TRUE(m_listener.listen(kPort)) << "the port is free again: " << m_listener.error();

    const Answer a = owners.ofConnection(local, server, m_user);
    EXPECT_TRUE(a.listener.found);
    EXPECT_EQ(a.listener.uid, m_user);
    EXPECT_TRUE(a.serverSide.found);
    EXPECT_TRUE(a.serverSide.accepted);
    EXPECT_EQ(a.serverSide.uid, ForeignUser::kUid);
    EXPECT_EQ(sockowner::judge(a, m_user), Verdict::NotOurs);
    nobody.finish();
}

// The same over IPv6: [::1]:21923.
class LiveOwner6Test : public LiveSockets, public ::testing::WithParamInterface<sockowner::SocketOwners::Source> {
protected:
    bool connectTo6(sockaddr_in6& local) {
        const int fd = own(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in6 a = at6("::1", kPort);
        socklen_t length = sizeof local;
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    }
};

TEST_P(LiveOwner6Test, OwnListenerAndConnection) {
    ownListenerAndConnection(GetParam(), at6("::1", kPort), "::1",
                             [this](sockaddr_in6& local) { return connectTo6(local); });
}

// Another user's listener on ::1 (or on :: for both families), while the
// user's own listens on 127.0.0.1: a connection to [::1] reaches theirs.
TEST_P(LiveOwner6Test, AnotherUsersListenerBesideOursOnIpv4) {
    std::string why;
    if (!ForeignUser::available(&why))
        GTEST_SKIP() << why;
    for (const char* address : {"::1", "::"}) {
        SCOPED_TRACE(address);
        sockowner::SocketOwners owners(GetParam());
        ForeignUser nobody;
        ASSERT_TRUE(nobody.start({"--listen", address})) << nobody.error();
        // With theirs on :: the port is taken for 127.0.0.1 too: ours may fail.
        LoopbackServer ours;
        const bool listening = ours.listen(kPort);
        if (std::string(address) == "::1") {
            ASSERT_TRUE(listening) << "127.0.0.1 is still free beside [::1]: " << ours.error();
        }
        sockaddr_in6 local{};
        ASSERT_TRUE(connectTo6(local));
        const Answer a = owners.ofConnection(local, at6("::1", kPort), m_user);
        EXPECT_EQ(a.listener.uid, ForeignUser::kUid);
        EXPECT_EQ(sockowner::judge(a, m_user), Verdict::NotOurs);
        nobody.finish();
        closeOwned();
    }
}

// Each source alone, so that a fault in one is not hidden by the other,
// and both as the programs ask.
using Source = sockowner::SocketOwners::Source;
const Source kSources[] = {Source::NetlinkOnly, Source::ProcOnly, Source::Auto};

std::string sourceName(Source s) {
    switch (s) {
    case Source::NetlinkOnly: return "netlink";
    case Source::ProcOnly: return "proc";
    case Source::Auto: return "auto";
    }
    return {};
}

INSTANTIATE_TEST_SUITE_P(Sources, LiveOwnerTest, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return sourceName(info.param); });

INSTANTIATE_TEST_SUITE_P(Sources, LiveOwner6Test, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return sourceName(info.param); });

INSTANTIATE_TEST_SUITE_P(Sources, LiveForeignOwnerTest,
                         ::testing::Combine(::testing::ValuesIn(kSources), ::testing::ValuesIn(kForeignCases)),
                         [](const auto& info) {
                             return sourceName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
