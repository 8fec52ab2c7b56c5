// Another local user (nobody) against the library: planted markers in the
// temp folder and a listener of theirs on VAziv's port. Whatever they plant,
// no byte of a request reaches them; the user's own VAziv still works.

#include "Constants.h"
#include "ForeignUser.h"
#include "LoopbackServer.h"
#include "NamedMarker.h"
#include "pellum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sched.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

using tolvane::test::ForeignUser;
using tolvane::test::LoopbackServer;
using tolvane::test::ServerScript;

namespace {

constexpr const char* kMarker = tolvane::kVAzivMarker;
constexpr const char* kNotAlive = "Error: VAziv Is Not Alive";
constexpr const char* kNotOwned = "Error:Server Not Owned By User";

const std::string kUid = std::to_string(::geteuid());
const std::string kPost = "POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\n"
                          "Protocol: KTW/2.0\r\nMessage: KTW2:MSG\t1700000000\tbob\ttaro\tsecret (private)\r\n\r\n\r\n";

// Every way the library may reach VAziv on this machine.
const std::vector<std::pair<const char*, std::function<int32_t(char*)>>> kCalls = {
    {"post_to_default_host", [](char* r) { return pellum_Send(nullptr, kPost.c_str(), r); }},
    {"post_to_localhost", [](char* r) { return pellum_Send("localhost", kPost.c_str(), r); }},
    {"list", [](char* r) { return pellum_GetList("127.0.0.1", r); }},
    {"load", [](char* r) { return pellum_LoadScript("", "12AB", "script", r); }},
};

struct AttackCase {
    const char* name;
    bool runtimeFolder; // else no XDG_RUNTIME_DIR: the private folder in a shared temp folder
    // What nobody plants in the shared folder (foreign-peer arguments).
    std::vector<std::string> (*plant)(const std::string& shared);
    std::vector<std::string> listen;
    marker::Acquired holder; // what the user's VAziv gets when it starts
    const char* why;         // part of the reason, when unavailable
};

class PellumForeignTest : public ::testing::TestWithParam<AttackCase> {};

TEST_P(PellumForeignTest, NothingReachesAnotherUser) {
    std::string missing;
    if (!ForeignUser::available(&missing))
        GTEST_SKIP() << missing;
    const AttackCase& c = GetParam();
    ForeignUser nobody;
    std::optional<tolvane::test::MarkersInSharedFolder> markers;
    if (!c.runtimeFolder)
        markers.emplace(nobody);
    std::vector<std::string> args = c.plant(nobody.sharedFolder());
    args.insert(args.end(), c.listen.begin(), c.listen.end());
    ASSERT_TRUE(nobody.start(args)) << nobody.error();

    // Their lock is no VAziv of ours.
    EXPECT_EQ(pellum_CheckVAziv(), 0);
    std::vector<char> reply(PELLUM_REPLY_MAX, '#');
    ASSERT_EQ(pellum_Send(nullptr, kPost.c_str(), reply.data()), 0);
    EXPECT_STREQ(reply.data(), kNotAlive);

    // The user's VAziv starting now.
    marker::Holder vaziv;
    std::string why;
    EXPECT_EQ(vaziv.tryAcquire(kMarker, &why), c.holder) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    if (vaziv.held()) {
        // Its marker counts, but the listener is not its: nothing is sent.
        EXPECT_EQ(pellum_CheckVAziv(), 1);
        for (const auto& [name, call] : kCalls) {
            ASSERT_EQ(call(reply.data()), 0) << name;
            EXPECT_STREQ(reply.data(), kNotOwned) << name;
        }
    }
    EXPECT_EQ(nobody.finish(), "") << "bytes reached the other user's listener";
}

std::vector<std::string> nothing(const std::string&) { return {}; }

// clang-format off
const AttackCase kAttackCases[] = {
    // Where markers lived before: now nobody looks there.
    {"old_style_lock_file_in_tmp", false,
     [](const std::string& shared) {
         return std::vector<std::string>{"--lock", shared + "/TMemoManWndMutex-" + kUid + ".lock"};
     }, {"--listen", "127.0.0.1"}, marker::Acquired::Held, ""},
    {"folder_planted_at_the_private_folder", false,
     [](const std::string& shared) {
         const std::string dir = shared + "/tolvane-" + kUid;
         return std::vector<std::string>{"--mkdir", dir, "--lock", dir + "/TMemoManWndMutex.lock"};
     }, {"--listen", "127.0.0.1"}, marker::Acquired::Unavailable, "belongs to another user (nobody, uid 65534)"},
    {"symlink_planted_at_the_private_folder", false,
     [](const std::string& shared) {
         const std::string dir = shared + "/theirs";
         return std::vector<std::string>{"--mkdir", dir, "--lock", dir + "/TMemoManWndMutex.lock",
                                         "--symlink", shared + "/tolvane-" + kUid + "=" + dir};
     }, {"--listen", "127.0.0.1"}, marker::Acquired::Unavailable,
     "is a symbolic link (nobody, uid 65534)"},
    {"runtime_folder_listener_on_loopback", true, nothing, {"--listen", "127.0.0.1"}, marker::Acquired::Held, ""},
    {"runtime_folder_listener_on_any_address", true, nothing, {"--listen", "0.0.0.0"}, marker::Acquired::Held, ""},
    {"runtime_folder_dual_stack_listener", true, nothing, {"--listen", "::"}, marker::Acquired::Held, ""},
    // Unaccepted connections: what they hold is read out at the end.
    {"runtime_folder_listener_never_accepting", true, nothing, {"--listen", "127.0.0.1", "--no-accept"},
     marker::Acquired::Held, ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PellumForeignTest, ::testing::ValuesIn(kAttackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// This machine's first IPv4 address that is not a loopback one, or empty.
std::string ownAddress() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return {};
    std::string found;
    for (const ifaddrs* i = all; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr at = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN];
        if ((ntohl(at.s_addr) >> 24) != 127 && ::inet_ntop(AF_INET, &at, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(all);
    return found;
}

// Without an address besides the loopback (an offline machine, a private
// network namespace), the test gives itself one in a network namespace of
// its own, so the own-address rows never go untested. The namespace is the
// process's main thread's, which runs the cases and starts every helper.
class OwnAddressEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!ownAddress().empty() || ::geteuid() != 0)
            return;
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up && ip address add 192.0.2.7/32 dev lo") != 0)
            std::fprintf(stderr, "could not give the test an address besides the loopback\n");
    }
};
[[maybe_unused]] ::testing::Environment* const kOwnAddress =
    ::testing::AddGlobalTestEnvironment(new OwnAddressEnvironment);

// "@own": ownAddress().
std::string resolved(const std::string& address) { return address == "@own" ? ownAddress() : address; }

// Every form of address that reaches this machine, with another user's
// listener where that form leads. The library judges the peer it actually
// reached, so none gets a byte. The IPv6 forms are not IPv4 addresses, which
// is all the library speaks: they fail before any connection.
struct AddressCase {
    const char* name;
    std::string listen; // foreign-peer's --listen
    std::string host;   // the host the caller names
    const char* reply;
};

// clang-format off
const AddressCase kAddressCases[] = {
    {"zero_to_any_address",                 "0.0.0.0",          "0",                kNotOwned},
    {"any_address_to_any_address",          "0.0.0.0",          "0.0.0.0",          kNotOwned},
    {"any_address_to_loopback",             "127.0.0.1",        "0.0.0.0",          kNotOwned},
    {"any_address_to_dual_stack",           "::",               "0.0.0.0",          kNotOwned},
    {"loopback_127_0_0_2",                  "127.0.0.2",        "127.0.0.2",        kNotOwned},
    {"v4_mapped_loopback",                  "::ffff:127.0.0.1", "::ffff:127.0.0.1", kNotOwned},
    {"own_address",                         "@own",             "@own",             kNotOwned},
    {"own_address_to_any_address",          "0.0.0.0",          "@own",             kNotOwned},
    {"own_address_to_dual_stack",           "::",               "@own",             kNotOwned},
    {"v6_loopback",                         "::1",              "::1",              "Error:DNS Failure"},
    {"v6_any_address",                      "::",               "::",               "Error:DNS Failure"},
};
// clang-format on

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class PellumAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PellumAddressTest, AnotherUsersListenerGetsNothing) {
    std::string missing;
    if (!ForeignUser::available(&missing))
        GTEST_SKIP() << missing;
    const AddressCase& c = GetParam();
    const std::string listen = resolved(c.listen);
    const std::string host = resolved(c.host);
    if (listen.empty() || host.empty())
        GTEST_SKIP() << "this machine has no address besides the loopback";
    ForeignUser nobody;
    ASSERT_TRUE(nobody.start({"--listen", listen})) << nobody.error();
    std::vector<char> reply(PELLUM_REPLY_MAX, '#');
    ASSERT_EQ(pellum_Send(host.c_str(), kPost.c_str(), reply.data()), 0);
    EXPECT_STREQ(reply.data(), c.reply);
    ASSERT_EQ(pellum_GetList(host.c_str(), reply.data()), 0);
    EXPECT_STREQ(reply.data(), c.reply);
    EXPECT_EQ(nobody.finish(), "") << "bytes reached the other user's listener";
}

INSTANTIATE_TEST_SUITE_P(Cases, PellumAddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The user's own listener on every address: each form that reaches it works.
TEST(PellumOwnServerTest, EveryFormOfThisMachinesAddressReachesTheUsersOwnListener) {
    LoopbackServer server;
    ASSERT_TRUE(server.start({ServerScript::Action::Reply, {"200 OK\r\n"}}, tolvane::kZevaPort, "0.0.0.0"))
        << server.error();
    std::vector<std::string> hosts = {"0", "0.0.0.0", "127.0.0.2", "::ffff:127.0.0.1"};
    if (!ownAddress().empty())
        hosts.push_back(ownAddress());
    std::vector<char> reply(PELLUM_REPLY_MAX, '#');
    for (const std::string& host : hosts) {
        ASSERT_EQ(pellum_Send(host.c_str(), kPost.c_str(), reply.data()), 0) << host;
        EXPECT_STREQ(reply.data(), "200 OK\r\n") << host;
    }
    EXPECT_EQ(server.waitForRequests(hosts.size()).size(), hosts.size());
}

// The user's own VAziv with its marker in the private folder and its own
// listener: the checks let every call through.
TEST(PellumOwnServerTest, PrivateFolderAndOwnListenerWork) {
    ForeignUser nobody; // only for its shared folder; nobody runs
    tolvane::test::MarkersInSharedFolder markers(nobody);
    marker::Holder vaziv;
    ASSERT_TRUE(vaziv.acquire(kMarker));
    LoopbackServer server;
    ASSERT_TRUE(server.start({ServerScript::Action::Reply, {"200 OK\r\n"}})) << server.error();
    EXPECT_EQ(pellum_CheckVAziv(), 1);
    std::vector<char> reply(PELLUM_REPLY_MAX, '#');
    for (const auto& [name, call] : kCalls) {
        ASSERT_EQ(call(reply.data()), 0) << name;
        EXPECT_STREQ(reply.data(), "200 OK\r\n") << name;
    }
    EXPECT_EQ(server.waitForRequests(kCalls.size()).size(), kCalls.size());
}

} // namespace
