// A password in plain text and the loopback ports of another local user
// (nobody, through setpriv): whether it is sent to 127.0.0.1, to ::1 or to
// localhost, nothing of it reaches a listener that is not the user's, and the
// reason names the port and the other uid. The user's own listener, on either
// address, still gets it.
//
// "localhost" is resolved through a hosts file as Debian writes it (::1
// beside 127.0.0.1), bind-mounted over /etc/hosts in a mount namespace of
// this process alone, so the machine's own file is never touched.

#include "ForeignUser.h"
#include "IrcConnection.h"
#include "LineSocket.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace irc;
using irctest::LineSocket;
using irctest::ScriptedServer;
using tolvane::test::ForeignUser;

namespace {

std::string g_hostsProblem = "not set up";

void useDebianHosts() {
    if (::geteuid() != 0) {
        g_hostsProblem = "not root";
        return;
    }
    char path[] = "/tmp/kavori-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    const char text[] = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    const bool written = fd >= 0 && ::write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    if (fd >= 0)
        ::close(fd);
    if (!written) {
        g_hostsProblem = std::string("cannot write a hosts file: ") + std::strerror(errno);
    } else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        g_hostsProblem = std::string("cannot mount a hosts file of our own: ") + std::strerror(errno);
    } else {
        g_hostsProblem.clear();
    }
    ::unlink(path);
}

constexpr const char* kPassword = "S3cret-relay-pass";
constexpr const char* kSaslPassword = "S3cret-sasl-pass";

enum class Secret { Pass, SaslPlain };

ServerConfig configFor(const QString& host, quint16 port, Secret secret) {
    ServerConfig c;
    c.name = "proxy";
    c.host = host;
    c.port = port;
    c.nick = "me";
    c.user = "me";
    c.realname = "Real Name";
    if (secret == Secret::Pass) {
        c.password = kPassword;
    } else {
        c.saslUser = "me";
        c.saslPassword = kSaslPassword;
        c.saslMechanism = "PLAIN";
    }
    return c;
}

Timing fastTiming() {
    Timing t;
    t.reconnectFirstMs = 100;
    t.reconnectMaxMs = 400;
    t.capWaitMs = 200;
    return t;
}

// The reason of the first "disconnected", or a null string after 5 s.
QString firstDisconnect(QSignalSpy& states) {
    QString reason;
    (void)QTest::qWaitFor(
        [&] {
            for (const QList<QVariant>& s : states)
                if (s.at(0).toString() == "disconnected") {
                    reason = s.at(1).toString();
                    return true;
                }
            return false;
        },
        5000);
    return reason;
}

struct ForeignCase {
    const char* name;
    const char* theirs; // where nobody listens
    const char* ours;   // where the user's own listener is (nullptr: none)
    const char* host;   // the setting's host
    Secret secret;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ForeignListenerTest : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignListenerTest, NothingSecretReachesIt) {
    const ForeignCase& c = GetParam();
    std::string why;
    if (!ForeignUser::available(&why))
        GTEST_SKIP() << why;
    if (std::strcmp(c.host, "localhost") == 0 && !g_hostsProblem.empty())
        GTEST_SKIP() << "localhost as Debian has it: " << g_hostsProblem;
    const quint16 port = irctest::freePort();
    ForeignUser nobody;
    ASSERT_TRUE(nobody.start({"--listen", c.theirs, "--port", std::to_string(port)})) << nobody.error();
    std::unique_ptr<ScriptedServer> ours;
    if (c.ours) {
        ours = std::make_unique<ScriptedServer>(QHostAddress(QString::fromLatin1(c.ours)), port);
        ASSERT_EQ(ours->port(), port) << "the user's own listener beside theirs";
    }

    IrcConnection conn(configFor(c.host, port, c.secret), fastTiming());
    QSignalSpy states(&conn, &IrcConnection::stateEvent);
    conn.open();
    const QString reason = firstDisconnect(states);
    conn.close();
    const std::string received = nobody.finish();

    EXPECT_TRUE(received.empty()) << "their listener got: " << received;
    EXPECT_EQ(received.find("S3cret"), std::string::npos);
    EXPECT_TRUE(reason.contains(QStringLiteral("port %1").arg(port))) << reason.toStdString();
    EXPECT_TRUE(reason.contains("uid 65534")) << reason.toStdString();
    if (ours && std::strcmp(c.host, "localhost") != 0) {
        EXPECT_EQ(ours->accepted(), 0) << "one address, theirs";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ForeignListenerTest, ::testing::Values(
    ForeignCase{"pass_to_127_0_0_1", "127.0.0.1", nullptr, "127.0.0.1", Secret::Pass},
    ForeignCase{"sasl_plain_to_127_0_0_1", "127.0.0.1", nullptr, "127.0.0.1", Secret::SaslPlain},
    ForeignCase{"pass_to_v6_beside_ours_on_v4", "::1", "127.0.0.1", "::1", Secret::Pass},
    ForeignCase{"sasl_plain_to_v6", "::1", nullptr, "::1", Secret::SaslPlain},
    ForeignCase{"pass_to_localhost_reaching_v6", "::1", "127.0.0.1", "localhost", Secret::Pass},
    ForeignCase{"sasl_plain_to_localhost_reaching_v6", "::1", "127.0.0.1", "localhost", Secret::SaslPlain},
    ForeignCase{"pass_to_a_dual_stack_listener", "::", nullptr, "127.0.0.1", Secret::Pass}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// localhost gives ::1 first, where another user listens, and 127.0.0.1
// next, where the user's own proxy does: once ::1 is refused, 127.0.0.1 of
// the same look-up is tried at once and the client registers there, the
// secret with it; ::1 received not one byte. The refusal is still said.
TEST(NextAddressTest, AfterAnotherUsersAddressTheNextOfTheSameLookup) {
    std::string why;
    if (!ForeignUser::available(&why))
        GTEST_SKIP() << why;
    if (!g_hostsProblem.empty())
        GTEST_SKIP() << "localhost as Debian has it: " << g_hostsProblem;
    const QList<QHostAddress> found = QHostInfo::fromName("localhost").addresses();
    ASSERT_GE(found.size(), 2);
    ASSERT_EQ(found.at(0), QHostAddress(QHostAddress::LocalHostIPv6)) << "the hosts file leads to ::1 first";
    for (const Secret secret : {Secret::Pass, Secret::SaslPlain}) {
        SCOPED_TRACE(secret == Secret::Pass ? "pass" : "sasl_plain");
        const quint16 port = irctest::freePort();
        ForeignUser nobody;
        ASSERT_TRUE(nobody.start({"--listen", "::1", "--port", std::to_string(port)})) << nobody.error();
        ScriptedServer ours{QHostAddress(QHostAddress::LocalHost), port};
        ASSERT_EQ(ours.port(), port);
        IrcConnection conn(configFor("localhost", port, secret), fastTiming());
        QSignalSpy states(&conn, &IrcConnection::stateEvent);
        conn.open();
        LineSocket* peer = ours.waitForClient();
        ASSERT_TRUE(peer) << "the second address was never tried";
        ASSERT_FALSE(peer->waitFor("^CAP LS 302$").isNull());
        if (secret == Secret::Pass) {
            EXPECT_FALSE(peer->waitFor(QStringLiteral("^PASS :%1$").arg(kPassword)).isNull());
            peer->send(":irc.test CAP * LS :");
        } else {
            peer->send(":irc.test CAP * LS :sasl=PLAIN");
            ASSERT_FALSE(peer->waitFor("^CAP REQ :sasl$").isNull());
            peer->send(":irc.test CAP * ACK :sasl");
            ASSERT_FALSE(peer->waitFor("^AUTHENTICATE PLAIN$").isNull());
            peer->send("AUTHENTICATE +");
            const QByteArray blob = (QByteArray("me\0me\0", 6) + kSaslPassword).toBase64();
            EXPECT_FALSE(peer->waitFor("^AUTHENTICATE " + QString::fromLatin1(blob) + "$").isNull());
            peer->send(":irc.test 903 me :SASL authentication successful");
        }
        ASSERT_FALSE(peer->waitFor("^USER ").isNull());
        peer->send(":irc.test 001 me :Welcome");
        EXPECT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 5000));
        // The refusal of ::1 came first, and said whose it was.
        const QString reason = firstDisconnect(states);
        EXPECT_TRUE(reason.contains(QStringLiteral("port %1").arg(port))) << reason.toStdString();
        EXPECT_TRUE(reason.contains("uid 65534")) << reason.toStdString();
        conn.close();
        EXPECT_EQ(ours.accepted(), 1);
        const std::string received = nobody.finish();
        EXPECT_TRUE(received.empty()) << "their listener got: " << received;
    }
}

// A bouncer that runs under an account of its own (proxy_user) gets the
// password from the same listener that is refused without the key.
TEST(ProxyUserTest, TheNamedAccountsListenerGetsThePassword) {
    std::string why;
    if (!ForeignUser::available(&why))
        GTEST_SKIP() << why;
    const quint16 port = irctest::freePort();
    ForeignUser nobody;
    ASSERT_TRUE(nobody.start({"--listen", "::1", "--port", std::to_string(port)})) << nobody.error();
    ServerConfig cfg = configFor("::1", port, Secret::Pass);
    cfg.proxyUid = ForeignUser::kUid;
    IrcConnection conn(cfg, fastTiming());
    QSignalSpy states(&conn, &IrcConnection::stateEvent);
    conn.open();
    // PASS follows CAP LS after 200 ms without an answer; the peer never answers.
    QTest::qWait(1000);
    conn.close();
    const std::string received = nobody.finish();
    EXPECT_NE(received.find(std::string("PASS :") + kPassword), std::string::npos) << received;
    for (const QList<QVariant>& s : states)
        EXPECT_NE(s.at(0).toString(), "disconnected") << s.at(1).toString().toStdString();
}

struct OwnCase {
    const char* name;
    const char* ours;
    const char* host;
    Secret secret;
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.name; }

class OwnListenerTest : public ::testing::TestWithParam<OwnCase> {};

// The user's own proxy still gets the secret, on either address.
TEST_P(OwnListenerTest, GetsTheSecret) {
    const OwnCase& c = GetParam();
    if (std::strcmp(c.host, "localhost") == 0 && !g_hostsProblem.empty())
        GTEST_SKIP() << "localhost as Debian has it: " << g_hostsProblem;
    ScriptedServer server{QHostAddress(QString::fromLatin1(c.ours))};
    ASSERT_NE(server.port(), 0);
    IrcConnection conn(configFor(c.host, server.port(), c.secret), fastTiming());
    conn.open();
    LineSocket* peer = server.waitForClient();
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->waitFor("^CAP LS 302$").isNull());
    if (c.secret == Secret::Pass) {
        EXPECT_FALSE(peer->waitFor(QStringLiteral("^PASS :%1$").arg(kPassword)).isNull())
            << peer->lines().join('|').toStdString();
    } else {
        peer->send(":irc.test CAP * LS :sasl=PLAIN");
        ASSERT_FALSE(peer->waitFor("^CAP REQ :sasl$").isNull());
        peer->send(":irc.test CAP * ACK :sasl");
        ASSERT_FALSE(peer->waitFor("^AUTHENTICATE PLAIN$").isNull());
        peer->send("AUTHENTICATE +");
        const QByteArray blob = (QByteArray("me\0me\0", 6) + kSaslPassword).toBase64();
        EXPECT_FALSE(peer->waitFor("^AUTHENTICATE " + QString::fromLatin1(blob) + "$").isNull())
            << peer->lines().join('|').toStdString();
    }
    conn.close();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, OwnListenerTest, ::testing::Values(
    OwnCase{"pass_on_127_0_0_1", "127.0.0.1", "127.0.0.1", Secret::Pass},
    OwnCase{"sasl_plain_on_127_0_0_1", "127.0.0.1", "127.0.0.1", Secret::SaslPlain},
    OwnCase{"pass_on_v6", "::1", "::1", Secret::Pass},
    OwnCase{"sasl_plain_on_v6", "::1", "::1", Secret::SaslPlain},
    OwnCase{"pass_on_localhost_v6", "::1", "localhost", Secret::Pass},
    // ::1 first, where nothing listens: refused, so 127.0.0.1 is next.
    OwnCase{"pass_on_localhost_v4", "127.0.0.1", "localhost", Secret::Pass}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

} // namespace

int main(int argc, char** argv) {
    // Before any thread: a mount namespace is the calling thread's alone.
    useDebianHosts();
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
