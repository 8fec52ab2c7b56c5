// The InspIRCd harness with raw clients: the server starts from the unpacked
// package (or says how to get it), registers clients under its NICKLEN,
// offers the IRCv3 capabilities the client work relies on, changes an
// operator's host with 396 and CHGHOST, lets the operator KILL, guards its
// password port, and comes back on the same port after a restart.

#include "Inspircd.h"
#include "IrcConnection.h"
#include "LineSocket.h"
#include "Ngircd.h" // rawClient

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

using irctest::Inspircd;
using irctest::LineSocket;

namespace {

// InspIRCd completes a registration in its once-a-second housekeeping, so a
// client waits about a second for 001.
constexpr int RegisterMs = 5000;

std::unique_ptr<LineSocket> connectTo(quint16 port) { return irctest::connectLines(port); }

// A client registered as nick with the capabilities caps acknowledged, or null.
std::unique_ptr<LineSocket> capClient(quint16 port, const QByteArray& nick, const QByteArray& caps) {
    auto c = connectTo(port);
    if (!c)
        return nullptr;
    c->send("CAP REQ :" + caps);
    c->send("NICK " + nick);
    c->send("USER " + nick + " 0 * :" + nick);
    if (c->waitFor("^:irc\\.test CAP \\S+ ACK :").isNull())
        return nullptr;
    c->send("CAP END");
    if (c->waitFor("^(@\\S+ )?:irc\\.test 001 ", RegisterMs).isNull())
        return nullptr;
    return c;
}

// Waits until the server has handled every line c sent before: what it
// would have sent by then has arrived.
bool sync(LineSocket& c, const QByteArray& token) {
    c.send("PING :" + token);
    return !c.waitFor(" PONG \\S+ :" + QRegularExpression::escape(token) + "$").isNull();
}

class InspircdTest : public testing::Test {
protected:
    static inline Inspircd* server = nullptr;
    static inline QString startError;

    static void SetUpTestSuite() {
        server = new Inspircd;
        if (!server->start())
            startError = server->error();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(startError.isEmpty()) << startError.toStdString(); }
};

TEST_F(InspircdTest, RegistersAClientAndAnnouncesItsLimits) {
    auto c = irctest::rawClient(server->port(), "reg");
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->waitFor("^:irc\\.test 376 reg ").isNull()) << c->lines().join('\n').toStdString();
    const QString isupport = c->lines().filter(" 005 reg ").join(' ');
    EXPECT_TRUE(isupport.contains(QString(" NICKLEN=%1 ").arg(Inspircd::nickLen()))) << isupport.toStdString();
    EXPECT_TRUE(isupport.contains(" CASEMAPPING=rfc1459 ")) << isupport.toStdString();
    EXPECT_TRUE(isupport.contains(" PREFIX=(ov)@+ ")) << isupport.toStdString();
}

TEST_F(InspircdTest, AnswersNicksDuringRegistration) {
    auto holder = irctest::rawClient(server->port(), "h[x]");
    ASSERT_TRUE(holder);
    const QByteArray longest(Inspircd::nickLen(), 'n');
    const QByteArray tooLong(Inspircd::nickLen() + 1, 'n');
    const struct {
        const char* name;
        QByteArray nick;
        QString answer;
    } cases[] = {
        {"exactly NICKLEN", longest, "^:irc\\.test 001 " + longest + " "},
        {"one past NICKLEN: refused, not cut", tooLong, "^:irc\\.test 432 \\* " + tooLong + " :Erroneous Nickname$"},
        {"a digit first", "7up", "^:irc\\.test 432 \\* 7up :Erroneous Nickname$"},
        {"in use", "h[x]", "^:irc\\.test 433 \\* h\\[x\\] :Nickname is already in use\\.$"},
        // CASEMAPPING=rfc1459: [ and { are one letter, as are A and a.
        {"in use once folded", "H{X}", "^:irc\\.test 433 \\* H\\{X\\} :Nickname is already in use\\.$"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto c = connectTo(server->port());
        ASSERT_TRUE(c);
        c->send("NICK " + row.nick);
        c->send("USER probe 0 * :probe");
        EXPECT_FALSE(c->waitFor(row.answer, RegisterMs).isNull()) << c->lines().join('\n').toStdString();
    }
}

// Tests burst lines and open many connections from 127.0.0.1; the server
// must neither refuse the connections nor kill or lag the flood.
TEST_F(InspircdTest, TakesManyClientsAndABurstFromOneAddress) {
    std::vector<std::unique_ptr<LineSocket>> crowd;
    for (int i = 0; i < 12; ++i) {
        crowd.push_back(connectTo(server->port()));
        ASSERT_TRUE(crowd.back());
        const QByteArray nick = "crowd" + QByteArray::number(i);
        crowd.back()->send("NICK " + nick);
        crowd.back()->send("USER " + nick + " 0 * :" + nick);
    }
    for (auto& c : crowd)
        ASSERT_FALSE(c->waitFor("^:irc\\.test 001 ", RegisterMs).isNull()) << c->lines().join('\n').toStdString();

    LineSocket& talker = *crowd[0];
    LineSocket& listener = *crowd[1];
    talker.send("JOIN #burst");
    listener.send("JOIN #burst");
    ASSERT_FALSE(talker.waitFor("^:crowd1!\\S+ JOIN :#burst$").isNull());
    constexpr int Lines = 500;
    QByteArray burst;
    for (int i = 0; i < Lines; ++i)
        burst += "PRIVMSG #burst :line " + QByteArray::number(i) + "\r\n";
    talker.socket()->write(burst);
    EXPECT_FALSE(listener.waitFor(QString(" PRIVMSG #burst :line %1$").arg(Lines - 1), 10000).isNull());
    EXPECT_EQ(listener.lines().filter(" PRIVMSG #burst :line ").size(), Lines);
    EXPECT_TRUE(talker.isOpen());
}

TEST_F(InspircdTest, OffersTheIrcv3CapabilitiesAndRefusesSasl) {
    auto c = connectTo(server->port());
    ASSERT_TRUE(c);
    c->send("CAP LS 302");
    // A 302 listing may span lines: "CAP * LS * :..." until one without "*".
    QSet<QString> offered;
    qsizetype from = 0;
    for (;;) {
        const QString line = c->waitFor("^:irc\\.test CAP \\* LS ", 5000, from);
        ASSERT_FALSE(line.isNull()) << c->lines().join('\n').toStdString();
        from = c->lines().indexOf(line) + 1;
        for (const QString& cap : line.section(" :", 1).split(' ', Qt::SkipEmptyParts))
            offered << cap.section('=', 0, 0);
        if (!line.contains(" LS * :"))
            break;
    }
    for (const char* cap : {"batch", "cap-notify", "chghost", "echo-message", "message-tags", "multi-prefix",
                            "server-time", "userhost-in-names"})
        EXPECT_TRUE(offered.contains(cap)) << cap;
    EXPECT_FALSE(offered.contains("sasl"));

    c->send("CAP REQ :sasl");
    EXPECT_FALSE(c->waitFor("^:irc\\.test CAP \\* NAK :sasl$").isNull()) << c->lines().join('\n').toStdString();
    // One capability it lacks refuses the whole request.
    c->send("CAP REQ :server-time sasl");
    EXPECT_FALSE(c->waitFor("^:irc\\.test CAP \\* NAK :server-time sasl$").isNull());
    // The acknowledgement of server-time is already stamped with the time.
    c->send("CAP REQ :server-time multi-prefix userhost-in-names");
    EXPECT_FALSE(
        c->waitFor("^@time=\\S+ :irc\\.test CAP \\* ACK :server-time multi-prefix userhost-in-names$").isNull());
    c->send("NICK capper");
    c->send("USER capper 0 * :capper");
    c->send("CAP END");
    EXPECT_FALSE(c->waitFor("^@time=\\S+ :irc\\.test 001 capper ", RegisterMs).isNull())
        << c->lines().join('\n').toStdString();
    c->send("JOIN #caps");
    EXPECT_FALSE(c->waitFor("^@time=\\S+ :irc\\.test 353 capper = #caps :@capper!capper@127\\.0\\.0\\.1$").isNull())
        << c->lines().join('\n').toStdString();
}

TEST_F(InspircdTest, OperUpChangesTheHostForTheChannel) {
    auto op = irctest::rawClient(server->port(), "boss");
    auto watcher = capClient(server->port(), "watcher", "chghost");
    auto plain = irctest::rawClient(server->port(), "plain");
    ASSERT_TRUE(op && watcher && plain);
    for (LineSocket* c : {op.get(), watcher.get(), plain.get()})
        c->send("JOIN #staff");
    ASSERT_FALSE(op->waitFor("^:plain!plain@127\\.0\\.0\\.1 JOIN :#staff$").isNull());

    op->send("OPER " + Inspircd::operName().toUtf8() + " wrong-" + Inspircd::operPassword().toUtf8());
    EXPECT_FALSE(op->waitFor("^:irc\\.test 491 boss :").isNull()) << op->lines().join('\n').toStdString();
    op->send("OPER " + Inspircd::operName().toUtf8() + " " + Inspircd::operPassword().toUtf8());
    EXPECT_FALSE(op->waitFor("^:irc\\.test 381 boss :").isNull()) << op->lines().join('\n').toStdString();
    const QString vhost = QRegularExpression::escape(Inspircd::vhost());
    EXPECT_FALSE(op->waitFor("^:irc\\.test 396 boss " + vhost + " :is now your displayed host$").isNull())
        << op->lines().join('\n').toStdString();
    EXPECT_FALSE(watcher->waitFor("^:boss!boss@127\\.0\\.0\\.1 CHGHOST boss :" + vhost + "$").isNull())
        << watcher->lines().join('\n').toStdString();
    // Without the capability a member is told nothing: its roster keeps the
    // old host until the next line from boss.
    ASSERT_TRUE(sync(*plain, "after-oper"));
    EXPECT_TRUE(plain->lines().filter("CHGHOST").isEmpty()) << plain->lines().join('\n').toStdString();
    op->send("PRIVMSG #staff :new host");
    EXPECT_FALSE(plain->waitFor("^:boss!boss@" + vhost + " PRIVMSG #staff :new host$").isNull());
}

TEST_F(InspircdTest, AnOperatorKillsAClient) {
    auto op = irctest::rawClient(server->port(), "killer");
    auto victim = irctest::rawClient(server->port(), "victim");
    ASSERT_TRUE(op && victim);
    op->send("OPER " + Inspircd::operName().toUtf8() + " " + Inspircd::operPassword().toUtf8());
    ASSERT_FALSE(op->waitFor("^:irc\\.test 381 killer ").isNull());
    op->send("KILL victim :enough");
    EXPECT_FALSE(
        victim->waitFor("^ERROR :Closing link: \\(victim@127\\.0\\.0\\.1\\) \\[Killed \\(killer \\(enough\\)\\)\\]$")
            .isNull())
        << victim->lines().join('\n').toStdString();
    EXPECT_TRUE(victim->waitForClose(5000));
}

TEST_F(InspircdTest, GuardsThePasswordPort) {
    // InspIRCd 3 and 4 give the refusal different reasons.
    const QString refused = "^ERROR :Closing link: \\(guest@127\\.0\\.0\\.1\\) "
                            "\\[(Access denied by configuration|You are not allowed to connect to this server)\\]$";
    const struct {
        const char* name;
        QByteArray pass;
        QString answer;
    } cases[] = {
        {"right password", Inspircd::serverPassword().toUtf8(), "^:irc\\.test 001 guest "},
        {"wrong password", "nope", refused},
        {"no password", "", refused},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto c = connectTo(server->passwordPort());
        ASSERT_TRUE(c);
        if (!row.pass.isEmpty())
            c->send("PASS " + row.pass);
        c->send("NICK guest");
        c->send("USER guest 0 * :guest");
        EXPECT_FALSE(c->waitFor(row.answer, RegisterMs).isNull()) << c->lines().join('\n').toStdString();
        if (row.answer == refused) {
            EXPECT_FALSE(c->lines().join('\n').contains(" 001 ")) << c->lines().join('\n').toStdString();
        }
    }
}

TEST_F(InspircdTest, ComesBackOnTheSamePortAfterARestart) {
    auto before = irctest::rawClient(server->port(), "before");
    ASSERT_TRUE(before);
    const quint16 port = server->port();
    ASSERT_TRUE(server->restart()) << server->error().toStdString();
    EXPECT_EQ(server->port(), port);
    EXPECT_TRUE(before->waitForClose(5000));
    EXPECT_TRUE(irctest::rawClient(server->port(), "after"));
}

// Without the unpacked package the harness must say what to run instead of
// failing somewhere later.
// kavori-irc's connection on this server: the nick fallback within NICKLEN,
// a host change after OPER, the whole of a long line after it, and the
// server's reason for a KILL.
TEST_F(InspircdTest, KavoriIrcFollowsTheHostChangeAndCarriesTheKillReason) {
    auto taken = irctest::rawClient(server->port(), "kavoriinspircdnick1");
    auto listener = irctest::rawClient(server->port(), "listener");
    ASSERT_TRUE(taken && listener);
    listener->send("JOIN #long");
    ASSERT_FALSE(listener->waitFor(" 366 listener #long ").isNull());

    irc::ServerConfig cfg;
    cfg.name = "insp";
    cfg.host = "127.0.0.1";
    cfg.port = server->port();
    cfg.nick = "kavoriinspircdnick1"; // in use, and its fallbacks must fit 9
    cfg.user = "kav";
    cfg.realname = "kav";
    cfg.channels = {"#long"};
    irc::Timing t;
    t.floodIntervalMs = 50;
    t.reconnectFirstMs = 60000;
    irc::IrcConnection conn(cfg, t);
    QStringList states;
    QObject::connect(&conn, &irc::IrcConnection::stateEvent,
                     [&](const QString& tp, const QVariant& data) { states << tp + "|" + data.toString(); });
    conn.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 15000)) << states.join('\n').toStdString();
    EXPECT_EQ(conn.nick(), "kavoriin_");
    ASSERT_FALSE(listener->waitFor("^:kavoriin_!\\S+ JOIN :#long$").isNull());

    ASSERT_TRUE(conn.sendRaw("OPER " + Inspircd::operName() + " " + Inspircd::operPassword()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return conn.session().ownAddress().endsWith("@" + Inspircd::vhost()); }, 5000))
        << conn.session().ownAddress().toStdString();
    QString text;
    for (int i = 0; text.toUtf8().size() < 2000; ++i)
        text += QStringLiteral("word%1 ").arg(i);
    text = text.trimmed();
    const qsizetype before = listener->count();
    ASSERT_TRUE(conn.sendMessage("#long", text, false));
    QString joined;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            joined.clear();
            for (const QString& l : listener->lines().mid(before))
                if (l.startsWith(":kavoriin_!"))
                    joined += l.section(" :", 1);
            return joined.size() >= text.size();
        },
        10000))
        << joined.size();
    EXPECT_EQ(joined, text); // nothing cut by the server

    auto killer = irctest::rawClient(server->port(), "killer2");
    ASSERT_TRUE(killer);
    killer->send("OPER " + Inspircd::operName().toUtf8() + " " + Inspircd::operPassword().toUtf8());
    ASSERT_FALSE(killer->waitFor(" 381 killer2 ").isNull());
    killer->send("KILL kavoriin_ :flooding");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !states.filter("disconnected").isEmpty(); }, 5000));
    const QString reason = states.filter("disconnected").first();
    EXPECT_TRUE(reason.startsWith("disconnected|Closing link: (kav@") &&
                reason.endsWith(") [Killed (killer2 (flooding))]"))
        << reason.toStdString();
    conn.close();
}

TEST(InspircdMissingTest, SaysHowToGetTheServer) {
    QTemporaryDir emptyCache;
    ASSERT_TRUE(emptyCache.isValid());
    const char* const names[] = {"TOLVANE_INSPIRCD", "XDG_CACHE_HOME"};
    QList<std::optional<QByteArray>> saved;
    for (const char* name : names)
        saved << (qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    const struct {
        const char* name;
        QByteArray binary;
        const char* says;
    } cases[] = {
        {"nothing unpacked", "", "run scripts/fetch-inspircd.sh"},
        {"override names no file", emptyCache.filePath("nowhere/inspircd").toUtf8(), "TOLVANE_INSPIRCD="},
    };
    qputenv("XDG_CACHE_HOME", emptyCache.path().toUtf8());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.binary.isEmpty())
            qunsetenv("TOLVANE_INSPIRCD");
        else
            qputenv("TOLVANE_INSPIRCD", row.binary);
        Inspircd s;
        EXPECT_FALSE(s.start());
        EXPECT_TRUE(s.error().contains(row.says)) << s.error().toStdString();
    }
    for (int i = 0; i < 2; ++i) {
        if (saved[i])
            qputenv(names[i], *saved[i]);
        else
            qunsetenv(names[i]);
    }
}

} // namespace

// The configuration follows the server's major version: a wrong guess starts
// a server that ignores or refuses half of it. The folder fetch-inspircd.sh
// names after the package wins without running anything (the stand-in binary
// there would answer otherwise); elsewhere the binary's --version says.
TEST(InspircdVersionTest, ComesFromThePackageFolderElseFromTheBinary) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        const char* name;
        const char* folder;
        const char* says; // what the stand-in prints for --version
        int major;
        const char* why; // part of the reason when major is 0
    } cases[] = {
        {"Debian 12's package folder", "inspircd-3.15.0-1/usr/sbin", "InspIRCd-4.7.0", 3, ""},
        {"Debian 13's package folder", "inspircd-4.7.0+ds1-2/usr/sbin", "InspIRCd-3.15.0", 4, ""},
        {"elsewhere, 3 by --version", "own/bin", "InspIRCd-3.15.0", 3, ""},
        {"elsewhere, 4 by --version", "own4/bin", "InspIRCd-4.7.0-debian@4.7.0+ds1-2", 4, ""},
        {"a folder name without a version", "inspircd-latest/usr/sbin", "InspIRCd-4.7.0", 4, ""},
        {"no version anywhere", "mute/bin", "a server", 0, "no version in"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(QDir(dir.path()).mkpath(row.folder));
        const QString binary = dir.filePath(QString(row.folder) + "/inspircd");
        QFile f(binary);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("#!/bin/sh\necho '") + row.says + "'\n");
        f.close();
        ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QString why;
        EXPECT_EQ(Inspircd::majorVersion(binary, why), row.major);
        EXPECT_TRUE(why.contains(row.why)) << why.toStdString();
    }
}
