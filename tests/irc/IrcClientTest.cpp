// The connection and the automation object against a scripted loopback
// server: registration with PASS and SASL, nick in use, PING/PONG and lag,
// reconnect back-off, what may never reach the server, CTCP answers,
// ignores, member tracking, the events' words, and the operations.

#include "EventKinds.h"
#include "IrcConnection.h"
#include "EventLog.h"
#include "LineSocket.h"
#include "Ngircd.h"
#include "KavoriIrc.h"
#include "Operations.h"

#include <QCoreApplication>
#include <cstdio>
#include <QTcpServer>
#include <QFile>
#include <QDateTime>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace irc;
using irctest::LineSocket;
using irctest::ScriptedServer;

namespace {

ServerConfig configFor(quint16 port) {
    ServerConfig c;
    c.name = "net";
    c.host = "127.0.0.1";
    c.port = port;
    c.nick = "me";
    c.user = "me";
    c.realname = "Real Name";
    return c;
}

Timing fastTiming() {
    Timing t;
    t.reconnectFirstMs = 100;
    t.reconnectMaxMs = 400;
    t.ctcpReplyIntervalMs = 300;
    t.stableMs = 0;
    return t;
}

// A connection registered on the scripted server as "me".
struct Registered {
    ScriptedServer server;
    std::unique_ptr<IrcConnection> conn;
    LineSocket* peer = nullptr;

    explicit Registered(ServerConfig cfg = ServerConfig(), Timing timing = fastTiming()) {
        if (cfg.host.isEmpty())
            cfg = configFor(server.port());
        cfg.port = server.port();
        conn = std::make_unique<IrcConnection>(cfg, timing);
        conn->open();
        peer = server.waitForClient();
        if (!peer || peer->waitFor("^USER ").isNull())
            return;
        peer->send(":irc.test 001 me :Welcome me!~me@127.0.0.1");
        peer->send(":irc.test 005 me PREFIX=(ov)@+ CHANTYPES=#& CASEMAPPING=rfc1459 :are supported");
        (void)QTest::qWaitFor([this] { return conn->isRegistered(); }, 5000);
    }
};

TEST(RegistrationTest, PassSaslPlainNickUserInOrder) {
    ScriptedServer server;
    ServerConfig cfg = configFor(server.port());
    cfg.password = "server pw";
    cfg.saslUser = "acc";
    cfg.saslPassword = "secret";
    cfg.channels = {"#a"};
    IrcConnection conn(cfg, fastTiming());
    QSignalSpy states(&conn, &IrcConnection::stateEvent);
    conn.open();
    LineSocket* peer = server.waitForClient();
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->waitFor("^USER ").isNull());
    EXPECT_EQ(peer->lines(), QStringList({"PASS :server pw", "CAP LS 302", "NICK me", "USER me 0 * :Real Name"}));

    peer->send(":irc.test CAP * LS :sasl=PLAIN");
    ASSERT_FALSE(peer->waitFor("^CAP REQ :sasl$").isNull());
    peer->send(":irc.test CAP * ACK :sasl");
    ASSERT_FALSE(peer->waitFor("^AUTHENTICATE PLAIN$").isNull());
    peer->send("AUTHENTICATE +");
    const QString creds = peer->waitFor("^AUTHENTICATE (?!PLAIN)");
    EXPECT_EQ(creds, "AUTHENTICATE " + QString::fromLatin1(QByteArray("acc\0acc\0secret", 14).toBase64()));
    peer->send(":irc.test 903 me :SASL authentication successful");
    ASSERT_FALSE(peer->waitFor("^CAP END$").isNull());
    peer->send(":irc.test 001 me :Welcome");
    ASSERT_FALSE(peer->waitFor("^JOIN #a$").isNull());
    EXPECT_TRUE(conn.isRegistered());
    QStringList tps;
    for (const auto& s : states)
        tps << s.at(0).toString();
    EXPECT_EQ(tps, QStringList({"connecting", "connected", "registered"}));
}

TEST(RegistrationTest, NickInUseTriesAlternatives) {
    ScriptedServer server;
    IrcConnection conn(configFor(server.port()), fastTiming());
    conn.open();
    LineSocket* peer = server.waitForClient();
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->waitFor("^USER ").isNull());
    peer->send(":irc.test 433 * me :Nickname already in use");
    ASSERT_FALSE(peer->waitFor("^NICK me_$").isNull());
    peer->send(":irc.test 433 * me_ :Nickname already in use");
    ASSERT_FALSE(peer->waitFor("^NICK me__$").isNull());
    peer->send(":irc.test 001 me__ :Welcome");
    ASSERT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 5000));
    EXPECT_EQ(conn.nick(), "me__");
    // Once registered, a refused NICK change keeps the nick.
    peer->send(":irc.test 433 me__ other :Nickname already in use");
    QTest::qWait(50);
    EXPECT_EQ(conn.nick(), "me__");
    EXPECT_TRUE(peer->waitFor("^NICK ", 200, peer->count()).isNull());
}

TEST(LivenessTest, AnswersPingMeasuresLagAndGivesUpOnSilence) {
    Timing t = fastTiming();
    t.pingIdleMs = 200;
    t.pingTimeoutMs = 600;
    Registered r(ServerConfig(), t);
    ASSERT_TRUE(r.conn->isRegistered());
    r.peer->send("PING :irc.test");
    EXPECT_FALSE(r.peer->waitFor("^PONG :irc.test$").isNull());

    const QString ping = r.peer->waitFor("^PING :kavori-", 3000);
    ASSERT_FALSE(ping.isNull());
    r.peer->send(":irc.test PONG irc.test :" + ping.mid(6).toUtf8());
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.conn->lagMs() >= 0; }, 3000));

    // Now the server falls silent: the connection is given up and made again.
    QSignalSpy states(r.conn.get(), &IrcConnection::stateEvent);
    ASSERT_TRUE(r.server.waitForClient(5000));
    bool timedOut = false;
    for (const auto& s : states)
        timedOut = timedOut || (s.at(0) == "disconnected" && s.at(1) == "ping timeout");
    EXPECT_TRUE(timedOut);
}

TEST(ReconnectTest, BackOffDoublesUpToTheLimitAndStartsOverAfterRegistration) {
    Registered r;
    ASSERT_TRUE(r.conn->isRegistered());
    QSignalSpy states(r.conn.get(), &IrcConnection::stateEvent);
    QList<int> delays;
    LineSocket* peer = r.peer;
    for (int i = 0; i < 4; ++i) {
        peer->socket()->disconnectFromHost();
        peer = r.server.waitForClient(3000);
        ASSERT_TRUE(peer) << i;
        ASSERT_FALSE(peer->waitFor("^USER ").isNull());
    }
    for (const auto& s : states)
        if (s.at(0) == "reconnecting")
            delays << s.at(1).toInt();
    EXPECT_EQ(delays, QList<int>({100, 200, 400, 400}));

    peer->send(":irc.test 001 me :Welcome");
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.conn->isRegistered(); }, 5000));
    states.clear();
    peer->socket()->disconnectFromHost();
    ASSERT_TRUE(r.server.waitForClient(3000));
    ASSERT_FALSE(states.isEmpty());
    bool first = false;
    for (const auto& s : states)
        first = first || (s.at(0) == "reconnecting" && s.at(1).toInt() == 100);
    EXPECT_TRUE(first);

    // A user's disconnect stays disconnected.
    r.conn->close();
    QTest::qWait(300);
    EXPECT_EQ(r.server.accepted(), 6);
    EXPECT_FALSE(r.conn->isActive());
}

TEST(SafetyTest, NoTextCanSmuggleASecondCommand) {
    Registered r;
    ASSERT_TRUE(r.conn->isRegistered());
    const qsizetype before = r.peer->count();
    struct Attempt {
        const char* name;
        std::function<bool()> call;
    } attempts[] = {
        {"message_crlf", [&] { return r.conn->sendMessage("#a", "hi\r\nQUIT :bye", false); }},
        {"message_lf", [&] { return r.conn->sendMessage("#a", "hi\nQUIT", false); }},
        {"message_nul", [&] { return r.conn->sendMessage("#a", QString("hi") + QChar(0) + "x", false); }},
        {"notice_cr", [&] { return r.conn->sendMessage("#a", "hi\rQUIT", true); }},
        {"target_crlf", [&] { return r.conn->sendMessage("#a\r\nQUIT", "hi", false); }},
        {"command_line", [&] { return r.conn->sendCommandLine("#a", "/MODE #a +o x\r\nQUIT"); }},
        {"me_lf", [&] { return r.conn->sendCommandLine("#a", "/ME waves\nQUIT"); }},
        {"quote_nul", [&] { return r.conn->sendCommandLine("#a", QString("/QUOTE PING") + QChar(0) + "x"); }},
        {"join", [&] { return r.conn->join("#a\r\nQUIT"); }},
        {"part", [&] { return r.conn->part("#a\nQUIT"); }},
        {"nick", [&] { return r.conn->changeNick("x\r\nQUIT"); }},
        {"away", [&] { return r.conn->setAway("gone\r\nQUIT"); }},
        {"raw_too_long", [&] { return r.conn->sendRaw("PRIVMSG #a :" + QString(600, 'x')); }},
    };
    for (const Attempt& a : attempts)
        EXPECT_FALSE(a.call()) << a.name;
    ASSERT_TRUE(r.conn->sendMessage("#a", "fine", false));
    EXPECT_FALSE(r.peer->waitFor("^PRIVMSG #a :fine$").isNull());
    EXPECT_EQ(r.peer->lines().mid(before), QStringList({"PRIVMSG #a :fine"}));
}

TEST(SplitTest, LongTextLeavesRoomForThePrefixOthersSee) {
    Registered r;
    r.peer->send(":me!~me@127.0.0.1 JOIN #a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.conn->channels() == QStringList{"#a"}; }, 3000));
    QSignalSpy echoes(r.conn.get(), &IrcConnection::messageEvent);
    QString text;
    for (int i = 0; text.toUtf8().size() < 2000; ++i)
        text += i % 3 ? QStringLiteral("語") : QStringLiteral("w ");
    const qsizetype before = r.peer->count();
    ASSERT_TRUE(r.conn->sendMessage("#a", text, false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return echoes.size() >= 4; }, 10000));
    QTest::qWait(50);
    QString joined;
    const QByteArray prefix = ":me!~me@127.0.0.1 ";
    const QStringList sent = r.peer->lines().mid(before);
    for (const QString& l : sent) {
        ASSERT_TRUE(l.startsWith("PRIVMSG #a :")) << l.toStdString();
        EXPECT_LE(prefix.size() + l.toUtf8().size() + 2, 512);
        joined += l.mid(12);
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(echoes.size(), sent.size());
    // Each echo is the user's own line: no nick, the piece as sent.
    for (qsizetype i = 0; i < echoes.size(); ++i) {
        EXPECT_EQ(echoes[i].at(1).toString(), QString());
        EXPECT_EQ(echoes[i].at(4).toString(), sent[i].mid(12));
    }
}

TEST(CtcpTest, AnswersAreRateLimitedAndEveryRequestIsAnEvent) {
    Registered r;
    QSignalSpy ctcp(r.conn.get(), &IrcConnection::ctcpEvent);
    const qsizetype before = r.peer->count();
    r.peer->send(":a!a@h PRIVMSG me :\x01PING 12345\x01");
    r.peer->send(":b!b@h PRIVMSG me :\x01VERSION\x01");
    r.peer->send(":c!c@h PRIVMSG #a :\x01TIME\x01");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctcp.size() == 3; }, 3000));
    EXPECT_FALSE(r.peer->waitFor("^NOTICE a :\x01PING 12345\x01$", 2000, before).isNull());
    QTest::qWait(100);
    EXPECT_EQ(r.peer->count() - before, 1) << r.peer->lines().mid(before).join("\n").toStdString();
    EXPECT_EQ(ctcp[1].at(0).toString(), "b"); // private: the channel is the sender
    EXPECT_EQ(ctcp[1].at(4).toString(), "VERSION");
    EXPECT_EQ(ctcp[2].at(0).toString(), "#a");
    EXPECT_EQ(ctcp[2].at(3).value<short>(), msgtype::ChannelMessage);

    // After the interval the next request is answered again.
    QTest::qWait(350);
    r.peer->send(":b!b@h PRIVMSG me :\x01VERSION\x01");
    EXPECT_FALSE(r.peer->waitFor("^NOTICE b :\x01VERSION kavori-irc", 2000, before).isNull());
    // A reply (NOTICE) is an event, never answered.
    r.peer->send(":b!b@h NOTICE me :\x01VERSION other 1.0\x01");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctcp.size() == 5; }, 3000));
    EXPECT_EQ(ctcp[4].at(3).value<short>(), msgtype::PrivateNotice);
}

struct EventCase {
    const char* name;
    QByteArray line;
    int kind; // 0: a message event
    QString words;
};

TEST(EventsTest, ServerLinesBecomeTheirEventsWords) {
    Registered r;
    r.peer->send(":me!~me@127.0.0.1 JOIN #a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.conn->channels() == QStringList{"#a"}; }, 3000));
    const EventCase cases[] = {
        {"join", ":bob!~b@h.example JOIN #a", kind::Join, "bob ~b@h.example #a"},
        {"join_extended", ":bob!~b@h JOIN #a acc :Real", kind::Join, "bob ~b@h #a"},
        {"part_reason", ":bob!~b@h PART #a :see you", kind::Part, "bob ~b@h #a see you"},
        {"part_bare", ":bob!~b@h PART #a", kind::Part, "bob ~b@h #a"},
        {"quit", ":bob!~b@h QUIT :Quit: gone home", kind::Quit, "bob ~b@h Quit: gone home"},
        {"nick", ":bob!~b@h NICK :robert", kind::Nick, "bob robert"},
        {"mode_op", ":bob!~b@h MODE #a +o carol", kind::Mode, "bob #a +o carol"},
        {"mode_two", ":bob!~b@h MODE #a +ov carol dave", kind::Mode, "bob #a +ov carol dave"},
        {"topic", ":bob!~b@h TOPIC #a :new topic here", kind::Topic, "bob ~b@h #a new topic here"},
        {"kick", ":bob!~b@h KICK #a carol :behave", kind::Kick, "bob #a carol behave"},
        {"invite", ":bob!~b@h INVITE me :#secret", kind::Invite, "bob ~b@h #secret"},
        {"action_channel",
         ":bob!~b@h PRIVMSG #a :\x01"
         "ACTION waves\x01",
         kind::Action, "bob ~b@h #a waves"},
        {"action_private",
         ":bob!~b@h PRIVMSG me :\x01"
         "ACTION winks\x01",
         kind::Action, "bob ~b@h bob winks"},
        {"names", ":irc.test 353 me = #a :@me +bob carol", kind::Names, "#a @me +bob carol"},
        {"ison", ":irc.test 303 me :bob carol", kind::Ison, "bob carol"},
        {"whois", ":irc.test 311 me bob ~b h.example * :Bob Real", kind::Whois, "bob ~b@h.example Bob Real"},
        {"who", ":irc.test 352 me #a ~b h irc.test bob H@ :0 Bob Real", kind::Who, "#a bob ~b@h irc.test H@ Bob Real"},
    };
    QSignalSpy irc(r.conn.get(), &IrcConnection::ircEvent);
    for (const EventCase& c : cases) {
        irc.clear();
        r.peer->send(c.line);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (const auto& e : irc)
                    if (e.at(0).toInt() == c.kind)
                        return true;
                return false;
            },
            3000))
            << c.name;
        for (const auto& e : irc) {
            if (e.at(0).toInt() == c.kind) {
                EXPECT_EQ(e.at(1).toString().toStdString(), c.words.toStdString()) << c.name;
            }
        }
    }
}

TEST(EventsTest, MessagesNoticesAndNumerics) {
    Registered r;
    QSignalSpy msg(r.conn.get(), &IrcConnection::messageEvent);
    QSignalSpy num(r.conn.get(), &IrcConnection::numericEvent);
    r.peer->send("@time=" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() +
                 " :bob!~b@h PRIVMSG #a :hello all");
    r.peer->send(":bob!~b@h PRIVMSG me :psst");
    r.peer->send(":bob!~b@h NOTICE #a :note");
    r.peer->send(":irc.test NOTICE me :server says");
    r.peer->send(":irc.test 372 me :- message of the day");
    ASSERT_TRUE(QTest::qWaitFor([&] { return msg.size() == 4 && num.size() >= 1; }, 3000));
    auto row = [&](int i) {
        QStringList f;
        for (const QVariant& v : msg[i])
            f << v.toString();
        return f.join('|');
    };
    EXPECT_EQ(row(0), "#a|bob|~b@h|0|hello all");
    EXPECT_EQ(row(1), "bob|bob|~b@h|1|psst");
    EXPECT_EQ(row(2), "#a|bob|~b@h|2|note");
    EXPECT_EQ(row(3), "irc.test|irc.test||3|server says");
    EXPECT_EQ(num.last().at(0).toInt(), 372);
    EXPECT_EQ(num.last().at(1).toString(), "- message of the day");
}

TEST(IgnoreTest, AnIgnoredNickOrMaskRaisesNothing) {
    Registered r;
    r.conn->setIgnored("Bob", true);
    r.conn->setIgnored("*!*@bad.example", true);
    r.conn->setIgnored("*!*@odd[x]", true);
    QSignalSpy msg(r.conn.get(), &IrcConnection::messageEvent);
    QSignalSpy irc(r.conn.get(), &IrcConnection::ircEvent);
    r.peer->send(":BOB!~b@h PRIVMSG #a :ignored by nick, any case");
    r.peer->send(":eve!~e@bad.example PRIVMSG #a :ignored by mask");
    r.peer->send(":eve!~e@odd{x} PRIVMSG #a :ignored by mask: rfc1459 folds [ to {");
    r.peer->send(":eve!~e@bad.example JOIN #a");
    r.peer->send(":carol!~c@h PRIVMSG #a :heard");
    ASSERT_TRUE(QTest::qWaitFor([&] { return msg.size() >= 1; }, 3000));
    QTest::qWait(100);
    ASSERT_EQ(msg.size(), 1);
    EXPECT_EQ(msg[0].at(1).toString(), "carol");
    EXPECT_TRUE(irc.isEmpty());
    r.conn->setIgnored("bob", false);
    r.peer->send(":bob!~b@h PRIVMSG #a :heard again");
    EXPECT_TRUE(QTest::qWaitFor([&] { return msg.size() == 2; }, 3000));
    // The masks compare by the case mapping the server announces later.
    r.peer->send(":irc.test 005 me CASEMAPPING=ascii :are supported");
    r.peer->send(":eve!~e@odd{x} PRIVMSG #a :heard: ascii keeps [ and { apart");
    ASSERT_TRUE(QTest::qWaitFor([&] { return msg.size() == 3; }, 3000));
    EXPECT_EQ(msg[2].at(1).toString(), "eve");
}

TEST(MembersTest, NamesModesNicksAndPartsKeepTheUserList) {
    Registered r;
    r.peer->send(":irc.test 005 me PREFIX=(qov)~@+ :are supported");
    r.peer->send(":me!~me@127.0.0.1 JOIN #A");
    r.peer->send(":irc.test 353 me = #a :~me @bob +carol dave eve!~e@h");
    r.peer->send(":irc.test 366 me #a :End of NAMES list");
    r.peer->send(":bob!~b@h MODE #a -o+v bob dave");
    r.peer->send(":bob!~b@h MODE #a +l-k+o 10 key carol");
    r.peer->send(":dave!~d@h NICK :David");
    r.peer->send(":eve!~e@h PART #a");
    r.peer->send(":frank!~f@h JOIN #a");
    r.peer->send(":irc.test 999 me :sync");
    QSignalSpy num(r.conn.get(), &IrcConnection::numericEvent);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !num.isEmpty(); }, 3000));
    const auto users = r.conn->users("#a"); // the server's case does not matter
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(users->join(' '), "~me @carol +David bob frank");
    EXPECT_FALSE(r.conn->users("#other").has_value());
    r.peer->send(":bob!~b@h KICK #a me :out");
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.conn->channels().isEmpty(); }, 3000));
}

// A server that stops reading while it goes on sending PINGs: the answers
// pile up on our side until the backlog bound ends the connection, and the
// memory stays bounded.
TEST(HostileServerTest, AServerThatDoesNotReadIsDroppedAtTheBacklogBound) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    ServerConfig cfg = configFor(listener.serverPort());
    Timing t = fastTiming();
    t.reconnectFirstMs = 60000;
    IrcConnection conn(cfg, t);
    QStringList states;
    QObject::connect(&conn, &IrcConnection::stateEvent,
                     [&](const QString& tp, const QVariant& data) { states << tp + "|" + data.toString(); });
    conn.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.hasPendingConnections(); }, 5000));
    QTcpSocket* peer = listener.nextPendingConnection();
    peer->setReadBufferSize(1); // reads nothing more from the kernel
    peer->write(":irc.test 001 me :Welcome\r\n");
    const QByteArray ping = "PING :" + QByteArray(400, 'p') + "\r\n";
    auto rssKb = [] {
        QFile f("/proc/self/status");
        f.open(QIODevice::ReadOnly);
        for (const QByteArray& l : f.readAll().split('\n'))
            if (l.startsWith("VmRSS:"))
                return l.mid(6).trimmed().split(' ').first().toLong();
        return 0L;
    };
    const long before = rssKb();
    // At most 100 MB of PINGs, sent as fast as the client reads them.
    for (int round = 0; round < 25000 && states.filter("disconnected").isEmpty(); ++round) {
        for (int i = 0; i < 10; ++i)
            peer->write(ping);
        peer->flush();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !states.filter("disconnected").isEmpty(); }, 10000));
    EXPECT_EQ(states.filter("disconnected").first(), "disconnected|the server does not read");
    const long grown = rssKb() - before;
    std::printf("RSS growth while the server did not read: %ld kB\n", grown);
    EXPECT_LT(grown, 32 * 1024);
}

class OperationsTest : public testing::Test {
protected:
    KavoriIrc client{QList<ServerConfig>{configFor(1), [] {
                                             ServerConfig c = configFor(2);
                                             c.name = "second";
                                             c.nick = "other";
                                             return c;
                                         }()}};
    InvokeResult call(int op, QVariantList args, QVariantList* out = nullptr) {
        InvokeResult r = client.invoke(op, args);
        if (out)
            *out = args;
        return r;
    }
};

TEST_F(OperationsTest, ErrorsForUnknownOperationsAndWrongArguments) {
    EXPECT_STREQ(call(host::op::Unused, {}).error, host::errors::UnknownOperation);
    EXPECT_STREQ(call(43, {}).error, host::errors::UnknownOperation);
    EXPECT_STREQ(call(host::op::FindServer, {}).error, host::errors::BadArguments);
    EXPECT_STREQ(call(host::op::PrivMessage, {1, "#a", 5}).error, host::errors::BadArguments);
    EXPECT_STREQ(client.put(7, true).error, host::errors::UnknownOperation);
    EXPECT_STREQ(client.put(1, 1).error, host::errors::BadArguments);
}

TEST_F(OperationsTest, SettingsLookupListsAndVariables) {
    using namespace host;
    EXPECT_EQ(call(op::FindServer, {"second"}).value.toInt(), 2);
    EXPECT_EQ(call(op::FindServer, {"nope"}).value.toInt(), 0);
    EXPECT_EQ(call(op::ServerCount, {}).value.toInt(), 2);
    QVariantList out;
    EXPECT_EQ(call(op::ServerName, {2, QString()}, &out).value.toInt(), -1);
    EXPECT_EQ(out[1].toString(), "second");
    EXPECT_EQ(call(op::ServerName, {3, QString()}).value.toInt(), 0);
    EXPECT_EQ(call(op::ServerList, {QString(), 0}, &out).value.toInt(), 1);
    EXPECT_EQ(out[0].toString(), "net second");
    EXPECT_EQ(out[1].toInt(), 2);
    EXPECT_EQ(call(op::ChannelList, {1, QString(), 0}, &out).value.toInt(), 1);
    EXPECT_EQ(out[1].toString(), "*Console*");
    EXPECT_EQ(call(op::GetVariable, {2, "$initnick", QString()}, &out).value.toInt(), 1);
    EXPECT_EQ(out[2].toString(), "other");
    EXPECT_EQ(call(op::SetVariable, {1, "colour", "blue"}).value.toInt(), 1);
    EXPECT_EQ(call(op::GetVariable, {1, "colour", QString()}, &out).value.toInt(), 1);
    EXPECT_EQ(out[2].toString(), "blue");
    EXPECT_EQ(call(op::GetVariable, {1, "unset", QString()}).value.toInt(), 0);
    call(op::Version, {QString()}, &out);
    EXPECT_TRUE(out[0].toString().startsWith("kavori-irc"));

    // Add a setting at run time, then change it; the number stays.
    EXPECT_EQ(
        call(op::ServerData, {"third", "irc.example", 6697, "n3", "", "R", "ident@x", QVariant::fromValue<short>(1)})
            .value.toInt(),
        3);
    EXPECT_EQ(client.connectionAt(3)->config().user, "ident");
    EXPECT_TRUE(client.connectionAt(3)->config().tls);
    EXPECT_EQ(call(op::ServerData, {"third", "irc2.example", 6667, "n4", "", "", "", QVariant::fromValue<short>(0)})
                  .value.toInt(),
              3);
    EXPECT_EQ(client.connectionAt(3)->config().host, "irc2.example");
    EXPECT_EQ(call(op::ServerData, {"bad name", "h", 1, "n", "", "", "", QVariant::fromValue<short>(0)}).value.toInt(),
              0);
    EXPECT_EQ(call(op::ServerData, {"x", "h", 0, "n", "", "", "", QVariant::fromValue<short>(0)}).value.toInt(), 0);
}

TEST_F(OperationsTest, WithoutAConnectionNothingIsSentAndWindowsAreFlags) {
    using namespace host;
    for (int o : {op::Join, op::Part, op::Away})
        EXPECT_EQ(call(o, {1, "#a"}).value.toInt(), 0) << o;
    EXPECT_EQ(call(op::PrivMessage, {1, "#a", "hi"}).value.toInt(), 0);
    EXPECT_EQ(call(op::Notice, {1, "#a", "/MODE #a +o x"}).value.toInt(), 0);
    EXPECT_EQ(call(op::Back, {1}).value.toInt(), 0);
    EXPECT_EQ(call(op::Disconnect, {1}).value.toInt(), 0);
    EXPECT_EQ(call(op::Join, {9, "#a"}).value.toInt(), 0); // no such server
    // Before connecting, a nick change only changes the setting.
    EXPECT_EQ(call(op::Nick, {1, "newme"}).value.toInt(), 1);
    QVariantList out;
    call(op::GetVariable, {1, "$initnick", QString()}, &out);
    EXPECT_EQ(out[2].toString(), "newme");

    EXPECT_EQ(call(op::IsWindowShown, {0}).value.toInt(), 0);
    call(op::ShowClient, {});
    EXPECT_EQ(call(op::IsWindowShown, {0}).value.toInt(), -1);
    call(op::ShowServerWindow, {2});
    EXPECT_EQ(call(op::IsWindowShown, {2}).value.toInt(), -1);
    EXPECT_EQ(call(op::IsWindowShown, {1}).value.toInt(), 0);
    call(op::HideServerWindow, {2});
    EXPECT_EQ(call(op::IsWindowShown, {2}).value.toInt(), 0);

    EXPECT_EQ(call(op::ExecScript, {1, "/nicon", QString()}).value.toInt(), 1);
    EXPECT_EQ(call(op::ExecScript, {1, "/active", QString()}).value.toInt(), 1);
    EXPECT_EQ(call(op::ExecScript, {1, "/other", QString()}).value.toInt(), 0);
    EXPECT_EQ(call(op::RegScript, {1, "x", "svc", 0}).value.toInt(), 0);
    EXPECT_EQ(call(op::RegScriptInParts, {1, 1, 1, "x", "svc", 0}).value.toInt(), 0);
    EXPECT_EQ(call(op::CheckServiceName, {1, "svc"}).value.toInt(), 0);
}

TEST(OperationsLiveTest, SwitchesGateEventsAndOwnLinesComeBackWithoutNick) {
    ScriptedServer server;
    KavoriIrc client({configFor(server.port())}, fastTiming());
    QSignalSpy messages(&client, &KavoriIrc::messageEvent);
    QSignalSpy states(&client, &KavoriIrc::kavoriEvent);
    QVariantList a{1};
    client.invoke(host::op::Connect, a);
    LineSocket* peer = server.waitForClient();
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->waitFor("^USER ").isNull());
    EXPECT_TRUE(states.isEmpty()); // switch 6 is off
    client.put(host::op::MessageEventSwitch, true);
    client.put(host::op::KavoriEventSwitch, true);
    peer->send(":irc.test 001 me :Welcome");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !states.isEmpty(); }, 3000));
    EXPECT_EQ(states.last().at(1).toString(), "registered");

    QVariantList m{1, "#a", "hello"};
    EXPECT_EQ(client.invoke(host::op::PrivMessage, m).value.toInt(), 1);
    ASSERT_FALSE(peer->waitFor("^PRIVMSG #a :hello$").isNull());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].at(2).toString(), QString());
    EXPECT_EQ(messages[0].at(5).toString(), "hello");

    QVariantList op{1, "#a", "/MODE #a +o bob"};
    EXPECT_EQ(client.invoke(host::op::Notice, op).value.toInt(), 1);
    EXPECT_FALSE(peer->waitFor("^MODE #a \\+o bob$").isNull());
    QVariantList slash{1, "#a", "//help"};
    EXPECT_EQ(client.invoke(host::op::PrivMessage, slash).value.toInt(), 1);
    EXPECT_FALSE(peer->waitFor("^PRIVMSG #a :/help$").isNull());
    QVariantList unknown{1, "#a", "/FROB"};
    EXPECT_EQ(client.invoke(host::op::PrivMessage, unknown).value.toInt(), 0);

    client.put(host::op::MessageEventSwitch, false);
    peer->send(":bob!b@h PRIVMSG #a :unseen");
    QVariantList m2{1, "#a", "also unseen"};
    client.invoke(host::op::PrivMessage, m2);
    ASSERT_FALSE(peer->waitFor("^PRIVMSG #a :also unseen$").isNull());
    EXPECT_EQ(messages.size(), 2); // hello, /help: nothing while the switch is off
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
