// The IRC proxies users run, started by the test between raw clients and a
// real ngircd: WeeChat's relay and ZNC. A client logged in through either
// registers, is shown the proxied channel and gets lines from both sides;
// a wrong password is refused; a restart drops clients and serves again.
// Cases share one server and one of each proxy.

#include "LineSocket.h"
#include "Ngircd.h"
#include "Weechat.h"
#include "Znc.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using irctest::LineSocket;

namespace {

const char* const WeeChannel = "#wee";
const char* const ZncChannel = "#znc";

struct World {
    irctest::Ngircd server;
    irctest::Weechat weechat;
    irctest::Znc znc;
    std::unique_ptr<LineSocket> bob; // a raw client on the server, on both channels
};
World* world = nullptr;

// One proxy as a case: where to log in, who the client becomes, and how
// the proxy's own side puts a line into the channel.
struct Proxy {
    const char* name;
    std::function<quint16()> port;
    std::function<QByteArray()> pass;
    std::function<QString()> nick;
    const char* channel;
    std::function<bool(const QString& text)> sayFromProxySide;
    std::function<bool()> restart;
};

std::unique_ptr<LineSocket> connectTo(quint16 port) { return irctest::connectLines(port); }

// PASS, NICK and USER as a client sends them; null unless 001 arrives.
std::unique_ptr<LineSocket> login(const Proxy& p, const QByteArray& pass) {
    auto c = connectTo(p.port());
    if (!c)
        return nullptr;
    c->send("PASS " + pass);
    c->send("NICK kavz");
    c->send("USER kavz 0 * :k");
    if (c->waitFor("^(@\\S+ )?:\\S+ 001 ", 10000).isNull())
        return nullptr;
    return c;
}

QString dump(const LineSocket& c) { return c.lines().join('\n'); }

// One server and one of each proxy for every case; a failure here leaves
// world null and every case fails on its first check.
class ProxyWorld : public testing::Environment {
public:
    void SetUp() override {
        auto w = std::make_unique<World>();
        ASSERT_TRUE(w->server.start()) << w->server.error().toStdString();
        const quint16 port = w->server.port();
        w->bob = irctest::rawClient(port, "bob");
        ASSERT_TRUE(w->bob);
        w->bob->send(QByteArray("JOIN ") + WeeChannel + "," + ZncChannel);
        ASSERT_FALSE(w->bob->waitFor(QString("^:\\S+ 366 bob %1 ").arg(ZncChannel)).isNull());
        // Replays only the last two lines, whenever they were said.
        w->weechat.setOption("relay.irc.backlog_max_number", "2");
        w->weechat.setOption("relay.irc.backlog_since_last_disconnect", "off");
        ASSERT_TRUE(w->weechat.start(port, "wee", {WeeChannel})) << w->weechat.error().toStdString();
        ASSERT_TRUE(w->znc.start(port, "zed", {ZncChannel})) << w->znc.error().toStdString();
        world = w.release();
    }
    void TearDown() override {
        delete world;
        world = nullptr;
    }
};
[[maybe_unused]] testing::Environment* const kProxyWorld = testing::AddGlobalTestEnvironment(new ProxyWorld);

class ProxyTest : public testing::TestWithParam<Proxy> {
protected:
    void SetUp() override { ASSERT_TRUE(world) << "the server or a proxy did not start"; }
};

class WeechatTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world) << "the server or a proxy did not start"; }
};

TEST_P(ProxyTest, LoginRegistersAsTheProxiedNickAndShowsTheChannel) {
    const Proxy& p = GetParam();
    auto c = login(p, p.pass());
    ASSERT_TRUE(c);
    const QString nick = QRegularExpression::escape(p.nick());
    // Each proxy renames the client to the nick it holds on the server.
    EXPECT_FALSE(c->waitFor("^(@\\S+ )?:kavz!\\S+ NICK :" + nick + "$").isNull()) << dump(*c).toStdString();
    EXPECT_FALSE(c->waitFor(QString("^(@\\S+ )?:%1!\\S+ JOIN :?%2$").arg(nick, p.channel)).isNull())
        << dump(*c).toStdString();
    EXPECT_FALSE(c->waitFor(QString("^(@\\S+ )?:\\S+ 366 %1 %2 ").arg(nick, p.channel)).isNull())
        << dump(*c).toStdString();
}

TEST_P(ProxyTest, LinesArriveFromTheProxySideAndFromTheServer) {
    const Proxy& p = GetParam();
    auto c = login(p, p.pass());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->waitFor(QString("^(@\\S+ )?:\\S+ 366 \\S+ %1 ").arg(p.channel)).isNull());
    const QString nick = QRegularExpression::escape(p.nick());

    const qsizetype bobFrom = world->bob->count();
    const QString proxySide = irctest::freshText("from the proxy side");
    ASSERT_TRUE(p.sayFromProxySide(proxySide));
    const QString own = QString("^(@\\S+ )?:%1(!\\S+)? PRIVMSG %2 :%3$").arg(nick, p.channel, proxySide);
    EXPECT_FALSE(c->waitFor(own).isNull()) << dump(*c).toStdString();
    // ... and it went to the server, not only to the proxy's clients.
    EXPECT_FALSE(world->bob->waitFor(own, 5000, bobFrom).isNull());

    const QString serverSide = irctest::freshText("from the server side");
    world->bob->send(QByteArray("PRIVMSG ") + p.channel + " :" + serverSide.toUtf8());
    EXPECT_FALSE(c->waitFor(QString("^(@\\S+ )?:bob!\\S+ PRIVMSG %1 :%2$").arg(p.channel, serverSide)).isNull())
        << dump(*c).toStdString();
}

TEST_P(ProxyTest, WrongPasswordIsRefused) {
    const Proxy& p = GetParam();
    auto c = connectTo(p.port());
    ASSERT_TRUE(c);
    c->send("PASS " + p.pass() + "x");
    c->send("NICK kavz");
    c->send("USER kavz 0 * :k");
    EXPECT_TRUE(c->waitForClose(10000)) << dump(*c).toStdString();
    EXPECT_TRUE(c->lines().filter(QRegularExpression("^(@\\S+ )?:\\S+ 001 ")).isEmpty()) << dump(*c).toStdString();
}

TEST_P(ProxyTest, RestartDropsClientsAndServesAgain) {
    const Proxy& p = GetParam();
    auto before = login(p, p.pass());
    ASSERT_TRUE(before);
    ASSERT_TRUE(p.restart());
    EXPECT_TRUE(before->waitForClose(5000));
    auto after = login(p, p.pass());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->waitFor(QString("^(@\\S+ )?:\\S+ 366 \\S+ %1 ").arg(p.channel)).isNull())
        << dump(*after).toStdString();
}

const Proxy WeeChatProxy{
    "WeeChat",
    [] { return world->weechat.relayPort(); },
    [] { return world->weechat.password().toUtf8(); },
    [] { return world->weechat.nick(); },
    WeeChannel,
    [](const QString& text) { return world->weechat.say(WeeChannel, text); },
    [] { return world->weechat.restart(); },
};

// A second client of the same ZNC user speaks for the proxy's side.
bool sayThroughSecondZncClient(const QString& text) {
    const auto second =
        login(Proxy{"", [] { return world->znc.port(); }, {}, {}, ZncChannel, {}, {}}, world->znc.login().toUtf8());
    if (!second)
        return false;
    second->send(QByteArray("PRIVMSG ") + ZncChannel + " :" + text.toUtf8());
    second->send("QUIT");
    return second->waitForClose(5000);
}

const Proxy ZncProxy{
    "Znc",
    [] { return world->znc.port(); },
    [] { return world->znc.login().toUtf8(); },
    [] { return world->znc.nick(); },
    ZncChannel,
    sayThroughSecondZncClient,
    [] { return world->znc.restart(); },
};

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyTest, testing::Values(WeeChatProxy, ZncProxy),
                         [](const testing::TestParamInfo<Proxy>& info) { return std::string(info.param.name); });

// WeeChat's FIFO: commands run, and text that looks like one is typed.
TEST_F(WeechatTest, FifoRunsCommandsAndTypesSlashText) {
    const qsizetype from = world->bob->count();
    ASSERT_TRUE(world->weechat.command("/msg bob sent by a command"));
    EXPECT_FALSE(world->bob->waitFor("^:wee!\\S+ PRIVMSG bob :sent by a command$", 5000, from).isNull());
    ASSERT_TRUE(world->weechat.say(WeeChannel, "/me is not a command"));
    EXPECT_FALSE(world->bob->waitFor("^:wee!\\S+ PRIVMSG #wee :/me is not a command$", 5000, from).isNull());
}

// Options set before start reach WeeChat: two lines of backlog, said at
// any time.
TEST_F(WeechatTest, OptionsSetBeforeStartApply) {
    const qsizetype from = world->bob->count();
    for (const char* text : {"backlog 1", "backlog 2", "backlog 3"})
        ASSERT_TRUE(world->weechat.say(WeeChannel, text));
    ASSERT_FALSE(world->bob->waitFor("PRIVMSG #wee :backlog 3$", 5000, from).isNull());
    auto c = login(WeeChatProxy, world->weechat.password().toUtf8());
    ASSERT_TRUE(c);
    // The replay is in order: once the last line is there, the first would
    // have come before it.
    ASSERT_FALSE(c->waitFor("PRIVMSG #wee :(\\[\\d\\d:\\d\\d\\] )?backlog 3$").isNull()) << dump(*c).toStdString();
    EXPECT_TRUE(c->lines().filter(QRegularExpression("backlog 2$")).size() == 1) << dump(*c).toStdString();
    EXPECT_TRUE(c->lines().filter(QRegularExpression("backlog 1$")).isEmpty()) << dump(*c).toStdString();
}

} // namespace
