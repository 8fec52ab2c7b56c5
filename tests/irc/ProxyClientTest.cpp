// kavori-irc beside the IRC client the user already runs: through WeeChat's
// IRC proxy and through ZNC, both in front of a real ngircd. The nick and the
// channels are the proxy's; a line typed in the user's client is the user's
// own line, once; a line from elsewhere arrives once; replayed history
// raises nothing; an auto-op goes out through the proxy; a restarted proxy
// is connected to again.

#include "EventKinds.h"
#include "KavoriIrc.h"
#include "LineSocket.h"
#include "Ngircd.h"
#include "Operations.h"
#include "Weechat.h"
#include "Znc.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "CaseName.h"

#include <functional>
#include <memory>

using irctest::LineSocket;
using namespace irc;

namespace {

using tolvane::test::PrintTo;

struct World {
    irctest::Ngircd server;
    irctest::Weechat weechat;
    irctest::Znc znc;
    std::unique_ptr<LineSocket> bob; // a raw client on the server, on both channels
};
World* world = nullptr;

// Each proxy's own nick joins its channel first, so it holds the channel
// operator status that the auto-op needs; then bob joins and says lines
// that the proxies keep as history.
class ProxyWorld : public testing::Environment {
public:
    void SetUp() override {
        auto w = std::make_unique<World>();
        ASSERT_TRUE(w->server.start()) << w->server.error().toStdString();
        const quint16 port = w->server.port();
        ASSERT_TRUE(w->weechat.start(port, "wcuser", {"#wee"})) << w->weechat.error().toStdString();
        ASSERT_TRUE(w->znc.start(port, "znuser", {"#znc"})) << w->znc.error().toStdString();
        w->bob = irctest::rawClient(port, "bob");
        ASSERT_TRUE(w->bob);
        w->bob->send("JOIN #wee,#znc");
        ASSERT_FALSE(w->bob->waitFor("^:\\S+ 366 bob #znc ").isNull());
        w->bob->send("PRIVMSG #wee :history before kavori-irc came");
        w->bob->send("PRIVMSG #znc :history before kavori-irc came");
        w->bob->send("PING :sync");
        ASSERT_FALSE(w->bob->waitFor("PONG .*sync").isNull());
        world = w.release();
    }
    void TearDown() override {
        delete world;
        world = nullptr;
    }
};
[[maybe_unused]] testing::Environment* const kProxyWorld = testing::AddGlobalTestEnvironment(new ProxyWorld);

struct Proxy {
    const char* name;
    const char* channel;
    std::function<ServerConfig()> config;
    std::function<QString()> nick;
    std::function<bool(const QString&)> typeInUsersClient;
    std::function<bool()> restart;
};

ServerConfig proxyConfig(quint16 port, const QString& password, const QString& channel) {
    ServerConfig c;
    c.name = "proxy";
    c.host = "127.0.0.1";
    c.port = port;
    c.nick = "kav";
    c.user = "kav";
    c.realname = "kav";
    c.password = password;
    c.channels = {channel};
    return c;
}

// A second client of the same ZNC user: the user's other IRC client.
bool sayThroughSecondZncClient(const QString& target, const QString& text) {
    const auto second = irctest::connectLines(world->znc.port());
    if (!second)
        return false;
    LineSocket& c = *second;
    c.send("PASS " + world->znc.login().toUtf8());
    c.send("NICK other");
    c.send("USER other 0 * :o");
    if (c.waitFor("^(@\\S+ )?:\\S+ 376 ", 10000).isNull())
        return false;
    c.send("PRIVMSG " + target.toUtf8() + " :" + text.toUtf8());
    // ZNC answers a PING itself, after the line before it went out.
    c.send("PING :said");
    const bool said = !c.waitFor("PONG .*said", 5000).isNull();
    c.send("QUIT");
    return said;
}

const Proxy kWeechat{
    "WeeChat",
    "#wee",
    [] { return proxyConfig(world->weechat.relayPort(), world->weechat.password(), "#wee"); },
    [] { return world->weechat.nick(); },
    [](const QString& text) { return world->weechat.say("#wee", text); },
    [] { return world->weechat.restart(); },
};

const Proxy kZnc{
    "ZNC",
    "#znc",
    [] {
        ServerConfig c = proxyConfig(world->znc.port(), world->znc.login(), "#znc");
        // As root the harness runs ZNC as nobody: the bouncer's own account,
        // which the password in plain text may go to.
        if (const passwd* pw = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr)
            c.proxyUid = pw->pw_uid;
        return c;
    },
    [] { return world->znc.nick(); },
    [](const QString& text) { return sayThroughSecondZncClient("#znc", text); },
    [] { return world->znc.restart(); },
};

// kavori-irc's automation object in this process, every event as a line.
struct Client {
    std::unique_ptr<KavoriIrc> client;
    QStringList events;

    explicit Client(const ServerConfig& cfg) {
        Timing t;
        t.floodIntervalMs = 200;
        t.reconnectFirstMs = 200;
        client = std::make_unique<KavoriIrc>(QList<ServerConfig>{cfg}, t);
        for (int sw = host::op::MessageEventSwitch; sw <= host::op::KavoriEventSwitch; ++sw)
            client->put(sw, true);
        QObject::connect(client.get(), &KavoriIrc::kavoriEvent,
                         [this](const QString&, const QString& tp, const QVariant& d) {
                             events << "Kavori|" + tp + "|" + d.toString();
                         });
        QObject::connect(client.get(), &KavoriIrc::messageEvent,
                         [this](const QString&, const QString& ch, const QString& nick, const QString& addr, short type,
                                const QString& text) {
                             events << QStringList{"Message", ch, nick, addr, QString::number(type), text}.join('|');
                         });
        QObject::connect(client.get(), &KavoriIrc::ircEvent, [this](const QString&, int kind, const QString& words) {
            events << "IRC|" + QString::number(kind) + "|" + words;
        });
        QVariantList a{1};
        client->invoke(host::op::Connect, a);
    }
    bool waitFor(const QString& pattern, int timeoutMs = 10000) {
        const QRegularExpression re(pattern);
        return QTest::qWaitFor([&] { return !events.filter(re).isEmpty(); }, timeoutMs);
    }
    qsizetype count(const QString& pattern) const { return events.filter(QRegularExpression(pattern)).size(); }
    QVariant invoke(int op, QVariantList args, QVariantList* out = nullptr) {
        const InvokeResult r = client->invoke(op, args);
        if (out)
            *out = args;
        return r.value;
    }
    std::string dump() const { return events.join('\n').toStdString(); }
};

class ProxyClientTest : public testing::TestWithParam<Proxy> {
protected:
    void SetUp() override { ASSERT_TRUE(world) << "the server or a proxy did not start"; }
};

TEST_P(ProxyClientTest, TheUsersClientAndKavoriIrcShareOneNickAndOneChannel) {
    const Proxy& p = GetParam();
    Client c(p.config());
    ASSERT_TRUE(c.waitFor("^Kavori\\|registered\\|")) << c.dump();
    ASSERT_TRUE(c.waitFor(QString("^IRC\\|%1\\|%2 ").arg(irc::kind::Names).arg(p.channel))) << c.dump();
    QVariantList out;
    c.invoke(host::op::GetVariable, {1, "$initnick", QString()}, &out);
    EXPECT_EQ(out[2].toString(), p.nick());
    c.invoke(host::op::ChannelList, {1, QString(), 0}, &out);
    EXPECT_EQ(out[1].toString(), QString("*Console* ") + p.channel);

    // History the proxy replays raises nothing, neither the chat nor a JOIN.
    const QString live = irctest::freshText("live line from bob");
    world->bob->send("PRIVMSG " + QByteArray(p.channel) + " :" + live.toUtf8());
    ASSERT_TRUE(c.waitFor("^Message\\|.*\\|bob\\|.*\\|" + live + "$")) << c.dump();
    EXPECT_EQ(c.count("history before"), 0) << c.dump();
    EXPECT_EQ(c.count("^Message\\|.*" + live + "$"), 1) << c.dump();

    // A line typed in the user's own client is the user's own line, once.
    const QString typed = irctest::freshText("typed in the user's client");
    ASSERT_TRUE(p.typeInUsersClient(typed));
    ASSERT_TRUE(c.waitFor(QString("^Message\\|%1\\|\\|\\|0\\|%2$").arg(p.channel, typed))) << c.dump();

    // A line sent through kavori-irc reaches the server and comes back once.
    const QString sent = irctest::freshText("sent by kavori-irc");
    const qsizetype bobFrom = world->bob->count();
    EXPECT_EQ(c.invoke(host::op::PrivMessage, {1, p.channel, sent}).toInt(), 1);
    EXPECT_FALSE(world->bob->waitFor(" PRIVMSG " + QString(p.channel) + " :" + sent + "$", 5000, bobFrom).isNull())
        << world->bob->lines().mid(bobFrom).join('\n').toStdString() << "\n"
        << c.dump();
    // A sentinel from bob after it: by then any second copy would be here.
    const QString sentinel = irctest::freshText("sentinel");
    world->bob->send("PRIVMSG " + QByteArray(p.channel) + " :" + sentinel.toUtf8());
    ASSERT_TRUE(c.waitFor(sentinel + "$")) << c.dump();
    EXPECT_EQ(c.count("^Message\\|.*\\|" + typed + "$"), 1) << c.dump();
    EXPECT_EQ(c.count(QString("^Message\\|%1\\|\\|\\|0\\|%2$").arg(p.channel, sent)), 1) << c.dump();
}

TEST_P(ProxyClientTest, AnAutoOpGoesOutThroughTheProxy) {
    const Proxy& p = GetParam();
    Client c(p.config());
    ASSERT_TRUE(c.waitFor(QString("^IRC\\|%1\\|%2 ").arg(irc::kind::Names).arg(p.channel))) << c.dump();
    auto member = irctest::rawClient(world->server.port(), irctest::freshText("m").remove(' ').left(9));
    ASSERT_TRUE(member);
    const QString nick = member->lines().filter(" 001 ").first().section(' ', 2, 2);
    member->send("JOIN " + QByteArray(p.channel));
    ASSERT_TRUE(c.waitFor(QString("^IRC\\|%1\\|%2 \\S+ %3$").arg(irc::kind::Join).arg(nick, p.channel))) << c.dump();
    const qsizetype bobFrom = world->bob->count();
    EXPECT_EQ(c.invoke(host::op::Notice, {1, p.channel, "/MODE " + QString(p.channel) + " +o " + nick}).toInt(), 1);
    EXPECT_FALSE(
        world->bob->waitFor(QString(":%1!\\S+ MODE %2 \\+o %3$").arg(p.nick(), p.channel, nick), 10000, bobFrom)
            .isNull())
        << world->bob->lines().mid(bobFrom).join('\n').toStdString();
    member->send("QUIT");
}

TEST_P(ProxyClientTest, ARestartedProxyIsConnectedToAgain) {
    const Proxy& p = GetParam();
    Client c(p.config());
    ASSERT_TRUE(c.waitFor("^Kavori\\|registered\\|")) << c.dump();
    c.events.clear();
    ASSERT_TRUE(p.restart());
    ASSERT_TRUE(c.waitFor("^Kavori\\|disconnected\\|")) << c.dump();
    ASSERT_TRUE(c.waitFor("^Kavori\\|registered\\|", 20000)) << c.dump();
    EXPECT_EQ(c.count("history before"), 0) << c.dump();
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyClientTest, testing::Values(kWeechat, kZnc),
                         [](const testing::TestParamInfo<Proxy>& info) { return std::string(info.param.name); });

// ZNC's self-message: a private line the user sends from another client
// is the user's own line in the talk with that nick.
TEST(ZncSelfMessageTest, APrivateLineFromTheUsersOtherClientIsAnOwnLine) {
    ASSERT_TRUE(world);
    Client c(kZnc.config());
    ASSERT_TRUE(c.waitFor("^Kavori\\|registered\\|")) << c.dump();
    const QString text = irctest::freshText("private from the other client");
    ASSERT_TRUE(sayThroughSecondZncClient("bob", text));
    ASSERT_TRUE(c.waitFor(QString("^Message\\|bob\\|\\|\\|1\\|%1$").arg(text))) << c.dump();
}

} // namespace
