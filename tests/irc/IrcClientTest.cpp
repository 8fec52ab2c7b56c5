// The connection and the automation object against a scripted loopback
// server, for what needs a socket: registration with PASS and SASL on the
// wire, nick in use, PING/PONG and lag, reconnect back-off, what may never
// reach the server, a long split line, a server that stops reading, and
// the operations. What a line means is the session's (IrcSessionTest).

#include "EventKinds.h"
#include "IrcConnection.h"
#include "EventLog.h"
#include "LineSocket.h"
#include "Ngircd.h"
#include "KavoriIrc.h"
#include "Operations.h"
#include "ScramMechanism.h"
#include "StsPolicies.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <cstdio>
#include <QTcpServer>
#include <QFile>
#include <QDateTime>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "QtPrinters.h"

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

// These timings are short so back-off and waits end within the tests' few-second limits. With a
// first delay of 100 ms and a cap of 400 ms, ReconnectTest expects the delays 100, 200, 400, 400.
// A short capWaitMs lets tests that never answer CAP LS still see USER within their default wait.
Timing fastTiming() {
    Timing t;
    t.reconnectFirstMs = 100;
    t.reconnectMaxMs = 400;
    t.ctcpReplyIntervalMs = 300;
    t.stableMs = 0;
    t.capWaitMs = 200;
    return t;
}

// A connection registered on the scripted server as "me".
struct Registered {
    // The server is declared before conn, so its port exists when the constructor builds conn.
    // Members are destroyed in reverse order, so conn goes before the server it talks to.
    ScriptedServer server;
    // This is built in the constructor body, not the initializer list, because it needs the
    // server's port, which is known only once the server member exists.
    std::unique_ptr<IrcConnection> conn;
    // This stays null if no client connected within the wait; tests then fail on their own
    // isRegistered assertion, not here.
    LineSocket* peer = nullptr;

    // A default ServerConfig has an empty host, which is taken to mean "use configFor". A caller's
    // config keeps its fields except the port, which always becomes the scripted server's.
    explicit Registered(ServerConfig cfg = ServerConfig(), Timing timing = fastTiming()) {
        if (cfg.host.isEmpty())
            cfg = configFor(server.port());
        cfg.port = server.port();
        conn = std::make_unique<IrcConnection>(cfg, timing);
        conn->open();
        peer = server.waitForClient();
        // On a missing client or USER line the constructor returns without registering. Every
        // caller asserts isRegistered, or waits on the peer, and reports the failure there.
        if (!peer || peer->waitFor("^USER ").isNull())
            return;
        // The welcome carries the full nick!user@host mask, and the 005 line sets the prefix
        // modes, channel types and case mapping that later lines rely on. The result of the wait
        // below is ignored; each test checks registration itself.
        peer->send(":irc.test 001 me :Welcome me!~me@127.0.0.1");
        peer->send(":irc.test 005 me PREFIX=(ov)@+ CHANTYPES=#& CASEMAPPING=rfc1459 :are supported");
        (void)QTest::qWaitFor([this] { return conn->isRegistered(); }, 5000);
    }
};

// CAP LS first; the password only once the server has answered it.
TEST(RegistrationTest, CapLsThenPassSaslPlainNickUserInOrder) {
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
    // Until the server answers CAP LS, nothing else may go out: no PASS, no NICK, no USER.
    ASSERT_FALSE(peer->waitFor("^CAP LS 302$").isNull());
    EXPECT_EQ(peer->lines(), QStringList{"CAP LS 302"});

    // After an LS that offers sasl, the client sends PASS, NICK and USER, then requests sasl, in
    // exactly the order checked below.
    peer->send(":irc.test CAP * LS :sasl=PLAIN");
    ASSERT_FALSE(peer->waitFor("^CAP REQ :sasl$").isNull());
    EXPECT_EQ(peer->lines(),
              QStringList({"CAP LS 302", "PASS :server pw", "NICK me", "USER me 0 * :Real Name", "CAP REQ :sasl"}));
    peer->send(":irc.test CAP * ACK :sasl");
    ASSERT_FALSE(peer->waitFor("^AUTHENTICATE PLAIN$").isNull());
    // "AUTHENTICATE +" is the server's empty challenge, which asks the client for its PLAIN
    // credentials.
    peer->send("AUTHENTICATE +");
    const QString creds = peer->waitFor("^AUTHENTICATE (?!PLAIN)");
    // The PLAIN blob is authzid NUL authcid NUL password. Here that is "acc", "acc" and "secret":
    // 3+1+3+1+6 = 14 bytes. The length is given explicitly because a plain char-pointer
    // constructor would stop at the first NUL.
    EXPECT_EQ(creds, "AUTHENTICATE " + QString::fromLatin1(QByteArray("acc\0acc\0secret", 14).toBase64()));
    peer->send(":irc.test 903 me :SASL authentication successful");
    // CAP END comes only after 903 reports success, so registration finishes after authentication.
    ASSERT_FALSE(peer->waitFor("^CAP END$").isNull());
    peer->send(":irc.test 001 me :Welcome");
    // The configured channel is joined only after the welcome (001), not during registration.
    ASSERT_FALSE(peer->waitFor("^JOIN #a$").isNull());
    EXPECT_TRUE(conn.isRegistered());
    QStringList tps;
    for (const auto& s : states)
        tps << s.at(0).toString();
    // The spy records every stateEvent from open() on, so this checks the full sequence with
    // nothing in between.
    EXPECT_EQ(tps, QStringList({"connecting", "connected", "registered"}));
}

TEST(RegistrationTest, NickInUseTriesAlternatives) {
    ScriptedServer server;
    IrcConnection conn(configFor(server.port()), fastTiming());
    conn.open();
    LineSocket* peer = server.waitForClient();
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->waitFor("^USER ").isNull());
    // Each 433 during registration makes the client retry with one more underscore: me, then me_,
    // then me__.
    peer->send(":irc.test 433 * me :Nickname already in use");
    ASSERT_FALSE(peer->waitFor("^NICK me_$").isNull());
    peer->send(":irc.test 433 * me_ :Nickname already in use");
    ASSERT_FALSE(peer->waitFor("^NICK me__$").isNull());
    peer->send(":irc.test 001 me__ :Welcome");
    ASSERT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 5000));
    EXPECT_EQ(conn.nick(), "me__");
    // Once registered, a refused NICK change keeps the nick.
    const qsizetype from = peer->count();
    peer->send(":irc.test 433 me__ other :Nickname already in use");
    // The answer to a PING sent after it proves the refusal was handled.
    peer->send("PING :after-433");
    ASSERT_FALSE(peer->waitFor("^PONG :after-433$", 5000, from).isNull());
    EXPECT_EQ(conn.nick(), "me__");
    // After registration, a refused nick change must not set off another NICK attempt.
    EXPECT_TRUE(peer->lines().mid(from).filter(QRegularExpression("^NICK ")).isEmpty());
}

// A real ngircd announces NICKLEN=30 after the welcome. At the next
// connection, with the nick taken meanwhile, the fallback during
// registration keeps the whole nick instead of cutting it to the RFC's 9.
TEST(RegistrationTest, TheNicklenOfTheLastRegistrationHoldsAtTheNext) {
    // A real ngircd is used here because the point is its own 005 line after the welcome.
    irctest::Ngircd server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    ServerConfig cfg = configFor(server.port());
    cfg.nick = "longnickname";
    IrcConnection conn(cfg, fastTiming());
    conn.open();
    // Both conditions are needed: registration alone comes before the server's 005, and the stored
    // NICKLEN is what the next connection depends on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered() && conn.support().nickLen() == 30; }, 10000));
    conn.close();
    // Waiting until the connection is inactive makes the reopen below a fresh registration, not a
    // reuse.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !conn.isActive(); }, 5000));
    std::unique_ptr<LineSocket> holder;
    // rawClient is retried because the server may still hold "longnickname" until it has handled
    // the client's QUIT.
    for (int attempt = 0; attempt < 20 && !holder; ++attempt) // until the server has seen our QUIT
        holder = irctest::rawClient(server.port(), "longnickname");
    ASSERT_TRUE(holder);
    conn.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 10000));
    // "longnickname" is 12 characters and "longnickname_" is 13. Both exceed the RFC's 9, so the
    // whole nick survives only because the NICKLEN of 30 from the last registration still applies.
    EXPECT_EQ(conn.nick(), "longnickname_");
    conn.close();
}

// RFC 7677's example exchange over a socket, the scripted server playing the
// service: SCRAM is preferred to PLAIN, and a server that cannot sign with
// the password ends the connection before anything else is sent.
TEST(RegistrationTest, ScramSha256ByTheRfc7677VectorAndAForgedServerSignature) {
    // A fixed client nonce, supplied through setNonceSource below, makes every SCRAM line exact,
    // so the test can match them literally.
    const QByteArray nonce = "rOprNGfwEbeRWgbNEkqO";
    const QByteArray serverFirst =
        "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
    const QByteArray clientFinal = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                   "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
    // There are two rounds: one with the server signature that matches the password, and one whose
    // signature is 32 'f' bytes, which no password produces.
    for (const QByteArray& serverFinal : {QByteArray("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="),
                                          QByteArray("v=" + QByteArray(32, 'f').toBase64())}) {
        // The honest round is recognised by the prefix of the genuine signature.
        const bool honest = serverFinal.startsWith("v=6rri");
        ScriptedServer server;
        ServerConfig cfg = configFor(server.port());
        cfg.saslUser = "user";
        cfg.saslPassword = "pencil";
        IrcConnection conn(cfg, fastTiming());
        conn.setNonceSource([nonce] { return nonce; });
        QSignalSpy states(&conn, &IrcConnection::stateEvent);
        conn.open();
        LineSocket* peer = server.waitForClient();
        ASSERT_TRUE(peer);
        ASSERT_FALSE(peer->waitFor("^CAP LS 302$").isNull());
        peer->send(":irc.test CAP * LS :sasl=PLAIN,SCRAM-SHA-256");
        ASSERT_FALSE(peer->waitFor("^CAP REQ :sasl$").isNull());
        peer->send(":irc.test CAP * ACK :sasl");
        // The server offers both PLAIN and SCRAM-SHA-256, and the client picks SCRAM.
        ASSERT_FALSE(peer->waitFor("^AUTHENTICATE SCRAM-SHA-256$").isNull());
        peer->send("AUTHENTICATE +");
        // The client-first message is the GS2 header "n,," (no channel binding), then the username
        // and the fixed nonce, all base64-encoded.
        const QString first = "AUTHENTICATE " + QString::fromLatin1(QByteArray("n,,n=user,r=" + nonce).toBase64());
        // Base64 can contain '+' and '/', so the expected line is escaped before it is used as a
        // regular expression.
        ASSERT_FALSE(peer->waitFor("^" + QRegularExpression::escape(first) + "$").isNull());
        peer->send("AUTHENTICATE " + serverFirst.toBase64());
        const QString final = "AUTHENTICATE " + QString::fromLatin1(clientFinal.toBase64());
        ASSERT_FALSE(peer->waitFor("^" + QRegularExpression::escape(final) + "$").isNull());
        peer->send("AUTHENTICATE " + serverFinal.toBase64());
        if (honest) {
            // After a correct server signature the client answers with the empty response "+" and
            // waits for 903.
            ASSERT_FALSE(peer->waitFor("^AUTHENTICATE \\+$").isNull());
            peer->send(":irc.test 903 me :SASL authentication successful");
            ASSERT_FALSE(peer->waitFor("^CAP END$").isNull());
            peer->send(":irc.test 001 me :Welcome");
            EXPECT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 5000));
            continue;
        }
        // A forged signature ends the exchange with this QUIT, and CAP END is never sent, so
        // registration never completes.
        ASSERT_FALSE(peer->waitFor("^QUIT :SASL failed$").isNull());
        EXPECT_TRUE(peer->waitForClose(5000));
        EXPECT_TRUE(peer->lines().filter("CAP END").isEmpty());
        // The connection must settle Offline, not in a reconnect.
        ASSERT_TRUE(QTest::qWaitFor([&] { return conn.state() == IrcConnection::State::Offline; }, 5000));
        QString reason;
        // If several disconnects were recorded, the loop keeps the reason of the last one.
        for (const auto& e : states)
            if (e.at(0).toString() == "disconnected")
                reason = e.at(1).toString();
        EXPECT_EQ(reason, "SASL authentication failed: the server's SCRAM signature is wrong");
    }
}

// A server may ask for 600,000 SCRAM iterations, which take a second or two
// here: the key is derived on another thread, and a PING sent meanwhile is
// answered long before the SCRAM answer goes out.
TEST(RegistrationTest, PingsAreAnsweredWhileScramDerivesItsKey) {
    const QByteArray nonce = "fixedClientNonce";
    // The server-first nonce must start with the client's nonce, so "server" is appended to it;
    // the 600000 iterations are what make the derivation slow.
    const QByteArray serverFirst = "r=" + nonce + "server,s=" + QByteArray("a salt").toBase64() + ",i=600000";
    ScriptedServer server;
    ServerConfig cfg = configFor(server.port());
    cfg.saslUser = "user";
    cfg.saslPassword = "pencil";
    IrcConnection conn(cfg, fastTiming());
    conn.setNonceSource([nonce] { return nonce; });
    conn.open();
    LineSocket* peer = server.waitForClient();
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->waitFor("^CAP LS 302$").isNull());
    peer->send(":irc.test CAP * LS :sasl=SCRAM-SHA-256");
    ASSERT_FALSE(peer->waitFor("^CAP REQ :sasl$").isNull());
    peer->send(":irc.test CAP * ACK :sasl");
    ASSERT_FALSE(peer->waitFor("^AUTHENTICATE SCRAM-SHA-256$").isNull());
    peer->send("AUTHENTICATE +");
    // Only the start of the client-first line is matched, because it carries the username before
    // the nonce.
    ASSERT_FALSE(peer->waitFor("^AUTHENTICATE biwsbj11c2Vy").isNull());
    peer->send("AUTHENTICATE " + serverFirst.toBase64());
    // The PING is sent right after the server-first message, while the key derivation has just
    // started.
    peer->send("PING :while-deriving");
    // The derivation takes 1.4 s here; a loop it blocked could not answer in 300 ms.
    ASSERT_FALSE(peer->waitFor("^PONG :while-deriving$", 300).isNull()) << peer->lines().join('|').toStdString();
    // The SCRAM answer is searched for only after the PONG, which also shows the PONG went out
    // first.
    const qsizetype pongAt = peer->count();

    // The test computes the expected client-final itself with the same hash, credentials and
    // nonce. The first respond("") produces the client-first; the second performs the same slow
    // derivation on the test's thread.
    ScramMechanism inline_(QCryptographicHash::Sha256, "user", "pencil", nonce);
    inline_.respond("");
    const std::optional<QByteArray> expected = inline_.respond(serverFirst);
    ASSERT_TRUE(expected.has_value()) << inline_.failure().toStdString();
    const QString final = "AUTHENTICATE " + QString::fromLatin1(expected->toBase64());
    // The 20-second wait leaves room for the client's own derivation, which runs at the same time.
    EXPECT_FALSE(peer->waitFor("^" + QRegularExpression::escape(final) + "$", 20000, pongAt).isNull())
        << peer->lines().join('|').toStdString();
    conn.close();
}

// A server that refuses the password over SCRAM gets one exchange: never
// the same password again with PLAIN, chosen or not. Then registration goes
// on or ends as sasl_required says.
TEST(RegistrationTest, ScramRefusedIsTheOnlyExchange) {
    // Each case combines an empty or explicit mechanism with whether SASL is required; in all of
    // them the server refuses SCRAM.
    const struct {
        const char* name;
        const char* mechanism;
        bool required;
    } cases[] = {
        {"default_not_required", "", false},
        {"default_required", "", true},
        {"chosen_not_required", "SCRAM-SHA-256", false},
        {"chosen_required", "SCRAM-SHA-256", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ServerConfig cfg = configFor(server.port());
        cfg.saslUser = "user";
        cfg.saslPassword = "pencil";
        cfg.saslMechanism = c.mechanism;
        cfg.saslRequired = c.required;
        IrcConnection conn(cfg, fastTiming());
        conn.open();
        LineSocket* peer = server.waitForClient();
        ASSERT_TRUE(peer);
        ASSERT_FALSE(peer->waitFor("^CAP LS 302$").isNull());
        peer->send(":irc.test CAP * LS :sasl=PLAIN,SCRAM-SHA-256");
        ASSERT_FALSE(peer->waitFor("^CAP REQ :sasl$").isNull());
        peer->send(":irc.test CAP * ACK :sasl");
        ASSERT_FALSE(peer->waitFor("^AUTHENTICATE SCRAM-SHA-256$").isNull());
        peer->send("AUTHENTICATE +");
        ASSERT_FALSE(peer->waitFor("^AUTHENTICATE biwsbj11c2Vy").isNull()); // "n,,n=user"
        // A 904 arrives right after the client-first message, so the password is refused within
        // the SCRAM exchange.
        peer->send(":irc.test 904 me :SASL authentication failed");
        // If SASL is required, a refusal ends the connection. Otherwise registration goes on
        // without authentication, through CAP END.
        if (c.required) {
            ASSERT_FALSE(peer->waitFor("^QUIT :SASL failed$").isNull());
            EXPECT_TRUE(peer->waitForClose(5000));
        } else {
            ASSERT_FALSE(peer->waitFor("^CAP END$").isNull());
            peer->send(":irc.test 001 me :Welcome");
            EXPECT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 5000));
        }
        // Only lines naming a mechanism match here: an uppercase name alone after AUTHENTICATE,
        // not a base64 payload.
        const QStringList choices = peer->lines().filter(QRegularExpression("^AUTHENTICATE [A-Z][A-Z0-9-]+$"));
        // Exactly one mechanism was tried, so there was no fallback to PLAIN after the refusal.
        EXPECT_EQ(choices, QStringList{"AUTHENTICATE SCRAM-SHA-256"});
        const QString plainBlob = QString::fromLatin1(QByteArray("user\0user\0pencil", 17).toBase64());
        // The PLAIN encoding of these credentials must appear in no line sent.
        EXPECT_TRUE(peer->lines().filter(plainBlob).isEmpty());
        conn.close();
    }
}

// Our clock 3 s or 20 s ahead of the server's (no NTP, a dual-boot clock):
// lines the server stamps with its own time are live, whatever ours says.
// History inside a batch or stamped before registration raises nothing,
// and the user list follows a PART and a NICK.
TEST(HistoryTest, AClockAheadOfTheServersLosesNoLiveLine) {
    // Both offsets are tested: a small one, and one large enough to push live lines well past any
    // "recent" margin based on the local clock.
    for (const qint64 aheadMs : {3000, 20000}) {
        SCOPED_TRACE(aheadMs);
        ScriptedServer server;
        IrcConnection conn(configFor(server.port()), fastTiming());
        // Only the client's idea of now is shifted; the server's stamps below use the real time.
        conn.setWallClock([aheadMs] { return QDateTime::currentMSecsSinceEpoch() + aheadMs; });
        QStringList events;
        // Messages are recorded as channel|nick|text and other happenings as kind|fields, so the
        // order of both kinds can be compared as one list.
        QObject::connect(&conn, &IrcConnection::messageEvent,
                         [&](const QString& ch, const QString& nick, const QString&, short, const QString& text) {
                             events << ch + "|" + nick + "|" + text;
                         });
        QObject::connect(&conn, &IrcConnection::happened, [&](Happening what, const QStringList& fields) {
            events << QString::number(KavoriIrc::kindOf(what)) + "|" + fields.join(' ');
        });
        conn.open();
        LineSocket* peer = server.waitForClient();
        ASSERT_TRUE(peer);
        // The server's present, and its past.
        const auto at = [](qint64 ms) {
            return "@time=" +
                   QDateTime::currentDateTimeUtc().addMSecs(ms).toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toLatin1() + " ";
        };
        ASSERT_FALSE(peer->waitFor("^CAP LS 302$").isNull());
        // The server offers batch and server-time; the request below must name both, in the order
        // offered.
        peer->send(":irc.test CAP * LS :batch server-time");
        ASSERT_FALSE(peer->waitFor("^CAP REQ :batch server-time$").isNull());
        peer->send(at(0) + ":irc.test CAP me ACK :batch server-time");
        ASSERT_FALSE(peer->waitFor("^CAP END$").isNull());
        peer->send(at(0) + ":irc.test 001 me :Welcome me!~me@127.0.0.1");
        peer->send(at(0) + ":me!~me@127.0.0.1 JOIN #a");
        peer->send(at(0) + ":irc.test 353 me = #a :me bob carol");
        peer->send(at(0) + ":irc.test 366 me #a :End of NAMES list");
        // Lines tagged with batch h count as chathistory history until the BATCH -h line.
        peer->send(at(0) + ":irc.test BATCH +h chathistory #a");
        // mid(1) drops the '@' of the time tag, so both tags share one tag block:
        // "@batch=h;time=...".
        peer->send("@batch=h;" + at(-60000).mid(1) + ":bob!b@h PRIVMSG #a :history in a batch");
        peer->send(at(0) + ":irc.test BATCH -h");
        // This line is outside any batch, but its stamp is 30 s before the welcome's, so it dates
        // from before registration and must raise nothing.
        peer->send(at(-30000) + ":bob!b@h PRIVMSG #a :history outside a batch");
        // These live lines are stamped with the server's present. A client comparing them with its
        // own clock, 3 s or 20 s ahead, would wrongly take them for old ones.
        peer->send(at(0) + ":bob!b@h PRIVMSG #a :live in the channel");
        peer->send(at(0) + ":bob!b@h PRIVMSG me :live in private");
        peer->send(at(0) + ":bob!b@h PART #a :bye");
        peer->send(at(0) + ":carol!c@h NICK :caroline");
        // The server's NOTICE comes last, and its arrival ends the wait; with ordered handling,
        // every line before it has been handled.
        peer->send(at(0) + ":irc.test NOTICE me :sentinel");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !events.filter("sentinel").isEmpty(); }, 5000))
            << events.join('\n').toStdString();
        // The expected list holds no history line. For the private message the channel field is
        // the sender, bob; for the server's notice, both channel and nick are irc.test.
        EXPECT_EQ(events, QStringList({QString::number(kind::Join) + "|me ~me@127.0.0.1 #a",
                                       QString::number(kind::Names) + "|#a me bob carol", "#a|bob|live in the channel",
                                       "bob|bob|live in private", QString::number(kind::Part) + "|bob b@h #a bye",
                                       QString::number(kind::Nick) + "|carol caroline", "irc.test|irc.test|sentinel"}));
        // After bob's PART and carol's NICK, the list holds caroline and me. The "-" fallback
        // makes a missing channel list show up as a mismatch.
        EXPECT_EQ(conn.users("#a").value_or(QStringList{"-"}).join(' '), "caroline me");
        conn.close();
    }
}

// After 200 ms of idle time the client sends its own PING; after 600 ms without an answer it gives
// up.
TEST(LivenessTest, AnswersPingMeasuresLagAndGivesUpOnSilence) {
    Timing t = fastTiming();
    t.pingIdleMs = 200;
    t.pingTimeoutMs = 600;
    Registered r(ServerConfig(), t);
    ASSERT_TRUE(r.conn->isRegistered());
    // A server PING is answered with the same token.
    r.peer->send("PING :irc.test");
    EXPECT_FALSE(r.peer->waitFor("^PONG :irc.test$").isNull());

    // The client's own PING carries a token that starts with "kavori-".
    const QString ping = r.peer->waitFor("^PING :kavori-", 3000);
    ASSERT_FALSE(ping.isNull());
    // mid(6) removes "PING :", leaving the token for the server's PONG to echo back.
    r.peer->send(":irc.test PONG irc.test :" + ping.mid(6).toUtf8());
    // The client has measured a lag only once the PONG with its own token arrives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.conn->lagMs() >= 0; }, 3000));

    // Now the server falls silent: the connection is given up and made again.
    QSignalSpy states(r.conn.get(), &IrcConnection::stateEvent);
    // The server says nothing more. The reconnect that follows the timeout shows up as a new
    // client here, and by then the spy holds the disconnect reason.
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
    // The first drop ends the registered connection. The next three end connections that never get
    // a 001, so the back-off keeps doubling.
    for (int i = 0; i < 4; ++i) {
        // Closing from the server side counts as a drop, not as the user's disconnect.
        peer->socket()->disconnectFromHost();
        peer = r.server.waitForClient(3000);
        ASSERT_TRUE(peer) << i;
        ASSERT_FALSE(peer->waitFor("^USER ").isNull());
    }
    for (const auto& s : states)
        if (s.at(0) == "reconnecting")
            delays << s.at(1).toInt();
    // The delays are 100, then twice that, then the 400 ms cap twice.
    EXPECT_EQ(delays, QList<int>({100, 200, 400, 400}));

    // This fifth connection registers, which resets the back-off, so the next drop starts over at
    // 100 ms.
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

    // A user's disconnect stays disconnected: a reconnect would be announced
    // in the same step that reports the disconnect.
    states.clear();
    r.conn->close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& s : states)
                if (s.at(0) == "disconnected")
                    return true;
            return false;
        },
        5000));
    for (const auto& s : states)
        EXPECT_NE(s.at(0).toString(), "reconnecting");
    // The six connections are the first one, four reconnects in the loop and one after the second
    // registration. close() adds none.
    EXPECT_EQ(r.server.accepted(), 6);
    EXPECT_FALSE(r.conn->isActive());
}

TEST(SafetyTest, NoTextCanSmuggleASecondCommand) {
    Registered r;
    ASSERT_TRUE(r.conn->isRegistered());
    // The count is taken before the attempts, so the check at the end covers any stray line they
    // might have sent.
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
    // Each attempt must be refused as a whole and return false, not sent in part.
    for (const Attempt& a : attempts)
        EXPECT_FALSE(a.call()) << a.name;
    // A harmless message still goes through, so the refusals did not close or break the
    // connection.
    ASSERT_TRUE(r.conn->sendMessage("#a", "fine", false));
    EXPECT_FALSE(r.peer->waitFor("^PRIVMSG #a :fine$").isNull());
    // "fine" is the only line after the attempts: none of them sent even its first part.
    EXPECT_EQ(r.peer->lines().mid(before), QStringList({"PRIVMSG #a :fine"}));
}

TEST(SplitTest, LongTextLeavesRoomForThePrefixOthersSee) {
    Registered r;
    // The server echoes the JOIN, which puts #a in the client's channel list so the message below
    // has a joined target.
    r.peer->send(":me!~me@127.0.0.1 JOIN #a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.conn->channels() == QStringList{"#a"}; }, 3000));
    QSignalSpy echoes(r.conn.get(), &IrcConnection::messageEvent);
    QString text;
    // The text grows until it reaches at least 2000 UTF-8 bytes, repeating "w " (2 bytes) and two
    // "語" (3 bytes each), or 8 bytes per three steps. The multibyte characters check that a split
    // never cuts a character.
    for (int i = 0; text.toUtf8().size() < 2000; ++i)
        text += i % 3 ? QStringLiteral("語") : QStringLiteral("w ");
    const qsizetype before = r.peer->count();
    ASSERT_TRUE(r.conn->sendMessage("#a", text, false));
    // Each piece may hold at most 480 bytes of text: 512 minus the 18-byte prefix, 2 for CRLF and
    // 12 for "PRIVMSG #a :". So 2000 bytes need at least 5 lines. The extra 50 ms lets the last
    // ones arrive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return echoes.size() >= 4; }, 10000));
    QTest::qWait(50);
    QString joined;
    // This is the prefix other clients see on our lines, taken from the mask in Registered's
    // welcome.
    const QByteArray prefix = ":me!~me@127.0.0.1 ";
    const QStringList sent = r.peer->lines().mid(before);
    for (const QString& l : sent) {
        ASSERT_TRUE(l.startsWith("PRIVMSG #a :")) << l.toStdString();
        // The 2 is the CRLF. The limit is counted as others receive the line, prefix included.
        EXPECT_LE(prefix.size() + l.toUtf8().size() + 2, 512);
        // mid(12) removes "PRIVMSG #a :".
        joined += l.mid(12);
    }
    // The pieces must join back into exactly the text, so splitting may neither add nor drop
    // characters.
    EXPECT_EQ(joined, text);
    EXPECT_EQ(echoes.size(), sent.size());
    // Each echo is the user's own line: no nick, the piece as sent.
    for (qsizetype i = 0; i < echoes.size(); ++i) {
        // Argument 1 is the nick, empty for the user's own line. Argument 4 is the text of the
        // piece.
        EXPECT_EQ(echoes[i].at(1).toString(), QString());
        EXPECT_EQ(echoes[i].at(4).toString(), sent[i].mid(12));
    }
}

// A loopback server that speaks TLS with a certificate of the test's own and
// asks the client for its certificate, scripted line by line.
class TlsServer : public QTcpServer {
public:
    // Only the first certificate in the file is used, and the key is read as RSA. The server
    // listens on a free localhost port.
    TlsServer(const QString& cert, const QString& key) {
        m_cert = QSslCertificate::fromPath(cert).value(0);
        QFile f(key);
        f.open(QIODevice::ReadOnly);
        m_key = QSslKey(f.readAll(), QSsl::Rsa);
        listen(QHostAddress::LocalHost, 0);
    }
    QSslSocket* lastSocket() const { return m_last; }
    // Each LineSocket is kept in m_lines, so the pointer returned stays valid for the server's
    // lifetime.
    LineSocket* waitForClient(int timeoutMs = 5000) {
        QSslSocket* socket = waitForEncrypted(timeoutMs);
        if (!socket)
            return nullptr;
        m_lines.push_back(std::make_unique<LineSocket>(socket));
        return m_lines.back().get();
    }
    // The count includes sockets whose handshake has not finished or failed, so it shows whether a
    // client got as far as connecting.
    int connections() const { return int(m_sockets.size()); }
    // The next client's socket once encrypted, for a test that reads it itself.
    QSslSocket* waitForEncrypted(int timeoutMs = 5000) {
        // Sockets are claimed in the order they were accepted; m_accepted indexes the next one not
        // yet handed out. The wait ends only once that socket is encrypted.
        if (!QTest::qWaitFor([this] { return m_accepted < m_sockets.size() && m_sockets[m_accepted]->isEncrypted(); },
                             timeoutMs))
            return nullptr;
        // The socket is remembered for lastSocket, so a test can read the peer certificate
        // afterwards.
        return m_last = m_sockets[m_accepted++];
    }

protected:
    // Overriding incomingConnection takes each socket at once for TLS, so it never reaches the
    // pending-connection queue.
    void incomingConnection(qintptr fd) override {
        auto* sock = new QSslSocket(this); // the server owns what it accepted
        sock->setSocketDescriptor(fd);
        sock->setLocalCertificate(m_cert);
        sock->setPrivateKey(m_key);
        // QueryPeer asks the client for a certificate but does not require or verify it, so
        // clients without one still connect.
        sock->setPeerVerifyMode(QSslSocket::QueryPeer);
        sock->startServerEncryption();
        m_sockets << sock;
    }

private:
    QSslCertificate m_cert;
    QSslKey m_key;
    QList<QSslSocket*> m_sockets;
    // These wrappers belong to the server, so LineSocket pointers handed out by waitForClient
    // outlive the test's local variables.
    std::vector<std::unique_ptr<LineSocket>> m_lines;
    // This indexes the next socket in m_sockets that has not yet been handed out.
    int m_accepted = 0;
    QSslSocket* m_last = nullptr;
};

// The server and client pairs go into separate subdirectories of one temporary directory, which is
// removed with this object.
struct Certificates {
    QTemporaryDir dir;
    QString serverCert, serverKey, clientCert, clientKey, error;
    // This fails with error set if either pair cannot be made; the client pair is not attempted
    // after a server failure.
    bool make() {
        QDir(dir.path()).mkdir("server");
        QDir(dir.path()).mkdir("client");
        return irctest::makeCertificate(dir.filePath("server"), serverCert, serverKey, error) &&
               irctest::makeCertificate(dir.filePath("client"), clientCert, clientKey, error);
    }
};

// A server that stops reading while it goes on sending PINGs: the answers
// pile up on our side until the backlog bound (1 MB) ends the connection,
// over TLS as over plain TCP, where the bytes wait in another buffer. (What
// it costs in memory is bench_backlog's to measure.)
class BacklogTest : public testing::TestWithParam<bool> {};

TEST_P(BacklogTest, AServerThatDoesNotReadIsDroppedAtTheBacklogBound) {
    const bool tls = GetParam();
    Certificates certs;
    std::unique_ptr<QTcpServer> listener;
    if (tls) {
        ASSERT_TRUE(certs.make()) << certs.error.toStdString();
        listener = std::make_unique<TlsServer>(certs.serverCert, certs.serverKey);
    } else {
        // The plain variant uses a bare QTcpServer, because the client's socket is read directly
        // and no scripted lines are needed.
        listener = std::make_unique<QTcpServer>();
        ASSERT_TRUE(listener->listen(QHostAddress::LocalHost, 0));
    }
    ServerConfig cfg = configFor(listener->serverPort());
    cfg.tls = tls;
    // This is also set in the plain case, where certs.make() never ran, so the path is empty.
    cfg.tlsCa = certs.serverCert;
    Timing t = fastTiming();
    // A 60-second first delay keeps any reconnect out of the test, so only the first disconnect
    // counts.
    t.reconnectFirstMs = 60000;
    IrcConnection conn(cfg, t);
    QStringList states;
    QObject::connect(&conn, &IrcConnection::stateEvent,
                     [&](const QString& tp, const QVariant& data) { states << tp + "|" + data.toString(); });
    conn.open();
    QTcpSocket* peer = nullptr;
    if (tls) {
        // The listener is a TlsServer exactly when tls is set, which is what makes the cast valid.
        peer = static_cast<TlsServer*>(listener.get())->waitForEncrypted();
    } else if (QTest::qWaitFor([&] { return listener->hasPendingConnections(); }, 5000)) {
        peer = listener->nextPendingConnection();
    }
    ASSERT_TRUE(peer) << states.join('\n').toStdString();
    // With a one-byte read buffer, the server-side socket stops taking data from the kernel. The
    // client's PONGs fill the kernel buffers and then pile up in the client's own backlog.
    peer->setReadBufferSize(1); // reads nothing more from the kernel
    // The welcome registers the client, and it then answers every PING.
    peer->write(":irc.test 001 me :Welcome\r\n");
    // Each PING is 6 + 400 + 2 = 408 bytes.
    const QByteArray ping = "PING :" + QByteArray(400, 'p') + "\r\n";
    // At most 100 MB of PINGs, sent as fast as the client reads them.
    qint64 written = 0;
    // Sending stops as soon as the client reports a disconnect, so the loop ends long before the
    // cap once the bound works.
    for (int round = 0; round < 25000 && states.filter("disconnected").isEmpty(); ++round) {
        for (int i = 0; i < 10; ++i)
            written += peer->write(ping);
        peer->flush();
        // Processing events lets the client read the PINGs and queue its answers on the same
        // thread.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !states.filter("disconnected").isEmpty(); }, 10000));
    EXPECT_EQ(states.filter("disconnected").first(), "disconnected|the server does not read");
    // Not before the bound: 1 MB of answers needs at least as many PINGs.
    EXPECT_GT(written, qint64(1) << 20);
}

// The parameter is named "tls" or "plain" in the test names.
INSTANTIATE_TEST_SUITE_P(HostileServerTest, BacklogTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "tls" : "plain"; });

TEST(TlsTest, SaslExternalPresentsTheClientCertificate) {
    Certificates certs;
    ASSERT_TRUE(certs.make()) << certs.error.toStdString();
    TlsServer server(certs.serverCert, certs.serverKey);
    ServerConfig cfg = configFor(server.serverPort());
    cfg.tls = true;
    cfg.tlsCa = certs.serverCert;
    cfg.tlsCert = certs.clientCert;
    cfg.tlsKey = certs.clientKey;
    IrcConnection conn(cfg, fastTiming());
    conn.open();
    LineSocket* peer = server.waitForClient();
    ASSERT_TRUE(peer);
    // USER is sent before the server has answered CAP LS, so CAP LS is answered below and SASL
    // happens after that.
    ASSERT_FALSE(peer->waitFor("^USER ").isNull());
    // The client sent its configured certificate during the handshake.
    EXPECT_EQ(server.lastSocket()->peerCertificate(), QSslCertificate::fromPath(certs.clientCert).value(0));
    peer->send(":irc.test CAP * LS :sasl=PLAIN,EXTERNAL");
    ASSERT_FALSE(peer->waitFor("^CAP REQ :sasl$").isNull());
    peer->send(":irc.test CAP me ACK :sasl");
    // With a client certificate configured, EXTERNAL is chosen over PLAIN.
    ASSERT_FALSE(peer->waitFor("^AUTHENTICATE EXTERNAL$").isNull());
    peer->send("AUTHENTICATE +");
    // EXTERNAL sends the empty response; the identity comes from the certificate.
    ASSERT_FALSE(peer->waitFor("^AUTHENTICATE \\+$").isNull());
    peer->send(":irc.test 903 me :SASL authentication successful");
    ASSERT_FALSE(peer->waitFor("^CAP END$").isNull());
    peer->send(":irc.test 001 me :Welcome");
    EXPECT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 5000));
}

// The TLS files are read again at each connect, through the same rule as
// at start: one another user could change by then (mode 0666 here) is not
// used, the connection is not made, and the reason says which and why.
TEST(TlsTest, TlsFilesOthersCouldChangeAreNotUsedAtConnect) {
    Certificates certs;
    ASSERT_TRUE(certs.make()) << certs.error.toStdString();
    TlsServer server(certs.serverCert, certs.serverKey);
    ServerConfig cfg = configFor(server.serverPort());
    cfg.tls = true;
    cfg.tlsCa = certs.serverCert;
    cfg.tlsCert = certs.clientCert;
    cfg.tlsKey = certs.clientKey;
    const struct {
        const char* key;
        QString path;
    } files[] = {{"tls_ca", certs.serverCert}, {"tls_cert", certs.clientCert}, {"tls_key", certs.clientKey}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.key);
        const QByteArray name = QFile::encodeName(f.path);
        // Only this case's file is made writable by others; the end of the loop resets it to 0600,
        // so each case has exactly one bad file.
        ASSERT_EQ(::chmod(name.constData(), 0666), 0);
        IrcConnection conn(cfg, fastTiming());
        QStringList said;
        QObject::connect(&conn, &IrcConnection::stateEvent,
                         [&](const QString& tp, const QVariant& data) { said << tp + " " + data.toString(); });
        conn.open();
        // The reason names the key, the path and the mode, and the path appears again in the chmod
        // advice.
        const QString reason = QStringLiteral("%1 %2 not used: the file %2 can be written by other users (mode 0666); "
                                              "fix: chmod go-w %2")
                                   .arg(f.key, f.path);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !said.filter(reason).isEmpty(); }, 5000))
            << said.join('\n').toStdString();
        // The extra 100 ms gives any connection attempt time to reach the server before the count
        // is checked.
        QTest::qWait(100);
        EXPECT_EQ(server.connections(), 0);
        conn.close();
        ASSERT_EQ(::chmod(name.constData(), 0600), 0);
    }
}

// A certificate pinned by its SHA-256 fingerprint is taken whatever its
// chain and name; any other is refused, both fingerprints in the reason.
TEST(TlsTest, APinnedFingerprintDecidesAlone) {
    Certificates certs;
    ASSERT_TRUE(certs.make()) << certs.error.toStdString();
    // A certificate for another name, made by the test too.
    QProcess openssl;
    const QString otherCert = certs.dir.filePath("other.pem"), otherKey = certs.dir.filePath("other.key");
    // openssl makes a self-signed certificate for elsewhere.example, valid for 2 days, which no
    // test setting trusts.
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=elsewhere.example",
                   "-addext", "subjectAltName=DNS:elsewhere.example", "-keyout", otherKey, "-out", otherCert});
    ASSERT_TRUE(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
    // The pins are raw SHA-256 digests of each certificate.
    const QByteArray serverPin =
        QSslCertificate::fromPath(certs.serverCert).value(0).digest(QCryptographicHash::Sha256);
    const QByteArray otherPin = QSslCertificate::fromPath(otherCert).value(0).digest(QCryptographicHash::Sha256);
    const QByteArray clientPin =
        QSslCertificate::fromPath(certs.clientCert).value(0).digest(QCryptographicHash::Sha256);
    const struct {
        const char* name;
        bool otherName; // the server shows the certificate for elsewhere.example
        bool verify;    // tls_verify
        bool trustCa;   // tls_ca holds the server's certificate: the chain verifies
        QList<QByteArray> pins;
        bool taken;
    } cases[] = {
        {"match_self_signed_untrusted", false, true, false, {serverPin}, true},
        {"match_whatever_the_name", true, true, false, {otherPin}, true},
        {"match_with_verify_off", false, false, false, {serverPin}, true},
        {"one_of_two_pins", false, true, false, {clientPin, serverPin}, true},
        {"mismatch_although_the_chain_verifies", false, true, true, {clientPin}, false},
        {"mismatch_with_verify_off", false, false, false, {clientPin}, false},
    };
    for (const auto& c : cases) {
        // When otherName is set, the server presents the elsewhere.example certificate and key.
        TlsServer server(c.otherName ? otherCert : certs.serverCert, c.otherName ? otherKey : certs.serverKey);
        ServerConfig cfg = configFor(server.serverPort());
        cfg.tls = true;
        cfg.tlsVerify = c.verify;
        // An empty tls_ca means no configured CA vouches for the server's certificate.
        cfg.tlsCa = c.trustCa ? certs.serverCert : QString();
        cfg.tlsFingerprints = c.pins;
        IrcConnection conn(cfg, fastTiming());
        QSignalSpy states(&conn, &IrcConnection::stateEvent);
        conn.open();
        // An accepted certificate is shown by the client reaching CAP LS on the encrypted socket.
        if (c.taken) {
            LineSocket* peer = server.waitForClient();
            ASSERT_TRUE(peer) << c.name;
            EXPECT_FALSE(peer->waitFor("^CAP LS 302$").isNull()) << c.name;
            conn.quitNow("bye");
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (const auto& e : states)
                    if (e.at(0).toString() == "disconnected")
                        return true;
                return false;
            },
            10000))
            << c.name;
        // Only the first disconnect reason is compared, the one from the refused handshake.
        QString reason;
        for (const auto& e : states)
            if (e.at(0).toString() == "disconnected" && reason.isEmpty())
                reason = e.at(1).toString();
        // In every refusing case the server shows its own certificate and the only pin is the
        // client's, so the reason names both fingerprints.
        EXPECT_EQ(reason, "certificate refused: its SHA-256 fingerprint is " + fingerprintText(serverPin) +
                              ", not the pinned " + fingerprintText(clientPin))
            << c.name;
        conn.close();
    }
}

TEST(TlsTest, StsMovesToTlsAndTheKeptPolicySkipsThePlainPort) {
    Certificates certs;
    ASSERT_TRUE(certs.make()) << certs.error.toStdString();
    TlsServer tls(certs.serverCert, certs.serverKey);
    ScriptedServer plain;
    QTemporaryDir state;
    // The policy file sits in a subdirectory that does not exist yet.
    const QString policyFile = state.filePath("tolvane/sts");
    ServerConfig cfg = configFor(plain.port());
    cfg.tlsCa = certs.serverCert;
    cfg.password = "server-secret";
    {
        StsPolicies policies(policyFile);
        IrcConnection conn(cfg, fastTiming(), nullptr, &policies);
        conn.open();
        LineSocket* first = plain.waitForClient();
        ASSERT_TRUE(first);
        ASSERT_FALSE(first->waitFor("^CAP LS 302$").isNull());
        // The policy points at the TLS server's port with a duration of 300.
        first->send(":irc.test CAP * LS :sts=port=" + QByteArray::number(tls.serverPort()) + ",duration=300");
        // On this policy over plain text, the client closes the connection and moves to TLS.
        EXPECT_TRUE(first->waitForClose(5000));
        // The policy came before any secret went out in plain text.
        EXPECT_EQ(first->lines(), QStringList{"CAP LS 302"});
        LineSocket* secure = tls.waitForClient();
        ASSERT_TRUE(secure) << "no TLS connection after the policy";
        ASSERT_FALSE(secure->waitFor("^CAP LS 302$").isNull());
        // Over TLS, registration goes on and the password is sent now.
        secure->send(":irc.test CAP * LS :sts=duration=300");
        EXPECT_FALSE(secure->waitFor("^PASS :server-secret$").isNull());
        secure->send(":irc.test 001 me :Welcome");
        ASSERT_TRUE(QTest::qWaitFor([&] { return conn.isRegistered(); }, 5000));
        conn.quitNow("bye");
    }
    QFile f(policyFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The kept line starts with the host and the TLS port.
    EXPECT_TRUE(f.readAll().startsWith("127.0.0.1 " + QByteArray::number(tls.serverPort()) + " "));

    // A later start reads the kept policy and never speaks plain text.
    StsPolicies again(policyFile);
    IrcConnection conn(cfg, fastTiming(), nullptr, &again);
    conn.open();
    LineSocket* kept = tls.waitForClient();
    ASSERT_TRUE(kept) << "the kept policy was not used";
    // The plain server still counts only its first connection.
    EXPECT_EQ(plain.accepted(), 1);

    // The way back: duration=0 over TLS drops the policy, and the next
    // start speaks plain text to the plain port again.
    ASSERT_FALSE(kept->waitFor("^CAP LS 302$").isNull());
    kept->send(":irc.test CAP * LS :sts=duration=0");
    // A fresh StsPolicies is read on each poll, so this checks what was written to the file, not
    // the live object.
    EXPECT_TRUE(QTest::qWaitFor([&] { return StsPolicies(policyFile).size() == 0; }, 5000));
    conn.quitNow("bye");
    StsPolicies dropped(policyFile);
    IrcConnection plainAgain(cfg, fastTiming(), nullptr, &dropped);
    plainAgain.open();
    EXPECT_TRUE(plain.waitForClient()) << "the dropped policy still applies";
    // The two TLS connections are the move after the policy and the start that used the kept
    // policy.
    EXPECT_EQ(tls.connections(), 2);
}

// A kept policy holds for its duration by the wall clock: a second before
// it runs out the connection goes to the TLS port, a second after it to
// the plain one.
TEST(TlsTest, AKeptStsPolicyEndsWithItsDuration) {
    Certificates certs;
    ASSERT_TRUE(certs.make()) << certs.error.toStdString();
    TlsServer tls(certs.serverCert, certs.serverKey);
    ScriptedServer plain;
    ServerConfig cfg = configFor(plain.port());
    cfg.tlsCa = certs.serverCert;
    // The policy's start time is taken from the real clock; each case's wall clock is measured
    // against it.
    const qint64 setAtS = QDateTime::currentSecsSinceEpoch();
    const struct {
        qint64 afterS;
        bool tls;
    } cases[] = {{299, true}, {301, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterS);
        // A default-constructed StsPolicies keeps the policy in memory only, without a file.
        StsPolicies policies; // in memory
        policies.set("127.0.0.1", tls.serverPort(), 300, setAtS);
        IrcConnection conn(cfg, fastTiming(), nullptr, &policies);
        // The wall clock is in milliseconds, while the policy times are in seconds.
        conn.setWallClock([&] { return (setAtS + c.afterS) * 1000; });
        conn.open();
        LineSocket* peer = c.tls ? tls.waitForClient() : plain.waitForClient();
        ASSERT_TRUE(peer);
        EXPECT_FALSE(peer->waitFor("^CAP LS 302$").isNull());
        conn.quitNow("bye");
    }
    // Each case made exactly one connection, to the server it expected.
    EXPECT_EQ(tls.connections(), 1);
    EXPECT_EQ(plain.accepted(), 1);
}

class OperationsTest : public testing::Test {
protected:
    // The two configurations are numbered 1 and 2 in the order given. No test here connects to
    // ports 1 and 2.
    KavoriIrc client{QList<ServerConfig>{configFor(1), [] {
                                             ServerConfig c = configFor(2);
                                             c.name = "second";
                                             c.nick = "other";
                                             return c;
                                         }()}};
    // invoke may write results into its arguments, so the possibly changed list is copied out for
    // the test to read.
    InvokeResult call(int op, QVariantList args, QVariantList* out = nullptr) {
        InvokeResult r = client.invoke(op, args);
        if (out)
            *out = args;
        return r;
    }
};

TEST_F(OperationsTest, ErrorsForUnknownOperationsAndWrongArguments) {
    // Both the unused id and 43 are unknown operations; an unknown operation is reported before
    // the arguments are checked.
    EXPECT_STREQ(call(host::op::Unused, {}).error, host::errors::UnknownOperation);
    EXPECT_STREQ(call(43, {}).error, host::errors::UnknownOperation);
    EXPECT_STREQ(call(host::op::FindServer, {}).error, host::errors::BadArguments);
    // A number where message text is expected is rejected as bad arguments.
    EXPECT_STREQ(call(host::op::PrivMessage, {1, "#a", 5}).error, host::errors::BadArguments);
    EXPECT_STREQ(client.put(7, true).error, host::errors::UnknownOperation);
    EXPECT_STREQ(client.put(1, 1).error, host::errors::BadArguments);
}

TEST_F(OperationsTest, SettingsLookupListsAndVariables) {
    using namespace host;
    // Servers are found by name and numbered from 1; an unknown name gives 0.
    EXPECT_EQ(call(op::FindServer, {"second"}).value.toInt(), 2);
    EXPECT_EQ(call(op::FindServer, {"nope"}).value.toInt(), 0);
    EXPECT_EQ(call(op::ServerCount, {}).value.toInt(), 2);
    QVariantList out;
    // The name is written into the second argument; the return value is -1 here.
    EXPECT_EQ(call(op::ServerName, {2, QString()}, &out).value.toInt(), -1);
    EXPECT_EQ(out[1].toString(), "second");
    // A number beyond the last server gives 0.
    EXPECT_EQ(call(op::ServerName, {3, QString()}).value.toInt(), 0);
    // The names come back space-separated in the first argument and their count in the second.
    EXPECT_EQ(call(op::ServerList, {QString(), 0}, &out).value.toInt(), 1);
    EXPECT_EQ(out[0].toString(), "net second");
    EXPECT_EQ(out[1].toInt(), 2);
    EXPECT_EQ(call(op::ChannelList, {1, QString(), 0}, &out).value.toInt(), 1);
    // A server without a connection lists only its console window.
    EXPECT_EQ(out[1].toString(), "*Console*");
    // $initnick reads the configured nick of server 2.
    EXPECT_EQ(call(op::GetVariable, {2, "$initnick", QString()}, &out).value.toInt(), 1);
    EXPECT_EQ(out[2].toString(), "other");
    // Any name can be set as a variable and read back.
    EXPECT_EQ(call(op::SetVariable, {1, "colour", "blue"}).value.toInt(), 1);
    EXPECT_EQ(call(op::GetVariable, {1, "colour", QString()}, &out).value.toInt(), 1);
    EXPECT_EQ(out[2].toString(), "blue");
    // Reading a variable that was never set returns 0.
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
    // The same name changes the existing setting, and its number stays 3.
    EXPECT_EQ(call(op::ServerData, {"third", "irc2.example", 6667, "n4", "", "", "", QVariant::fromValue<short>(0)})
                  .value.toInt(),
              3);
    EXPECT_EQ(client.connectionAt(3)->config().host, "irc2.example");
    // A name containing a space and a port of 0 are both rejected with 0.
    EXPECT_EQ(call(op::ServerData, {"bad name", "h", 1, "n", "", "", "", QVariant::fromValue<short>(0)}).value.toInt(),
              0);
    EXPECT_EQ(call(op::ServerData, {"x", "h", 0, "n", "", "", "", QVariant::fromValue<short>(0)}).value.toInt(), 0);
    // The settings file's rules: no 1 MB host, no nick a server refuses, no
    // realname that cannot fit a line.
    const short plain = 0;
    EXPECT_EQ(call(op::ServerData, {"x", QString(1 << 20, 'h'), 6667, "n", "", "", "", plain}).value.toInt(), 0);
    EXPECT_EQ(call(op::ServerData, {"x", "h", 6667, QString(600, 'n'), "", "", "", plain}).value.toInt(), 0);
    EXPECT_EQ(call(op::ServerData, {"x", "h", 6667, "1nick", "", "", "", plain}).value.toInt(), 0);
    EXPECT_EQ(call(op::ServerData, {"x", "h", 6667, "n", "", QString(600, 'r'), "", plain}).value.toInt(), 0);
    // The rejected calls added nothing; only "third" was added.
    EXPECT_EQ(call(op::ServerCount, {}).value.toInt(), 3);
}

TEST_F(OperationsTest, WithoutAConnectionNothingIsSentAndWindowsAreFlags) {
    using namespace host;
    // With no connection open, these operations send nothing and return 0.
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

    // IsWindowShown returns -1 for a shown window and 0 for a hidden one.
    EXPECT_EQ(call(op::IsWindowShown, {0}).value.toInt(), 0);
    call(op::ShowClient, {});
    EXPECT_EQ(call(op::IsWindowShown, {0}).value.toInt(), -1);
    // Showing server 2's window leaves server 1's hidden.
    call(op::ShowServerWindow, {2});
    EXPECT_EQ(call(op::IsWindowShown, {2}).value.toInt(), -1);
    EXPECT_EQ(call(op::IsWindowShown, {1}).value.toInt(), 0);
    call(op::HideServerWindow, {2});
    EXPECT_EQ(call(op::IsWindowShown, {2}).value.toInt(), 0);

    // ExecScript accepts only "/nicon" and "/active"; any other script returns 0.
    EXPECT_EQ(call(op::ExecScript, {1, "/nicon", QString()}).value.toInt(), 1);
    EXPECT_EQ(call(op::ExecScript, {1, "/active", QString()}).value.toInt(), 1);
    EXPECT_EQ(call(op::ExecScript, {1, "/other", QString()}).value.toInt(), 0);
    // Registering scripts and checking service names return 0.
    EXPECT_EQ(call(op::RegScript, {1, "x", "svc", 0}).value.toInt(), 0);
    EXPECT_EQ(call(op::RegScriptInParts, {1, 1, 1, "x", "svc", 0}).value.toInt(), 0);
    EXPECT_EQ(call(op::CheckServiceName, {1, "svc"}).value.toInt(), 0);
}

TEST(OperationsLiveTest, SwitchesGateEventsAndOwnLinesComeBackWithoutNick) {
    ScriptedServer server;
    KavoriIrc client({configFor(server.port())}, fastTiming());
    QSignalSpy messages(&client, &KavoriIrc::messageEvent);
    QSignalSpy states(&client, &KavoriIrc::kavoriEvent);
    // invoke takes its arguments as a list; server 1 is connected.
    QVariantList a{1};
    client.invoke(host::op::Connect, a);
    LineSocket* peer = server.waitForClient();
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->waitFor("^USER ").isNull());
    // Before its switch is turned on, no kavoriEvent is emitted, even while connecting.
    EXPECT_TRUE(states.isEmpty()); // switch 6 is off
    client.put(host::op::MessageEventSwitch, true);
    client.put(host::op::KavoriEventSwitch, true);
    peer->send(":irc.test 001 me :Welcome");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !states.isEmpty(); }, 3000));
    // The second argument of the last event is the state "registered".
    EXPECT_EQ(states.last().at(1).toString(), "registered");

    QVariantList m{1, "#a", "hello"};
    EXPECT_EQ(client.invoke(host::op::PrivMessage, m).value.toInt(), 1);
    ASSERT_FALSE(peer->waitFor("^PRIVMSG #a :hello$").isNull());
    // The client's own message comes back once as a message event.
    ASSERT_EQ(messages.size(), 1);
    // Argument 2, the nick, is empty for the user's own line; argument 5 is the text.
    EXPECT_EQ(messages[0].at(2).toString(), QString());
    EXPECT_EQ(messages[0].at(5).toString(), "hello");

    // Through Notice, a slash command is sent as the command itself, here MODE, not as a NOTICE.
    QVariantList op{1, "#a", "/MODE #a +o bob"};
    EXPECT_EQ(client.invoke(host::op::Notice, op).value.toInt(), 1);
    EXPECT_FALSE(peer->waitFor("^MODE #a \\+o bob$").isNull());
    // A doubled slash sends the text with one slash as an ordinary message.
    QVariantList slash{1, "#a", "//help"};
    EXPECT_EQ(client.invoke(host::op::PrivMessage, slash).value.toInt(), 1);
    EXPECT_FALSE(peer->waitFor("^PRIVMSG #a :/help$").isNull());
    QVariantList unknown{1, "#a", "/FROB"};
    // An unknown command returns 0.
    EXPECT_EQ(client.invoke(host::op::PrivMessage, unknown).value.toInt(), 0);

    // With the switch off, neither bob's line nor our own produces a message event.
    client.put(host::op::MessageEventSwitch, false);
    peer->send(":bob!b@h PRIVMSG #a :unseen");
    QVariantList m2{1, "#a", "also unseen"};
    client.invoke(host::op::PrivMessage, m2);
    ASSERT_FALSE(peer->waitFor("^PRIVMSG #a :also unseen$").isNull());
    // The two events are "hello" and "/help" from before the switch was turned off.
    EXPECT_EQ(messages.size(), 2); // hello, /help: nothing while the switch is off
}

} // namespace
