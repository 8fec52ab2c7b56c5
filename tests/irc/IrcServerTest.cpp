// kavori-irc as users run it, on a private bus against a real ngircd with a
// configuration of the test's own, beside raw clients: registration, every
// event kind from real traffic, own lines, 21/22 with command lines, flood
// control, a long split message, ISO-2022-JP, TLS, nick in use, what may
// never reach the server, a server restart, and the QUIT at the end.
// The cases run in order on one running program.

#include "EventLog.h"
#include "LineSocket.h"
#include "Ngircd.h"
#include "Operations.h"
#include "PrivateBus.h"
#include "SimProcess.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusReply>
#include <QStringDecoder>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>

using irctest::EventLog;
using irctest::LineSocket;
using irctest::Ngircd;
using tolvane::test::SimProcess;
namespace op = host::op;

namespace {

QVariant i32(int v) { return QVariant::fromValue(v); }

// One program, one ngircd and one raw client serve every case: SetUpTestSuite builds them once,
// and the cases run in the order written, each relying on what earlier ones left behind. For
// example, alice is renamed alice2 and is still on #main.
class LiveTest : public testing::Test {
protected:
    // Members are destroyed in reverse order when the suite ends: the alice socket and the bus
    // interface first, then the kavori process, then ngircd, and last the temporary directory that
    // holds the certificate and the ini file.
    struct Shared {
        QTemporaryDir dir;
        Ngircd server;
        SimProcess kavori;
        std::unique_ptr<EventLog> events;
        std::unique_ptr<QDBusInterface> app;
        std::unique_ptr<LineSocket> alice;
        QString cert;
    };
    // It is null outside the suite; every case dereferences it, so each case relies on
    // SetUpTestSuite having run.
    static inline Shared* s = nullptr;

    static void SetUpTestSuite() {
        s = new Shared;
        QString key, error;
        // The one certificate is ngircd's TLS certificate and, for the tls setting only, the
        // trusted CA, which is what tells tls and untrusted apart below.
        ASSERT_TRUE(irctest::makeCertificate(s->dir.path(), s->cert, key, error)) << error.toStdString();
        ASSERT_TRUE(s->server.start(s->cert, key)) << s->server.error().toStdString();
        const QByteArray port = QByteArray::number(s->server.port());
        const QByteArray tlsPort = QByteArray::number(s->server.tlsPort());
        const QString config = s->dir.filePath("kavori-irc.ini");
        // The six sections become servers 1 to 6 of the operations, in this order: net, jis, tls,
        // untrusted, noverify, dup. net, jis and dup use the plain port; tls, untrusted and
        // noverify use the TLS port. Only jis and tls lack autoconnect = false. dup asks for a
        // nick that NickInUseTakesAnAlternative takes first.
        ASSERT_TRUE(irctest::writeFile(config, "[net]\nhost = 127.0.0.1\nport = " + port +
                                                   "\nnick = kav\nchannels = #main\nautoconnect = false\n"
                                                   "[jis]\nhost = 127.0.0.1\nport = " +
                                                   port +
                                                   "\nnick = kavjis\ncharset = ISO-2022-JP\n"
                                                   "channels = #jp\n"
                                                   "[tls]\nhost = 127.0.0.1\nport = " +
                                                   tlsPort + "\ntls = true\ntls_ca = " + s->cert.toUtf8() +
                                                   "\nnick = kavtls\nchannels = #sec\n"
                                                   "[untrusted]\nhost = 127.0.0.1\nport = " +
                                                   tlsPort +
                                                   "\ntls = true\nnick = kavbad\n"
                                                   "autoconnect = false\n"
                                                   "[noverify]\nhost = 127.0.0.1\nport = " +
                                                   tlsPort +
                                                   "\ntls = true\ntls_verify = false\n"
                                                   "nick = kavnv\nautoconnect = false\n"
                                                   "[dup]\nhost = 127.0.0.1\nport = " +
                                                   port + "\nnick = taken\nautoconnect = false\n"));
        // The log gathers the events the program raises on the bus as lines such as
        // Type|setting|..., which the cases match against regular expressions.
        s->events = std::make_unique<EventLog>();
        // --flood 3,300 is what FloodControlPacesABurst measures: a burst of three lines, then one
        // line per 300 ms.
        ASSERT_TRUE(s->kavori.start("kavori-irc", {"--config", config, "--flood", "3,300", "--reconnect", "300,1000"}))
            << s->kavori.error().toStdString();
        s->app = std::make_unique<QDBusInterface>(host::bus::Service, host::bus::Path, host::bus::Interface);
        // This puts true into every switch id from MessageEventSwitch through KavoriEventSwitch,
        // so the ids between them must be consecutive; the replies are not checked.
        for (int sw = op::MessageEventSwitch; sw <= op::KavoriEventSwitch; ++sw)
            s->app->call("Put", sw, QVariant::fromValue(QDBusVariant(true)));
        // The first setting connects once the events are on; the others did at start.
        ASSERT_EQ(invoke(op::Connect, {1}), 1);
        // Waits up to 10 s for the event that lists #main with kav as operator, which shows that
        // net registered and joined; on a timeout the whole log is printed.
        ASSERT_FALSE(s->events->waitFor("^IRC\\|net\\|9\\|#main @kav$", 10000).isNull()) << dump();
        // alice connects on the plain port and serves every case up to the server restart.
        s->alice = irctest::rawClient(s->server.port(), "alice");
        ASSERT_TRUE(s->alice);
    }

    static void TearDownTestSuite() {
        delete s;
        s = nullptr;
    }

    // Joins every logged event into one text for failure messages.
    static std::string dump() { return s->events->lines().join("\n").toStdString(); }

    // Runs an operation; the result and the arguments as they came back.
    static int invoke(int dispId, const QVariantList& args, QVariantList* out = nullptr) {
        // Blocks until the reply comes; the operation's arguments travel as one variant list.
        const QDBusMessage reply = s->app->callWithArgumentList(QDBus::Block, "Invoke", {dispId, QVariant(args)});
        // -999 stands for an error reply, or a reply without exactly a result and an argument
        // list, so no EXPECT against 0 or 1 can pass on it.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return -999;
        // On a malformed reply, out is left untouched.
        if (out)
            *out = qdbus_cast<QVariantList>(reply.arguments().at(1).value<QDBusArgument>());
        // The result comes back as a D-Bus variant wrapped around an int.
        return reply.arguments().at(0).value<QDBusVariant>().variant().toInt();
    }
    // Returns the matching line, or a null string once ms milliseconds have passed; the cases test
    // that with isNull.
    static QString waitEvent(const QString& pattern, int ms = 5000) { return s->events->waitFor(pattern, ms); }
};

TEST_F(LiveTest, RegistersJoinsAndKnowsItsNick) {
    // Nothing has cleared the log yet, so these are the events raised during SetUpTestSuite.
    EXPECT_TRUE(s->events->has("^Kavori\\|net\\|connecting\\|127\\.0\\.0\\.1:")) << dump();
    EXPECT_TRUE(s->events->has("^Kavori\\|net\\|registered\\|kav$"));
    EXPECT_TRUE(s->events->has("^Numeric\\|net\\|1\\|Welcome"));
    EXPECT_TRUE(s->events->has("^IRC\\|net\\|5\\|kav ~kav@\\S+ #main$"));
    EXPECT_EQ(invoke(op::FindServer, {"net"}), 1);
    QVariantList out;
    // GetVariable takes a setting, a name and a value slot; the value comes back in the third
    // place of out.
    EXPECT_EQ(invoke(op::GetVariable, {1, "$initnick", QString()}, &out), 1);
    EXPECT_EQ(out.value(2).toString(), "kav");
    EXPECT_EQ(invoke(op::ChannelList, {1, QString(), i32(0)}, &out), 1);
    EXPECT_EQ(out.value(1).toString(), "*Console* #main");
    EXPECT_EQ(invoke(op::ServerList, {QString(), i32(0)}, &out), 1);
    // Servers are listed in the order of the ini sections.
    EXPECT_EQ(out.value(0).toString(), "net jis tls untrusted noverify dup");
}

TEST_F(LiveTest, EventsFromRealTraffic) {
    LineSocket& a = *s->alice;
    a.send("JOIN #main");
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|5\\|alice ~alice@127\\.0\\.0\\.1 #main$").isNull()) << dump();
    a.send("PRIVMSG #main :hello all");
    a.send("PRIVMSG kav :psst");
    a.send("NOTICE #main :a notice");
    a.send("PRIVMSG #main :\x01"
           "ACTION waves\x01");
    a.send("PRIVMSG kav :\x01VERSION\x01");
    // The type field counts 0 for a channel line, 1 for a private line and 2 for a channel notice;
    // a private line carries the sender's nick where a channel would be.
    EXPECT_FALSE(waitEvent("^Message\\|net\\|#main\\|alice\\|~alice@127\\.0\\.0\\.1\\|0\\|hello all$").isNull())
        << dump();
    EXPECT_FALSE(waitEvent("^Message\\|net\\|alice\\|alice\\|~alice@127\\.0\\.0\\.1\\|1\\|psst$").isNull());
    EXPECT_FALSE(waitEvent("^Message\\|net\\|#main\\|alice\\|\\S+\\|2\\|a notice$").isNull());
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|22\\|alice ~alice@127\\.0\\.0\\.1 #main waves$").isNull());
    EXPECT_FALSE(waitEvent("^CTCP\\|net\\|alice\\|alice\\|\\S+\\|1\\|VERSION$").isNull());
    // The CTCP VERSION is answered with a NOTICE that alice sees on her raw socket.
    EXPECT_FALSE(a.waitFor("^:kav!\\S+ NOTICE alice :\x01VERSION kavori-irc").isNull());

    // Command lines through 21 and 22, seen by alice and raised back.
    EXPECT_EQ(invoke(op::Notice, {1, "#main", "/MODE #main +o alice"}), 1);
    EXPECT_FALSE(a.waitFor("^:kav!\\S+ MODE #main \\+o alice$").isNull());
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|12\\|kav #main \\+o alice$").isNull()) << dump();
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "/TOPIC a new topic"}), 1);
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|8\\|kav ~kav@\\S+ #main a new topic$").isNull()) << dump();
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "/ME looks around"}), 1);
    EXPECT_FALSE(a.waitFor("^:kav!\\S+ PRIVMSG #main :\x01"
                           "ACTION looks around\x01$")
                     .isNull());
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "/MSG alice private word"}), 1);
    EXPECT_FALSE(a.waitFor("^:kav!\\S+ PRIVMSG alice :private word$").isNull());
    // An own /MSG is raised with empty nick and address fields.
    EXPECT_FALSE(waitEvent("^Message\\|net\\|alice\\|\\|\\|1\\|private word$").isNull()) << dump();

    QVariantList out;
    EXPECT_EQ(invoke(op::ChannelUsers, {1, "#main", QString(), i32(0)}, &out), 1);
    // alice shows as @ because of the +o given above; the member count follows the names.
    EXPECT_EQ(out.value(2).toString(), "@alice @kav");
    EXPECT_EQ(out.value(3).toInt(), 2);

    // From here on the server knows alice as alice2, while the cases still reach her through
    // s->alice.
    a.send("NICK alice2");
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|4\\|alice alice2$").isNull());
    // /QUOTE sends the rest as a raw line; the WHOIS reply is raised as kind 25 and also as the
    // numeric 318 that ends it.
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "/QUOTE WHOIS alice2"}), 1);
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|25\\|alice2 ~alice@127\\.0\\.0\\.1 alice$").isNull()) << dump();
    EXPECT_FALSE(waitEvent("^Numeric\\|net\\|318\\|alice2 ").isNull());
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "/QUOTE WHO #main"}), 1);
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|27\\|#main alice2 ~alice@127\\.0\\.0\\.1 irc\\.test H@ alice$").isNull())
        << dump();
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "/QUOTE ISON alice2 nobody"}), 1);
    // Of the two nicks asked about, only alice2 is online, so the event lists her alone.
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|24\\|alice2$").isNull()) << dump();

    a.send("JOIN #other");
    a.send("INVITE kav #other");
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|18\\|alice2 ~alice@127\\.0\\.0\\.1 #other$").isNull()) << dump();
    // kav can kick because it has been @ on #main since setup.
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "/KICK alice2 behave"}), 1);
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|14\\|kav #main alice2 behave$").isNull()) << dump();
    // alice2 rejoins, parts and rejoins, so she ends up on #main, where the later cases expect
    // her.
    a.send("JOIN #main");
    a.send("PART #main :see you");
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|10\\|alice2 ~alice@127\\.0\\.0\\.1 #main see you$").isNull()) << dump();
    a.send("JOIN #main");
    EXPECT_FALSE(waitEvent("^IRC\\|net\\|5\\|alice2 .* #main$").isNull());
}

TEST_F(LiveTest, OwnLinesComeBackWithoutNickAndReachOthers) {
    // Cleared so that the own-line events below cannot match one from an earlier case.
    s->events->clear();
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "from the wall"}), 1);
    EXPECT_FALSE(waitEvent("^Message\\|net\\|#main\\|\\|\\|0\\|from the wall$").isNull()) << dump();
    EXPECT_FALSE(s->alice->waitFor("^:kav!~kav@\\S+ PRIVMSG #main :from the wall$").isNull());
    EXPECT_EQ(invoke(op::Notice, {1, "#main", "noticed"}), 1);
    EXPECT_FALSE(s->alice->waitFor("^:kav!\\S+ NOTICE #main :noticed$").isNull());
    EXPECT_FALSE(waitEvent("^Message\\|net\\|#main\\|\\|\\|2\\|noticed$").isNull());
    // An unknown slash command is refused with 0.
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "/FROB x"}), 0);
    EXPECT_EQ(invoke(op::PrivMessage, {2, "#nowhere", ""}), 0);
}

TEST_F(LiveTest, NoTextSmugglesASecondCommand) {
    LineSocket& a = *s->alice;
    // The index of alice's next line, so only the lines after it are counted.
    const qsizetype before = a.count();
    // Each of these three texts holds a line break that would end the IRC line and start a second
    // command; each is refused with 0.
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "hi\r\nQUIT :smuggled"}), 0);
    EXPECT_EQ(invoke(op::Notice, {1, "#main", "/MODE #main +o alice2\nPART #main"}), 0);
    EXPECT_EQ(invoke(op::Join, {1, "#x\r\nQUIT"}), 0);
    // (A NUL cannot even cross the bus, which ends a text there; the
    // connection's own refusal of NUL is covered without the bus.)
    EXPECT_EQ(invoke(op::PrivMessage, {1, "#main", "still here"}), 1);
    EXPECT_FALSE(a.waitFor("PRIVMSG #main :still here$", 5000, before).isNull());
    const QStringList seen = a.lines().mid(before);
    // Exactly one line after before: the valid message, and nothing of the refused texts.
    ASSERT_EQ(seen.size(), 1) << seen.join("\n").toStdString();
}

TEST_F(LiveTest, FloodControlPacesABurst) {
    LineSocket& a = *s->alice;
    const qsizetype before = a.count();
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(invoke(op::PrivMessage, {1, "#main", QString("line %1").arg(i)}), 1);
    ASSERT_FALSE(a.waitFor("PRIVMSG #main :line 6$", 10000, before).isNull());
    const QList<qint64> at = a.arrivalMs().mid(before);
    const QStringList lines = a.lines().mid(before);
    ASSERT_EQ(lines.size(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(lines[i].endsWith(QString("line %1").arg(i))) << lines[i].toStdString(); // order kept
    // A burst of 3 at most, then one line per 300 ms: the last four wait
    // 1.2 s at least, whatever was left of the burst.
    EXPECT_GE(at[6] - at[0], 1100);
}

TEST_F(LiveTest, ALongMessageArrivesWholeInPieces) {
    LineSocket& a = *s->alice;
    QString text;
    // A "word " adds 5 bytes and the three kanji add 9, so each cycle of five adds 41 bytes. After
    // 48 cycles the text has 1968 bytes; "word " and three more kanji groups bring it to exactly
    // 2000 bytes and 830 characters.
    for (int i = 0; text.toUtf8().size() < 2000; ++i)
        text += (i % 5 == 0) ? QStringLiteral("word ") : QStringLiteral("日本語");
    const qsizetype before = a.count();
    ASSERT_EQ(invoke(op::PrivMessage, {1, "#main", text}), 1);
    QString joined;
    const QRegularExpression piece("^:kav!\\S+ PRIVMSG #main :(.*)$");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The pattern "$^" never matches, so this just lets alice's socket read for 50 ms; the
            // pieces are then joined again from scratch.
            a.waitFor("$^", 50);
            joined.clear();
            for (const QString& l : a.lines().mid(before))
                joined += piece.match(l).captured(1);
            // Sizes are compared in characters, so the wait ends once as much has arrived as was
            // sent. EXPECT_EQ then shows that no character was split, lost or added where the text
            // was cut.
            return joined.size() >= text.size();
        },
        20000))
        << joined.size() << " of " << text.size() << "\n"
        << a.lines().mid(before).join("\n").toStdString();
    EXPECT_EQ(joined, text);
    for (const QString& l : a.lines().mid(before))
        EXPECT_LE(l.toUtf8().size() + 2, 512);
}

TEST_F(LiveTest, Iso2022JpBothWays) {
    // bob joins on the plain port, where jis is connected with the ISO-2022-JP charset.
    auto bob = irctest::rawClient(s->server.port(), "bob");
    ASSERT_TRUE(bob);
    bob->send("JOIN #jp");
    ASSERT_FALSE(waitEvent("^IRC\\|jis\\|5\\|bob \\S+ #jp$", 5000).isNull()) << dump();
    const QString text = QStringLiteral("こんにちは、世界");
    ASSERT_EQ(invoke(op::PrivMessage, {2, "#jp", text}), 1);
    ASSERT_FALSE(bob->waitFor("PRIVMSG #jp :").isNull());
    const QByteArray raw = bob->rawLine(QRegularExpression("PRIVMSG #jp :"));
    // The raw bytes must end with ESC ( B, the return to ASCII that ISO-2022-JP needs at the end
    // of a line.
    EXPECT_TRUE(raw.endsWith("\x1b(B")) << raw.toHex().toStdString();
    QStringDecoder jis("ISO-2022-JP");
    EXPECT_TRUE(QString(jis.decode(raw)).endsWith(":" + text));

    QStringEncoder enc("ISO-2022-JP");
    QByteArray line = "PRIVMSG #jp :" + QByteArray(enc.encode(QStringLiteral("日本語で返事")));
    // The encoder's output may end still in the JIS state, so the switch back to ASCII is added
    // when it is missing.
    if (!line.endsWith("\x1b(B"))
        line += "\x1b(B";
    bob->send(line);
    EXPECT_FALSE(waitEvent("^Message\\|jis\\|#jp\\|bob\\|\\S+\\|0\\|日本語で返事$").isNull()) << dump();
}

TEST_F(LiveTest, TlsVerifiesTheCertificate) {
    // carol uses the plain port; #sec is shared with kavtls on the TLS port of the same ngircd.
    auto carol = irctest::rawClient(s->server.port(), "carol");
    ASSERT_TRUE(carol);
    carol->send("JOIN #sec");
    ASSERT_FALSE(waitEvent("^IRC\\|tls\\|5\\|carol \\S+ #sec$", 10000).isNull()) << dump();
    ASSERT_EQ(invoke(op::PrivMessage, {3, "#sec", "over tls"}), 1);
    EXPECT_FALSE(carol->waitFor("^:kavtls!\\S+ PRIVMSG #sec :over tls$").isNull());
    // Without the test's certificate among the trusted ones: refused.
    EXPECT_EQ(invoke(op::Connect, {4}), 1);
    EXPECT_FALSE(waitEvent("^Kavori\\|untrusted\\|disconnected\\|certificate refused", 10000).isNull()) << dump();
    EXPECT_FALSE(s->events->has("^Kavori\\|untrusted\\|registered"));
    EXPECT_EQ(invoke(op::Disconnect, {4}), 1); // stops the retries
    // With the check switched off by the user, the same server is accepted.
    EXPECT_EQ(invoke(op::Connect, {5}), 1);
    EXPECT_FALSE(waitEvent("^Kavori\\|noverify\\|registered\\|kavnv$", 10000).isNull()) << dump();
    EXPECT_EQ(invoke(op::Disconnect, {5}), 1);
}

TEST_F(LiveTest, NickInUseTakesAnAlternative) {
    // taken holds the nick that dup asks for, so dup's registration meets a 433 and moves on to
    // taken_.
    auto taken = irctest::rawClient(s->server.port(), "taken");
    ASSERT_TRUE(taken);
    EXPECT_EQ(invoke(op::Connect, {6}), 1);
    ASSERT_FALSE(waitEvent("^Kavori\\|dup\\|registered\\|taken_$", 10000).isNull()) << dump();
    EXPECT_TRUE(s->events->has("^Numeric\\|dup\\|433\\|taken "));
    QVariantList out;
    invoke(op::GetVariable, {6, "$initnick", QString()}, &out);
    // $initnick reports the nick in use, not the one configured.
    EXPECT_EQ(out.value(2).toString(), "taken_");
    // Operation 23 on a live connection.
    EXPECT_EQ(invoke(op::Nick, {6, "freed"}), 1);
    EXPECT_FALSE(waitEvent("^IRC\\|dup\\|4\\|taken_ freed$").isNull());
    EXPECT_EQ(invoke(op::Away, {6, "gone"}), 1);
    // Away and Back are confirmed by the numerics the server answers with, 306 and 305.
    EXPECT_FALSE(waitEvent("^Numeric\\|dup\\|306\\|").isNull());
    EXPECT_EQ(invoke(op::Back, {6}), 1);
    EXPECT_FALSE(waitEvent("^Numeric\\|dup\\|305\\|").isNull());
    EXPECT_EQ(invoke(op::Join, {6, "#joined"}), 1);
    EXPECT_FALSE(waitEvent("^IRC\\|dup\\|5\\|freed \\S+ #joined$").isNull());
    EXPECT_EQ(invoke(op::Part, {6, "#joined"}), 1);
    // A PART may come back with or without a reason.
    EXPECT_FALSE(waitEvent("^IRC\\|dup\\|10\\|freed \\S+ #joined( .*)?$").isNull());
    EXPECT_EQ(invoke(op::Disconnect, {6}), 1);
    EXPECT_FALSE(waitEvent("^Kavori\\|dup\\|disconnected").isNull());
}

TEST_F(LiveTest, ReconnectsAfterTheServerRestarts) {
    // alice is closed before the restart; no later case uses her.
    s->alice.reset();
    // Cleared so that the disconnected and registered events matched below belong to this restart
    // and not to SetUpTestSuite.
    s->events->clear();
    ASSERT_TRUE(s->server.restart()) << s->server.error().toStdString();
    EXPECT_FALSE(waitEvent("^Kavori\\|net\\|disconnected").isNull()) << dump();
    EXPECT_FALSE(waitEvent("^Kavori\\|net\\|reconnecting\\|\\d+$").isNull());
    // 15 s leaves room for the delay before the next attempt and for the registration itself.
    ASSERT_FALSE(waitEvent("^Kavori\\|net\\|registered\\|kav$", 15000).isNull()) << dump();
    // The channels come back with the connection.
    ASSERT_FALSE(waitEvent("^IRC\\|net\\|5\\|kav \\S+ #main$", 10000).isNull()) << dump();
    QVariantList out;
    invoke(op::ChannelList, {1, QString(), i32(0)}, &out);
    // The channel list is the same as it was before the restart.
    EXPECT_EQ(out.value(1).toString(), "*Console* #main");
}

TEST_F(LiveTest, SigtermSaysQuitToEveryServer) {
    // dave shares #main with kav and #jp with kavjis, so he can see both of their QUIT lines.
    auto dave = irctest::rawClient(s->server.port(), "dave");
    ASSERT_TRUE(dave);
    dave->send("JOIN #main");
    dave->send("JOIN #jp");
    // The end of NAMES for #jp shows that both of dave's JOINs went through before the signal.
    ASSERT_FALSE(dave->waitFor("^:\\S+ 366 dave #jp ").isNull());
    // The log was cleared at the restart, so this is kavjis back on #jp after reconnecting;
    // without it, dave would not see the QUIT from kavjis.
    ASSERT_FALSE(waitEvent("^IRC\\|jis\\|5\\|kavjis \\S+ #jp$", 10000).isNull()) << dump();
    ::kill(s->kavori.process().processId(), SIGTERM);
    // The program must exit by itself within 5 s, normally and with code 0.
    ASSERT_TRUE(s->kavori.process().waitForFinished(5000));
    EXPECT_EQ(s->kavori.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(s->kavori.process().exitCode(), 0);
    // The QUIT reason may come quoted or bare.
    EXPECT_FALSE(dave->waitFor("^:kav!\\S+ QUIT :\"?kavori-irc\"?$").isNull())
        << dave->lines().join("\n").toStdString();
    EXPECT_FALSE(dave->waitFor("^:kavjis!\\S+ QUIT :\"?kavori-irc\"?$").isNull());
}

} // namespace
