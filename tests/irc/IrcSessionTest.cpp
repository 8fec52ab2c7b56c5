// The IRC session without a socket: lines from a server in, lines to send
// and events out, by tables of what real and hostile servers send.

#include "EventKinds.h"
#include "IrcSession.h"
#include "KavoriIrc.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <gtest/gtest.h>

#include "CaseName.h"
#include "QtPrinters.h"

using namespace irc;

namespace {

using tolvane::test::PrintTo;

constexpr qint64 kWall = 1'800'000'000'000; // the wall clock at connect, ms

ServerConfig baseConfig() {
    ServerConfig c;
    c.name = "net";
    c.host = "irc.test";
    c.nick = "me";
    c.user = "me";
    c.realname = "Real";
    c.channels = {"#a"};
    return c;
}

// Drives one session: time moves only when a test says so.
struct Driver {
    IrcSession s;
    qint64 now = 1000;
    QStringList sent;   // every line written, urgent and queued, in order
    QStringList events; // compact: "State|tp|data", "Msg|ch|nick|addr|type|text", "Irc|kind|words", "Num|n|text"
    Retry retry = Retry::Backoff;
    QString closed; // the disconnected reason, once the session asked to close

    Codec codec;
    QList<QByteArray> wire; // the bytes of sent

    explicit Driver(const ServerConfig& c = baseConfig(), Timing t = Timing(), bool tls = false)
        : s(c, t, 7), codec(c.charset) {
        s.setNonceSource([] { return QByteArray("nonce"); });
        s.connecting("irc.test:6667");
        s.connected(now, kWall, tls);
        drain();
    }
    void drain() {
        for (const QByteArray& l : s.takeUrgent() + s.takeSendable(now)) {
            sent << codec.decode(l);
            wire << l;
        }
        for (const SessionEvent& e : s.takeEvents()) {
            switch (e.type) {
            case SessionEvent::Type::State:
                events << "State|" + KavoriIrc::stateWord(e.change) + "|" + e.data.toString();
                break;
            case SessionEvent::Type::Message:
            case SessionEvent::Type::Ctcp:
                events << QStringList{e.type == SessionEvent::Type::Ctcp ? "Ctcp" : "Msg",
                                      e.channel,
                                      e.nick,
                                      e.address,
                                      QString::number(KavoriIrc::messageType(e.toChannel, e.notice)),
                                      e.text}
                              .join('|');
                break;
            case SessionEvent::Type::Irc:
                events << "Irc|" + QString::number(KavoriIrc::kindOf(e.what)) + "|" + KavoriIrc::wordsOf(e.fields);
                break;
            case SessionEvent::Type::Numeric: events << "Num|" + QString::number(e.code) + "|" + e.text; break;
            }
        }
        if (s.wantsClose() && closed.isNull()) {
            retry = s.ended("The remote host closed the connection", now);
            closed = events.isEmpty() ? QString() : "";
            for (const SessionEvent& e : s.takeEvents())
                if (e.type == SessionEvent::Type::State)
                    closed = e.data.toString();
        }
    }
    void in(const QByteArray& line) {
        s.receive(line, now);
        drain();
    }
    void in(const QList<QByteArray>& lines) {
        for (const QByteArray& l : lines)
            in(l);
    }
    void pass(qint64 ms) {
        now += ms;
        s.tick(now);
        drain();
    }
    void welcome(const QByteArray& nick = "me") {
        in(":irc.test CAP * LS :multi-prefix");
        in(":irc.test CAP " + nick + " ACK :multi-prefix");
        in(":irc.test 001 " + nick + " :Welcome to the net " + nick + "!~me@host.example");
    }
    QStringList sentSince(qsizetype from) const { return sent.mid(from); }
    QStringList eventsOf(const QString& prefix) const {
        QStringList out;
        for (const QString& e : events)
            if (e.startsWith(prefix))
                out << e;
        return out;
    }
};

const QStringList kRegistration{"CAP LS 302", "NICK me", "USER me 0 * :Real"};

// ---- registration, capabilities and SASL ----

struct CapCase {
    const char* name;
    std::function<void(ServerConfig&)> configure;
    bool tls;
    QList<QByteArray> in;
    QStringList out;      // lines sent after the registration lines
    QString closedWith{}; // regex of the disconnected reason; empty: still connected
    Retry retry = Retry::Backoff;
};

class CapTest : public testing::TestWithParam<CapCase> {};

TEST_P(CapTest, NegotiatesAsTheServerAnswers) {
    const CapCase& c = GetParam();
    ServerConfig cfg = baseConfig();
    if (c.configure)
        c.configure(cfg);
    Driver d(cfg, Timing(), c.tls);
    // Nothing but CAP LS until the server answers it, or stays silent.
    ASSERT_EQ(d.sent, QStringList{"CAP LS 302"});
    for (const QByteArray& line : c.in) {
        if (line == "WAIT")
            d.pass(Timing().capWaitMs);
        else
            d.in(line);
    }
    EXPECT_EQ(d.sentSince(1), c.out);
    if (c.closedWith.isEmpty()) {
        EXPECT_TRUE(d.closed.isNull()) << d.closed.toStdString();
    } else {
        EXPECT_TRUE(QRegularExpression(c.closedWith).match(d.closed).hasMatch()) << d.closed.toStdString();
        EXPECT_EQ(d.retry, c.retry);
    }
}

const QByteArray kPlainAuth = "AUTHENTICATE " + QByteArray("acc\0acc\0pw", 10).toBase64();

auto withSasl(bool required = true) {
    return [required](ServerConfig& c) {
        c.saslUser = "acc";
        c.saslPassword = "pw";
        c.saslRequired = required;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Session, CapTest,
    testing::Values(
        CapCase{"no_cap_server_registers_as_before",
                nullptr,
                false,
                {":irc.test 421 * CAP :Unknown command", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "JOIN #a"}},
        CapCase{"silent_about_cap_registers_too",
                nullptr,
                false,
                {"WAIT", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "JOIN #a"}},
        CapCase{"multi_line_ls_requests_only_what_is_offered_and_wanted",
                nullptr,
                false,
                {":irc.test CAP * LS * :multi-prefix sasl away-notify", ":irc.test CAP * LS :server-time foo",
                 ":irc.test CAP * ACK :multi-prefix server-time", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :multi-prefix server-time", "CAP END", "JOIN #a"}},
        CapCase{"a_refused_request_still_ends",
                nullptr,
                false,
                {":irc.test CAP * LS :server-time", ":irc.test CAP * NAK :server-time"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :server-time", "CAP END"}},
        CapCase{"sasl_plain_from_the_listed_mechanisms",
                withSasl(),
                false,
                {":irc.test CAP * LS :sasl=PLAIN,EXTERNAL", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
                 ":irc.test 903 me :SASL authentication successful"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE PLAIN", QString::fromLatin1(kPlainAuth),
                 "CAP END"}},
        CapCase{
            "sasl_external_with_a_client_certificate",
            [](ServerConfig& c) {
                c.tls = true;
                c.tlsCert = "/c.pem";
                c.tlsKey = "/k.pem";
            },
            true,
            {":irc.test CAP * LS :sasl=EXTERNAL", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
             ":irc.test 903 me :SASL authentication successful"},
            {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE EXTERNAL", "AUTHENTICATE +", "CAP END"}},
        CapCase{"external_refused_then_plain_from_908",
                [](ServerConfig& c) {
                    withSasl()(c);
                    c.tlsCert = "/c.pem";
                    c.tlsKey = "/k.pem";
                },
                true,
                {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
                 ":irc.test 908 me PLAIN :are available SASL mechanisms", ":irc.test 904 me :SASL failed",
                 "AUTHENTICATE +", ":irc.test 903 me :ok"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE EXTERNAL", "AUTHENTICATE +",
                 "AUTHENTICATE PLAIN", QString::fromLatin1(kPlainAuth), "CAP END"}},
        CapCase{"sasl_failure_does_not_register_unauthenticated",
                withSasl(),
                false,
                {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
                 ":irc.test 904 me :SASL authentication failed"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE PLAIN", QString::fromLatin1(kPlainAuth),
                 "QUIT :SASL failed"},
                "^SASL authentication failed: 904 SASL authentication failed$",
                Retry::Never},
        CapCase{"sasl_message_too_long_905_is_a_failure_too",
                withSasl(),
                false,
                {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
                 ":irc.test 905 me :SASL message too long"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE PLAIN", QString::fromLatin1(kPlainAuth),
                 "QUIT :SASL failed"},
                "^SASL authentication failed: 905 SASL message too long$",
                Retry::Never},
        CapCase{"sasl_failure_allowed_when_not_required",
                withSasl(false),
                false,
                {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
                 ":irc.test 904 me :SASL authentication failed", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE PLAIN", QString::fromLatin1(kPlainAuth),
                 "CAP END", "JOIN #a"}},
        CapCase{"sasl_not_offered_but_required",
                withSasl(),
                false,
                {":irc.test CAP * LS :server-time", ":irc.test CAP * ACK :server-time"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :server-time", "QUIT :SASL failed"},
                "offers no SASL",
                Retry::Never},
        CapCase{"no_cap_at_all_but_sasl_required",
                withSasl(),
                false,
                {":irc.test 421 * CAP :Unknown command", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "QUIT :SASL failed"},
                "without SASL",
                Retry::Never},
        CapCase{"sts_moves_a_plain_connection_to_tls",
                nullptr,
                false,
                {":irc.test CAP * LS :sts=port=6697,duration=300 server-time"},
                {},
                "TLS on port 6697",
                Retry::Upgrade},
        CapCase{"sts_on_first_contact_before_any_secret",
                [](ServerConfig& c) {
                    withSasl()(c);
                    c.password = "server-secret";
                },
                false,
                {":irc.test CAP * LS :sts=port=6697,duration=300 sasl"},
                {},
                "TLS on port 6697",
                Retry::Upgrade},
        CapCase{"the_password_follows_the_ls_reply",
                [](ServerConfig& c) { c.password = "server-secret"; },
                false,
                {":irc.test CAP * LS :server-time"},
                {"PASS :server-secret", "NICK me", "USER me 0 * :Real", "CAP REQ :server-time"}},
        CapCase{"silent_about_cap_then_the_password_goes",
                [](ServerConfig& c) { c.password = "server-secret"; },
                false,
                {"WAIT"},
                {"PASS :server-secret", "NICK me", "USER me 0 * :Real"}},
        CapCase{"scram_preferred_to_plain_when_listed",
                withSasl(),
                false,
                {":irc.test CAP * LS :sasl=PLAIN,SCRAM-SHA-256", ":irc.test CAP * ACK :sasl"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE SCRAM-SHA-256"}},
        CapCase{"chosen_mechanism_on_a_bare_sasl",
                [](ServerConfig& c) {
                    withSasl()(c);
                    c.saslMechanism = "SCRAM-SHA-512";
                },
                false,
                {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE SCRAM-SHA-512"}},
        CapCase{"chosen_mechanism_not_in_the_list",
                [](ServerConfig& c) {
                    withSasl()(c);
                    c.saslMechanism = "SCRAM-SHA-256";
                },
                false,
                {":irc.test CAP * LS :sasl=PLAIN,EXTERNAL", ":irc.test CAP * ACK :sasl"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "QUIT :SASL failed"},
                "^SASL authentication failed: the server does not offer SCRAM-SHA-256 \\(it offers PLAIN,EXTERNAL\\)$",
                Retry::Never},
        CapCase{"chosen_mechanism_refused_tries_no_other",
                [](ServerConfig& c) {
                    withSasl()(c);
                    c.saslMechanism = "PLAIN";
                },
                false,
                {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
                 ":irc.test 904 me :SASL authentication failed"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE PLAIN", QString::fromLatin1(kPlainAuth),
                 "QUIT :SASL failed"},
                "904",
                Retry::Never},
        // An empty LS: no SASL to be had, and no need to register to know it.
        CapCase{"sasl_required_and_no_capability_offered",
                withSasl(),
                false,
                {":irc.test CAP * LS :"},
                {"NICK me", "USER me 0 * :Real", "QUIT :SASL failed"},
                "offers no SASL",
                Retry::Never},
        CapCase{"welcomed_while_sasl_goes_and_not_required",
                withSasl(false),
                false,
                {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE PLAIN", "JOIN #a"}},
        CapCase{"welcomed_while_sasl_goes_and_required",
                withSasl(),
                false,
                {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE PLAIN", "QUIT :SASL failed"},
                "^SASL authentication failed: the server registered the connection without SASL$",
                Retry::Never},
        // A password refused over SCRAM is not sent again with PLAIN.
        CapCase{"default_scram_refused_not_required",
                withSasl(false),
                false,
                {":irc.test CAP * LS :sasl=PLAIN,SCRAM-SHA-256", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
                 ":irc.test 904 me :SASL authentication failed", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE SCRAM-SHA-256",
                 "AUTHENTICATE " + QString::fromLatin1(QByteArray("n,,n=acc,r=nonce").toBase64()), "CAP END",
                 "JOIN #a"}},
        // A certificate alone may be for CertFP: a refused EXTERNAL still registers.
        CapCase{"certificate_only_external_refused_registers",
                [](ServerConfig& c) {
                    c.tls = true;
                    c.tlsCert = "/c.pem";
                    c.tlsKey = "/k.pem";
                },
                true,
                {":irc.test CAP * LS :sasl=EXTERNAL", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
                 ":irc.test 904 me :SASL authentication failed", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "CAP REQ :sasl", "AUTHENTICATE EXTERNAL", "AUTHENTICATE +", "CAP END",
                 "JOIN #a"}},
        CapCase{"not_registered_answer_to_cap_registers_at_once",
                nullptr,
                false,
                {":irc.test 451 * :You have not registered", ":irc.test 001 me :Welcome"},
                {"NICK me", "USER me 0 * :Real", "JOIN #a"}}));

TEST(SaslTest, LongCredentialsGoIn400BytePiecesEndedByAPlus) {
    ServerConfig cfg = baseConfig();
    withSasl()(cfg);
    cfg.saslPassword = QString(300 - 8, 'p'); // "acc\0acc\0" + 292 bytes: 400 in base64
    Driver d(cfg);
    d.in({":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +"});
    const QStringList auth = d.sentSince(5);
    ASSERT_EQ(auth.size(), 2);
    EXPECT_EQ(auth[0].size(), 13 + 400);
    EXPECT_EQ(auth[1], "AUTHENTICATE +");
}

TEST(StsTest, ATlsConnectionKeepsThePolicyForItsDuration) {
    // duration=0 is the way back: the kept policy is dropped.
    for (const qint64 duration : {86400, 0}) {
        Driver d(baseConfig(), Timing(), true);
        d.in(":irc.test CAP * LS :sts=duration=" + QByteArray::number(duration) + ",port=6697");
        const std::optional<StsAdvice> sts = d.s.takeSts();
        ASSERT_TRUE(sts.has_value()) << duration;
        EXPECT_EQ(sts->port, 0);
        EXPECT_EQ(sts->durationS, duration);
        EXPECT_TRUE(d.closed.isNull());
    }
}

TEST(CapTest, NewAndDelFollowTheServer) {
    Driver d;
    d.welcome();
    const qsizetype before = d.sent.size();
    d.in(":irc.test CAP me NEW :chghost sasl");
    EXPECT_EQ(d.sentSince(before), QStringList{"CAP REQ :chghost"});
    d.in(":irc.test CAP me ACK :chghost");
    EXPECT_TRUE(d.s.enabledCaps().contains("chghost"));
    d.in(":irc.test CAP me DEL :chghost");
    EXPECT_FALSE(d.s.enabledCaps().contains("chghost"));
}

// ---- nicks ----

struct NickCase {
    const char* name;
    QString nick;
    QList<QByteArray> in;
    QStringList nicks; // regexes of the NICK lines after the first
    int maxLength = 9;
};

class NickTest : public testing::TestWithParam<NickCase> {};

TEST_P(NickTest, FallbacksFitAndFollowTheRefusal) {
    const NickCase& c = GetParam();
    ServerConfig cfg = baseConfig();
    cfg.nick = c.nick;
    Driver d(cfg);
    d.in(":s 421 * CAP :Unknown command");
    for (const QByteArray& line : c.in) {
        d.in(line);
        d.pass(5000); // flood control lets each go
    }
    QStringList nicks;
    for (const QString& l : d.sentSince(3))
        if (l.startsWith("NICK "))
            nicks << l.mid(5);
    ASSERT_EQ(nicks.size(), c.nicks.size()) << nicks.join(' ').toStdString();
    for (qsizetype i = 0; i < nicks.size(); ++i) {
        EXPECT_TRUE(QRegularExpression("^" + c.nicks[i] + "$").match(nicks[i]).hasMatch()) << nicks[i].toStdString();
        EXPECT_LE(nicks[i].size(), c.maxLength);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Session, NickTest,
    testing::Values(NickCase{"in_use_then_underscores_then_digits",
                             "me",
                             {":s 433 * me :in use", ":s 433 * me_ :in use", ":s 433 * me__ :in use"},
                             {"me_", "me__", "me\\d{3}"}},
                    NickCase{"a_long_nick_is_cut_to_the_unknown_limit",
                             "abcdefghijkl",
                             {":s 433 * abcdefghijkl :in use", ":s 433 * abcdefgh_ :in use"},
                             {"abcdefgh_", "abcdefg__"}},
                    NickCase{"refused_characters_give_a_plain_nick",
                             "n\xC3\xA4me",
                             {":s 432 * n\xC3\xA4me :Erroneous nickname"},
                             {"kav\\d{6}"}},
                    NickCase{"temporarily_unavailable_and_collision",
                             "me",
                             {":s 437 * me :unavailable", ":s 436 * me_ :collision"},
                             {"me_", "me__"}},
                    NickCase{"a_server_nicklen_above_nine_is_used",
                             "longnickname",
                             {":s 005 * NICKLEN=30 :are supported", ":s 433 * longnickname :in use",
                              ":s 433 * longnickname_ :in use"},
                             {"longnickname_", "longnickname__"},
                             30},
                    // Each NICK refused in turn: exactly 8 fallbacks, then none.
                    NickCase{"refused_each_time_tries_exactly_eight",
                             "me",
                             QList<QByteArray>(9, ":s 433 * x :in use"),
                             {"me_", "me__", "me\\d{3}", "me\\d{3}", "me\\d{3}", "me\\d{3}", "me\\d{3}", "me\\d{3}"}},
                    NickCase{"a_server_nicklen_below_nine_cuts_shorter",
                             "abcdefghijkl",
                             {":s 005 * NICKLEN=5 :are supported", ":s 433 * abcdefghijkl :in use"},
                             {"abcd_"},
                             5}));

// What the server announced at the last registration holds at the next
// one until it says it again: a NICKLEN of 30 keeps the fallback whole. A
// setting moved to another server starts from the RFC's 9 again.
TEST(NickTest, TheNicklenOfTheLastRegistrationHoldsAtTheNext) {
    ServerConfig cfg = baseConfig();
    cfg.nick = "longnickname";
    Driver d(cfg);
    d.welcome("longnickname");
    d.in(":irc.test 005 longnickname NICKLEN=30 :are supported");
    const auto fallbackAfterReconnect = [&d] {
        d.s.ended("The remote host closed the connection", d.now);
        d.s.connected(d.now, kWall, false);
        d.drain();
        const qsizetype from = d.sent.size();
        d.in(":irc.test 421 * CAP :Unknown command");
        d.in(":irc.test 433 * longnickname :Nickname is already in use");
        d.pass(2000);
        return d.sentSince(from).filter(QRegularExpression("^NICK ")).value(1);
    };
    EXPECT_EQ(fallbackAfterReconnect(), "NICK longnickname_");
    EXPECT_EQ(d.s.support().nickLen(), 30);
    // Still, after a connection that never registered.
    EXPECT_EQ(fallbackAfterReconnect(), "NICK longnickname_");
    ServerConfig elsewhere = cfg;
    elsewhere.host = "irc.elsewhere";
    d.s.setConfig(elsewhere);
    EXPECT_EQ(fallbackAfterReconnect(), "NICK longnick_");
}

TEST(NickTest, AServerThatRefusesEveryNickGetsABoundedNumberThroughFloodControl) {
    Timing t;
    t.floodBurst = 2;
    t.floodIntervalMs = 1000;
    Driver d(baseConfig(), t);
    const qsizetype before = d.sent.size();
    // A burst of refusals at one instant: flood control holds the answers.
    for (int i = 0; i < 1000 && d.closed.isNull(); ++i)
        d.in(":s 433 * x :in use");
    EXPECT_LE(d.sentSince(before).size(), 2);
    for (int i = 0; i < 100 && d.closed.isNull(); ++i) {
        d.pass(1000);
        d.in(":s 433 * x :in use");
    }
    qsizetype nicks = 0;
    for (const QString& l : d.sentSince(before))
        nicks += l.startsWith("NICK ");
    EXPECT_LE(nicks, Timing().maxNickAttempts);
    EXPECT_TRUE(d.closed.contains("took none of")) << d.closed.toStdString();
    EXPECT_EQ(d.retry, Retry::Backoff);
}

TEST(RegistrationTest, OnlyTheFirstWelcomeRegistersAndItsNickIsTheNickInUse) {
    Driver d;
    d.in(":irc.test CAP * LS :server-time");
    d.in(":irc.test CAP * ACK :server-time");
    d.in(":me!proxy NICK :wcuser"); // a proxy renames us before the welcome
    EXPECT_EQ(d.s.nick(), "wcuser");
    d.in(":irc.test 001 wcuse :Welcome"); // and the server shortened it
    for (int i = 0; i < 1000; ++i)
        d.s.receive(":irc.test 001 wcuse :Welcome", d.now);
    d.drain();
    EXPECT_EQ(d.s.nick(), "wcuse");
    EXPECT_EQ(d.eventsOf("State|registered"), QStringList{"State|registered|wcuse"});
    EXPECT_EQ(d.sent.filter(QRegularExpression("^JOIN ")), QStringList{"JOIN #a"});
    EXPECT_EQ(d.s.queuedLines(), 0);
}

struct NoWelcomeCase {
    const char* name;
    QList<QByteArray> everySecond; // what the server says, again and again
};

class NoWelcomeTest : public testing::TestWithParam<NoWelcomeCase> {};

// The default a user gets: 60 s from the connection, however much the
// server says meanwhile.
TEST_P(NoWelcomeTest, GivenUpAtSixtySecondsWhateverTheServerSays) {
    Driver d;
    for (int second = 0; second < 59; ++second) {
        d.in(GetParam().everySecond);
        d.pass(1000);
    }
    d.in(GetParam().everySecond);
    d.pass(999);
    EXPECT_TRUE(d.closed.isNull()) << d.closed.toStdString();
    d.pass(1);
    EXPECT_TRUE(d.closed.startsWith("registration timed out")) << d.closed.toStdString();
    EXPECT_TRUE(d.closed.contains("60 s")) << d.closed.toStdString();
    EXPECT_EQ(d.retry, Retry::Backoff);
}

INSTANTIATE_TEST_SUITE_P(
    Session, NoWelcomeTest,
    testing::Values(NoWelcomeCase{"silent", {}},
                    NoWelcomeCase{"notices_and_pings",
                                  {":irc.test NOTICE * :*** Looking up your hostname...", "PING :irc.test",
                                   ":irc.test 020 * :Please wait while we process your connection."}},
                    NoWelcomeCase{"capabilities_but_no_welcome",
                                  {":irc.test CAP * LS :server-time", ":irc.test CAP * ACK :server-time"}}));

// The timers a user runs with, each held at its edge: the registration
// waits 2 s for CAP LS, CTCP is answered at most once per 2 s, a silent
// server is PINGed after 60 s and given up 180 s after its last line.
TEST(TimersTest, TheDefaultsHoldToTheMillisecond) {
    ServerConfig cfg = baseConfig();
    cfg.channels.clear();
    Driver d(cfg);
    d.pass(1999);
    EXPECT_EQ(d.sent, QStringList{"CAP LS 302"});
    d.pass(1);
    EXPECT_EQ(d.sent, kRegistration);
    d.in(":irc.test 001 me :Welcome");

    const QByteArray ctcp = ":bob!b@h PRIVMSG me :\x01PING 1\x01";
    const auto answers = [&d] { return d.sent.filter("NOTICE bob").size(); };
    d.in(ctcp);
    d.pass(1999);
    d.in(ctcp);
    EXPECT_EQ(answers(), 1);
    d.pass(1);
    d.in(ctcp);
    EXPECT_EQ(answers(), 2);

    const qsizetype before = d.sent.size();
    d.pass(59999);
    EXPECT_EQ(d.sentSince(before), QStringList{});
    d.pass(1);
    ASSERT_EQ(d.sentSince(before).size(), 1);
    EXPECT_TRUE(d.sentSince(before).first().startsWith("PING :kavori-"));
    d.pass(119999);
    EXPECT_TRUE(d.closed.isNull()) << d.closed.toStdString();
    d.pass(1);
    EXPECT_EQ(d.closed, "ping timeout");
}

// Reconnecting as a user gets it: 2 s, doubling up to 300 s; 60 s of
// registration start it over, 59.999 s do not, nor does the welcome alone.
TEST(BackoffTest, TheDefaultDoublesFromTwoToThreeHundredSecondsAndStartsOver) {
    Driver d;
    const auto again = [&d](qint64 registeredMs) {
        if (registeredMs >= 0) {
            d.in(":irc.test 001 me :Welcome");
            d.pass(registeredMs);
        }
        d.s.ended("The remote host closed the connection", d.now);
        const int delay = d.s.nextBackoffMs();
        d.s.connected(d.now, kWall + d.now, false);
        d.drain();
        return delay;
    };
    QList<int> delays;
    for (int i = 0; i < 10; ++i)
        delays << again(-1);
    EXPECT_EQ(delays, QList<int>({2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}));
    EXPECT_EQ(again(59999), 300000);
    EXPECT_EQ(again(60000), 2000);
    EXPECT_EQ(again(0), 4000);
    d.s.resetBackoff(); // the user connects
    EXPECT_EQ(again(-1), 2000);
}

// ---- the server's own words ----

struct ReasonCase {
    const char* name;
    QList<QByteArray> in;
    QString reason;
    Retry retry;
};

class ReasonTest : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTest, TheDisconnectedEventCarriesTheServersReason) {
    const ReasonCase& c = GetParam();
    Driver d;
    d.in(c.in);
    const Retry retry = d.s.ended("The remote host closed the connection", d.now);
    d.drain();
    EXPECT_EQ(d.eventsOf("State|disconnected"), QStringList{"State|disconnected|" + c.reason});
    EXPECT_EQ(retry, c.retry);
}

INSTANTIATE_TEST_SUITE_P(
    Session, ReasonTest,
    testing::Values(
        ReasonCase{"kill",
                   {":irc.test 001 me :Welcome", "ERROR :Closing Link: 127.0.0.1 (Killed (oper (spamming)))"},
                   "Closing Link: 127.0.0.1 (Killed (oper (spamming)))",
                   Retry::Backoff},
        ReasonCase{"bad_server_password",
                   {":irc.test 464 * :Password incorrect", "ERROR :Closing Link: (Bad password)"},
                   "Closing Link: (Bad password)",
                   Retry::Never},
        ReasonCase{"banned",
                   {":irc.test 465 * :You are banned from this server"},
                   "465 You are banned from this server",
                   Retry::Never},
        ReasonCase{
            "nothing_said", {":irc.test 001 me :Welcome"}, "The remote host closed the connection", Retry::Backoff}));

// The server's words belong to the connection that heard them: the next
// attempt, refused before any line, ends with the transport's reason.
TEST(ReasonTest, TheNextRefusedConnectTellsItsOwnReason) {
    Driver d;
    d.in({":irc.test 001 me :Welcome", "ERROR :Server going down"});
    d.s.ended("The remote host closed the connection", d.now);
    d.s.reconnecting(2000);
    d.s.connecting("irc.test:6667");
    d.drain();
    d.events.clear();
    EXPECT_EQ(d.s.ended("Connection refused", d.now), Retry::Backoff);
    d.drain();
    EXPECT_EQ(d.eventsOf("State|disconnected"), QStringList{"State|disconnected|Connection refused"});
}

// ---- what a hostile server sends ----

struct HostileCase {
    const char* name;
    QByteArray line;
    QStringList events; // after registration and joining #a
    QStringList sent;   // lines sent in answer
};

class HostileTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, NothingForgedPassesForTheUser) {
    const HostileCase& c = GetParam();
    Driver d;
    d.welcome();
    d.in(":me!~me@host JOIN #a");
    d.pass(10000);
    d.events.clear();
    const qsizetype before = d.sent.size();
    d.in(c.line);
    d.pass(10000);
    QStringList chat;
    for (const QString& e : d.events)
        if (!e.startsWith("Num|"))
            chat << e;
    EXPECT_EQ(chat, c.events);
    EXPECT_EQ(d.sentSince(before), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Session, HostileTest,
    testing::Values(
        HostileCase{"nul_drops_the_whole_line", QByteArray(":bob!b@h PRIVMSG #a :before\0after", 32), {}, {}},
        HostileCase{"no_source_is_the_server_not_the_user",
                    "PRIVMSG #a :forged own line",
                    {"Msg|#a|irc.test||0|forged own line"},
                    {}},
        HostileCase{"empty_source", ": PRIVMSG #a :x", {"Msg|#a|irc.test||0|x"}, {}},
        HostileCase{"empty_nick", ":!u@h PRIVMSG #a :x", {"Msg|#a|irc.test||0|x"}, {}},
        HostileCase{"sourceless_join_is_dropped", "JOIN #a", {}, {}},
        HostileCase{
            "sourceless_ctcp_is_the_servers", "PRIVMSG #a :\x01VERSION\x01", {"Ctcp|#a|irc.test||0|VERSION"}, {}},
        HostileCase{"empty_source_ctcp_is_the_servers",
                    ": PRIVMSG me :\x01PING 1\x01",
                    {"Ctcp|irc.test|irc.test||1|PING 1"},
                    {}},
        HostileCase{"sourceless_action_is_the_servers",
                    "PRIVMSG #a :\x01"
                    "ACTION forged\x01",
                    {"Irc|22|irc.test  #a forged"},
                    {}},
        HostileCase{"ctcp_from_a_channel_is_not_answered",
                    ":#c!e@h PRIVMSG me :\x01VERSION\x01",
                    {"Ctcp|#c|#c|e@h|1|VERSION"},
                    {}},
        HostileCase{"ctcp_from_a_server_is_not_answered",
                    ":irc.evil PRIVMSG me :\x01VERSION\x01",
                    {"Ctcp|irc.evil|irc.evil||1|VERSION"},
                    {}},
        HostileCase{"ctcp_from_a_nick_is_answered",
                    ":bob!b@h PRIVMSG me :\x01PING 1\x01",
                    {"Ctcp|bob|bob|b@h|1|PING 1"},
                    {"NOTICE bob :\x01PING 1\x01"}},
        HostileCase{"own_nick_from_a_proxy_is_an_own_line",
                    ":me!~me@host PRIVMSG #a :typed in the other client",
                    {"Msg|#a|||0|typed in the other client"},
                    {}},
        HostileCase{"own_private_line_to_someone", ":me PRIVMSG bob :hi bob", {"Msg|bob|||1|hi bob"}, {}}));

TEST(IgnoreTest, StarMatchesSlashesOfCloaks) {
    Driver d;
    d.welcome();
    d.s.setIgnored("*!*@user/*", true);
    d.s.setIgnored("*!*@gateway/web/*", true);
    struct {
        const char* who;
        bool ignored;
    } cases[] = {{"a!b@user/alice", true},
                 {"a!b@gateway/web/irccloud.com/x-1", true},
                 {"a!b@host.example", false},
                 {"a!b@users/alice", false}};
    for (const auto& c : cases)
        EXPECT_EQ(d.s.isIgnored(parsePrefix(c.who)), c.ignored) << c.who;
}

// A hostile server echoes JOINs of names that are no channel of its own:
// "0" (which parts every channel on RFC servers), "#a,0" (two names in one)
// and a name holding a bell. They are shown as they came, and the JOIN at
// the next registration holds only the channels that are valid; a D-Bus
// join or a typed /join of such a name sends nothing.
TEST(RejoinTest, OddNamesAServerEchoesAreShownNeverSentBack) {
    ServerConfig cfg = baseConfig();
    cfg.channels = {"#home"};
    Driver d(cfg);
    d.welcome();
    d.in({":me!~me@host JOIN #home", ":me!~me@host JOIN #a,0", ":me!~me@host JOIN 0", ":me!~me@host JOIN #c\abell",
          ":me!~me@host JOIN :0", ":me!~me@host JOIN #legit"});
    EXPECT_EQ(d.eventsOf("Irc|" + QString::number(kind::Join)).size(), 6) << "every JOIN is shown";
    EXPECT_EQ(d.s.channels(), (QStringList{"#home", "#legit"})) << "only valid names are kept";
    const qsizetype before = d.sent.size();
    EXPECT_FALSE(d.s.join("0"));
    EXPECT_FALSE(d.s.join("#x,0"));
    EXPECT_FALSE(d.s.sendCommandLine("#home", "/join #x,0"));
    EXPECT_FALSE(d.s.sendCommandLine("#home", "/join 0"));
    EXPECT_TRUE(d.s.join("#ok"));
    d.pass(10000);
    EXPECT_EQ(d.sentSince(before).filter(QRegularExpression("^JOIN ")), QStringList{"JOIN #ok"});
    d.s.ended("The remote host closed the connection", d.now);
    d.s.connected(d.now, kWall, false);
    d.drain();
    const qsizetype from = d.sent.size();
    d.welcome();
    d.pass(10000);
    EXPECT_EQ(d.sentSince(from).filter(QRegularExpression("^JOIN ")), QStringList{"JOIN #home,#legit"});
}

// A key stored under one case mapping is found under the next, for the
// rejoin and for the user list: "#[Ops]" folds to "#{ops}" under rfc1459,
// to "#[ops]" under ascii. Carried into the next connection, the mapping
// of the last registration folds the keys until the server says its own.
TEST(CaseMappingTest, KeysAndMembersAreFoldedAgainWhenTheMappingChanges) {
    ServerConfig cfg = baseConfig();
    cfg.channels = {"#[Ops]", "#plain"};
    cfg.channelKeys = {{"#[Ops]", "opkey"}};
    Driver d(cfg);
    d.welcome();
    d.in(":irc.test 005 me CASEMAPPING=ascii :are supported");
    d.in({":me!~me@host JOIN #[Ops]", ":irc.test 353 me = #[ops] :me @Bob[1]",
          ":irc.test 366 me #[ops] :End of NAMES list", ":me!~me@host JOIN #plain", ":op!o@h MODE #Plain +k plainkey"});
    EXPECT_EQ(d.s.keyOf("#[OPS]"), "opkey");
    EXPECT_EQ(d.s.keyOf("#{ops}"), QString()); // another channel under ascii
    d.in(":irc.test 005 me CASEMAPPING=rfc1459 :are supported");
    d.in(":bob{1}!b@h NICK :Robert");
    EXPECT_EQ(d.s.users("#{ops}").value_or(QStringList{"-"}).join(' '), "@Robert me");
    d.s.ended("The remote host closed the connection", d.now);
    d.s.connected(d.now, kWall, false);
    d.drain();
    const qsizetype from = d.sent.size();
    d.in(":irc.test 421 * CAP :Unknown command");
    d.s.receive(":irc.test 001 me :Welcome", d.now); // in one read with the 005
    d.s.receive(":irc.test 005 me CASEMAPPING=ascii :are supported", d.now);
    d.pass(2000);
    EXPECT_EQ(d.sentSince(from).filter(QRegularExpression("^JOIN ")), QStringList{"JOIN #[Ops],#plain opkey,plainkey"});
}

TEST(CaseMappingTest, Rfc8265FoldsUnicode) {
    // As a server says it, then: what is one channel, what is two.
    const struct {
        QByteArray isupport;
        QString other; // another spelling of #Ünïcode
        bool same;
    } cases[] = {
        {"CASEMAPPING=rfc8265", "#\u00FCn\u00EFcode", true},
        {"CASEMAPPING=ascii UTF8MAPPING=rfc8265", "#\u00FCN\u00CFCODE", true},
        {"CASEMAPPING=ascii UTF8MAPPING=rfc8265", "#u\u0308n\u00EFcode", true}, // decomposed
        {"CASEMAPPING=ascii", "#\u00FCn\u00EFcode", false},
        {"CASEMAPPING=rfc1459 UTF8MAPPING=rfc8265", "#\u00FCn\u00EFcode", true},
        {"CASEMAPPING=rfc8265", "#unicode", false},
    };
    for (const auto& c : cases) {
        Driver d;
        d.welcome();
        d.in(":irc.test 005 me " + c.isupport + " :are supported");
        d.in(":me!~me@host JOIN #\xC3\x9Cn\xC3\xAF"
             "code");
        EXPECT_EQ(d.s.users(c.other).has_value(), c.same) << c.isupport.data() << " " << c.other.toStdString();
    }
    ServerSupport brackets;
    brackets.apply({"CASEMAPPING=rfc1459", "UTF8MAPPING=rfc8265"});
    EXPECT_TRUE(brackets.same("#[a]", "#{A}")); // rfc1459 still folds its brackets
}

// ---- what lines mean ----

struct EventCase {
    const char* name;
    QByteArray line;
    int kind;
    QString words;
};

TEST(EventsTest, ServerLinesBecomeTheirEventsWords) {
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
    for (const EventCase& c : cases) {
        Driver d;
        d.welcome();
        d.in(":me!~me@127.0.0.1 JOIN #a");
        d.events.clear();
        d.in(c.line);
        EXPECT_EQ(d.eventsOf("Irc|"), QStringList{"Irc|" + QString::number(c.kind) + "|" + c.words}) << c.name;
    }
}

TEST(EventsTest, MessagesNoticesAndNumerics) {
    Driver d;
    d.welcome();
    d.events.clear();
    d.in({":bob!~b@h PRIVMSG #a :hello all", ":bob!~b@h PRIVMSG me :psst", ":bob!~b@h NOTICE #a :note",
          ":irc.test NOTICE me :server says", ":irc.test 372 me :- message of the day"});
    EXPECT_EQ(d.events, QStringList({"Msg|#a|bob|~b@h|0|hello all", "Msg|bob|bob|~b@h|1|psst", "Msg|#a|bob|~b@h|2|note",
                                     "Msg|irc.test|irc.test||3|server says", "Num|372|- message of the day"}));
}

TEST(CtcpTest, AnswersAreRateLimitedAndEveryRequestIsAnEvent) {
    Timing t;
    t.ctcpReplyIntervalMs = 2000;
    Driver d(baseConfig(), t);
    d.welcome();
    d.events.clear();
    const qsizetype before = d.sent.size();
    d.in({":a!a@h PRIVMSG me :\x01PING 12345\x01", ":b!b@h PRIVMSG me :\x01VERSION\x01",
          ":c!c@h PRIVMSG #a :\x01TIME\x01"});
    EXPECT_EQ(d.sentSince(before), QStringList{"NOTICE a :\x01PING 12345\x01"});
    EXPECT_EQ(d.events, QStringList({"Ctcp|a|a|a@h|1|PING 12345", "Ctcp|b|b|b@h|1|VERSION", "Ctcp|#a|c|c@h|0|TIME"}));
    // After the interval the next request is answered again; a reply is an
    // event, never answered.
    d.pass(2000);
    d.in({":b!b@h PRIVMSG me :\x01VERSION\x01", ":b!b@h NOTICE me :\x01VERSION other 1.0\x01"});
    EXPECT_EQ(d.sentSince(before).size(), 2);
    EXPECT_TRUE(d.sentSince(before).last().startsWith("NOTICE b :\x01VERSION kavori-irc"));
    EXPECT_EQ(d.events.last(), "Ctcp|b|b|b@h|3|VERSION other 1.0");
}

TEST(IgnoreTest, AnIgnoredNickOrMaskRaisesNothing) {
    Driver d;
    d.welcome();
    d.in(":irc.test 005 me CASEMAPPING=rfc1459 :are supported");
    d.s.setIgnored("Bob", true);
    d.s.setIgnored("*!*@bad.example", true);
    d.s.setIgnored("*!*@odd[x]", true);
    d.events.clear();
    d.in({":BOB!~b@h PRIVMSG #a :ignored by nick, any case", ":eve!~e@bad.example PRIVMSG #a :ignored by mask",
          ":eve!~e@odd{x} PRIVMSG #a :ignored by mask: rfc1459 folds [ to {", ":eve!~e@bad.example JOIN #a",
          ":carol!~c@h PRIVMSG #a :heard"});
    EXPECT_EQ(d.events, QStringList{"Msg|#a|carol|~c@h|0|heard"});
    d.s.setIgnored("bob", false);
    d.in(":bob!~b@h PRIVMSG #a :heard again");
    // The masks compare by the case mapping the server announces later.
    d.in(":irc.test 005 me CASEMAPPING=ascii :are supported");
    d.in(":eve!~e@odd{x} PRIVMSG #a :heard: ascii keeps [ and { apart");
    EXPECT_EQ(d.eventsOf("Msg|").mid(1), QStringList({"Msg|#a|bob|~b@h|0|heard again",
                                                      "Msg|#a|eve|~e@odd{x}|0|heard: ascii keeps [ and { apart"}));
}

TEST(MembersTest, NamesModesNicksAndPartsKeepTheUserList) {
    Driver d;
    d.welcome();
    d.in({":irc.test 005 me PREFIX=(qov)~@+ :are supported", ":me!~me@127.0.0.1 JOIN #A",
          ":irc.test 353 me = #a :~me @bob +carol dave eve!~e@h", ":irc.test 366 me #a :End of NAMES list",
          ":bob!~b@h MODE #a -o+v bob dave", ":bob!~b@h MODE #a +l-k+o 10 key carol", ":dave!~d@h NICK :David",
          ":eve!~e@h PART #a", ":frank!~f@h JOIN #a"});
    const auto users = d.s.users("#a"); // the server's case does not matter
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(users->join(' '), "~me @carol +David bob frank");
    EXPECT_FALSE(d.s.users("#other").has_value());
    d.in(":bob!~b@h KICK #a me :out");
    EXPECT_TRUE(d.s.channels().isEmpty());
    EXPECT_TRUE(d.s.wantedChannels().filter("#a", Qt::CaseInsensitive).isEmpty()); // kicked: not rejoined
}

// ---- history from a bouncer ----

QByteArray isoAt(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(Qt::ISODateWithMs).toUtf8();
}

// As ZNC 1.8 sends it: its CAP ACK, our own NICK and JOIN and its NAMES
// stamped with its present, the registration numerics it cached stamped
// with the time it first saw them.
TEST(HistoryTest, ReplayedLinesRaiseNothingLiveLinesDo) {
    Driver d;
    const qint64 bouncer = kWall + 11'000; // its clock, against ours at connect
    const QByteArray now = "@time=" + isoAt(bouncer) + " ";
    const QByteArray cached = "@time=" + isoAt(bouncer - 3'600'000) + " ";
    d.in(":irc.test CAP * LS :batch server-time");
    d.in(now + ":irc.test CAP me ACK :batch server-time");
    // Cached registration numerics carry an old time: they are state.
    d.in(cached + ":irc.test 001 me :Welcome");
    d.in(cached + ":irc.test 005 me NICKLEN=16 :are supported");
    EXPECT_EQ(d.s.support().nickLen(), 16);
    d.in(now + ":me!~me@host JOIN #a");
    d.in(now + ":irc.test 353 me = #a :me bob");
    d.in(now + ":irc.test 366 me #a :End of NAMES list");
    d.events.clear();
    const QByteArray old = isoAt(bouncer - 60000);
    const QByteArray live = isoAt(bouncer + 1000);
    d.in("@time=" + old + " :bob!b@h PRIVMSG #a :old line");
    d.in("@time=" + old + " :carol!c@h JOIN #a");
    d.in("@time=2020-01-01T00:00:00Z :bob!b@h PRIVMSG #a :old, stamped without milliseconds");
    d.in("BATCH +p1 znc.in/playback #a");
    d.in("@batch=p1;time=" + live + " :bob!b@h PRIVMSG #a :played back");
    d.in("BATCH -p1");
    d.in("@time=" + live + " :bob!b@h PRIVMSG #a :live, tagged");
    d.in(":bob!b@h PRIVMSG #a :live, untagged");
    EXPECT_EQ(d.events, QStringList({"Msg|#a|bob|b@h|0|live, tagged", "Msg|#a|bob|b@h|0|live, untagged"}));
    // The replayed JOIN raised nothing, yet carol is on the channel.
    EXPECT_EQ(d.s.users("#a").value_or(QStringList{"-"}).join(' '), "bob carol me");
}

// A server whose clock says 2099 at registration stamps its live lines
// with the real time, as if they were 73 years old: every one of them is
// raised all the same, since a clock that far off decides nothing.
TEST(HistoryTest, AServerClockInTheFarFutureTurnsNoLiveLineIntoHistory) {
    Driver d;
    const QByteArray y2099 = "@time=2099-01-01T00:00:00.000Z ";
    d.in(":irc.test CAP * LS :batch server-time");
    d.in(y2099 + ":irc.test CAP me ACK :batch server-time");
    d.in(y2099 + ":irc.test 001 me :Welcome");
    d.in(y2099 + ":me!~me@host JOIN #a");
    d.events.clear();
    QStringList raised;
    for (int i = 1; i <= 6; ++i) {
        d.in("@time=" + isoAt(kWall + i * 1000) + " :bob!b@h PRIVMSG #a :live " + QByteArray::number(i));
        raised << "Msg|#a|bob|b@h|0|live " + QString::number(i);
    }
    EXPECT_EQ(d.eventsOf("Msg|"), raised);
}

// The user's own lines from a bouncer: a JOIN or NICK is the state we
// attach to, whatever its stamp, while the user's own chat lines stamped
// before registration are history like anyone's.
TEST(HistoryTest, TheUsersOwnStateIsLiveTheirOwnChatMayBeHistory) {
    Driver d;
    const QByteArray now = "@time=" + isoAt(kWall) + " ";
    const QByteArray old = "@time=" + isoAt(kWall - 3'600'000) + " ";
    d.in(":irc.test CAP * LS :server-time");
    d.in(now + ":irc.test CAP me ACK :server-time");
    d.in(now + ":irc.test 001 me :Welcome");
    d.events.clear();
    d.in({old + ":me!~me@host JOIN #a", old + ":me!~me@host PRIVMSG #a :said an hour ago",
          old + ":me!~me@host NOTICE bob :noticed an hour ago", old + ":me!~me@host NICK :me2",
          "@time=" + isoAt(kWall + 1000) + " :me2!~me@host PRIVMSG #a :said now"});
    EXPECT_EQ(d.events, QStringList({"Irc|" + QString::number(kind::Join) + "|me ~me@host #a",
                                     "Irc|" + QString::number(kind::Nick) + "|me me2", "Msg|#a|||0|said now"}));
    EXPECT_EQ(d.s.nick(), "me2");
    EXPECT_EQ(d.s.channels(), QStringList{"#a"});
}

// As WeeChat 3.8's relay sends it: nothing of its own stamped, its backlog
// stamped in whole seconds, live lines as they came, unstamped.
TEST(HistoryTest, AProxyThatStampsOnlyItsBacklog) {
    Driver d;
    d.in(":weechat.relay.irc CAP nick LS :server-time");
    d.in(":weechat.relay.irc CAP me ACK :server-time");
    d.in({":me!proxy NICK :wcuser", ":weechat.relay.irc 001 wcuser :Welcome wcuser!weechat@proxy",
          ":wcuser!~u@127.0.0.1 JOIN #a", ":weechat.relay.irc 353 wcuser = #a :wcuser @bob",
          ":weechat.relay.irc 366 wcuser #a :End of /NAMES list."});
    d.events.clear();
    // Stamped with our own clock's present, and after it: history still.
    d.in("@time=" + isoAt(kWall - 4000).left(19) + ".000Z :bob!~b@127.0.0.1 PRIVMSG #a :backlog, 4 s old");
    d.in("@time=" + isoAt(kWall + 60000).left(19) + ".000Z :bob!~b@127.0.0.1 PRIVMSG #a :backlog, a clock ahead");
    d.in(":bob!~b@127.0.0.1 PRIVMSG #a :live");
    EXPECT_EQ(d.events, QStringList{"Msg|#a|bob|~b@127.0.0.1|0|live"});
}

struct SkewCase {
    const char* name;
    qint64 oursAheadMs; // our clock less the server's
};

class ClockSkewTest : public testing::TestWithParam<SkewCase> {};

// A local clock ahead of the server's (no NTP, a dual-boot clock) or behind
// it: the server's own time decides, so lines stamped with it are live,
// history inside a batch or stamped before registration raises nothing, and
// a PART and a NICK keep the user list right.
TEST_P(ClockSkewTest, TheServersClockDecidesWhateverOursSays) {
    Driver d; // our clock reads kWall at connect
    const qint64 server = kWall - GetParam().oursAheadMs;
    const auto at = [server](qint64 ms) { return "@time=" + isoAt(server + ms) + " "; };
    d.in(at(0) + ":irc.test CAP * LS :batch server-time");
    d.in(at(1) + ":irc.test CAP me ACK :batch server-time");
    d.in(at(2) + ":irc.test 001 me :Welcome");
    d.in(at(3) + ":me!~me@host JOIN #a");
    d.in(at(4) + ":irc.test 353 me = #a :me bob carol dave");
    d.in(at(5) + ":irc.test 366 me #a :End of NAMES list");
    d.in(at(6) + ":irc.test BATCH +h chathistory #a");
    d.in("@batch=h;" + at(-60000).mid(1) + ":eve!e@h PRIVMSG #a :history in a batch");
    d.in("@batch=h;" + at(-59000).mid(1) + ":eve!e@h PART #a");
    d.in(at(7) + ":irc.test BATCH -h");
    d.in(at(-30000) + ":eve!e@h PRIVMSG #a :history outside a batch");
    d.in(at(-29000) + ":eve!e@h PRIVMSG me :private history");
    d.events.clear();
    d.in(at(1000) + ":bob!b@h PRIVMSG #a :live in the channel");
    d.in(at(1001) + ":dave!d@h PRIVMSG me :live in private");
    d.in(at(1002) + ":bob!b@h PART #a :bye");
    d.in(at(1003) + ":carol!c@h NICK :caroline");
    EXPECT_EQ(d.events, QStringList({"Msg|#a|bob|b@h|0|live in the channel", "Msg|dave|dave|d@h|1|live in private",
                                     "Irc|" + QString::number(kind::Part) + "|bob b@h #a bye",
                                     "Irc|" + QString::number(kind::Nick) + "|carol caroline"}));
    EXPECT_EQ(d.s.users("#a").value_or(QStringList{"-"}).join(' '), "caroline dave me");
}

INSTANTIATE_TEST_SUITE_P(Session, ClockSkewTest,
                         testing::Values(SkewCase{"ours_3s_ahead", 3000}, SkewCase{"ours_20s_ahead", 20000},
                                         SkewCase{"the_same", 0}, SkewCase{"ours_20s_behind", -20000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A line taken for history raises nothing but still changes who is where:
// here a PART and a NICK stamped before registration by a server whose
// clock lags the one that welcomed us. Only a kick of the user is left out:
// the server has just shown them on the channel.
TEST(HistoryTest, StateChangesInHistoryKeepTheUserList) {
    Driver d;
    const auto at = [](qint64 ms) { return "@time=" + isoAt(kWall + ms) + " "; };
    d.in(":irc.test CAP * LS :server-time");
    d.in(":irc.test CAP me ACK :server-time");
    d.in(at(0) + ":irc.test 001 me :Welcome");
    d.in({at(1) + ":me!~me@host JOIN #a", at(1) + ":irc.test 005 me PREFIX=(ov)@+ :are supported",
          at(2) + ":irc.test 353 me = #a :me @bob carol dave eve", at(3) + ":irc.test 366 me #a :End of NAMES list"});
    d.events.clear();
    d.in({at(-500) + ":dave!d@h PART #a :gone", at(-400) + ":carol!c@h NICK :caroline", at(-300) + ":eve!e@h QUIT :bye",
          at(-200) + ":frank!f@h JOIN #a", at(-100) + ":bob!b@h MODE #a -o+v bob frank",
          at(-50) + ":bob!b@h KICK #a me :an old kick"});
    EXPECT_TRUE(d.eventsOf("Irc|").isEmpty()) << d.events.join('\n').toStdString();
    EXPECT_EQ(d.s.users("#a").value_or(QStringList{"-"}).join(' '), "+frank bob caroline me");
    EXPECT_EQ(d.s.channels(), QStringList{"#a"});
}

TEST(EchoMessageTest, WithEchoMessageTheServersEchoIsTheOnlyOne) {
    Driver d;
    d.in(":irc.test CAP * LS :echo-message");
    d.in(":irc.test CAP * ACK :echo-message");
    d.in(":irc.test 001 me :Welcome");
    d.events.clear();
    ASSERT_TRUE(d.s.sendMessage("#a", "hello", false));
    d.drain();
    EXPECT_TRUE(d.events.isEmpty());
    d.in(":me!~me@host PRIVMSG #a :hello");
    EXPECT_EQ(d.events, QStringList{"Msg|#a|||0|hello"});
}

// ---- what survives a reconnect ----

TEST(ReconnectStateTest, KeysAndJoinedChannelsAreKeptPartedOnesAreNot) {
    ServerConfig cfg = baseConfig();
    cfg.channels = {"#a", "#cfg", "#opened"};
    cfg.channelKeys = {{"#cfg", "cfgkey"}, {"#opened", "oldkey"}};
    Driver d(cfg);
    d.welcome();
    d.in({":me!~me@host JOIN #a", ":me!~me@host JOIN #cfg", ":me!~me@host JOIN #opened"});
    // The way back: a key taken off is no longer sent.
    d.in(":op!o@h MODE #opened -k oldkey");
    ASSERT_TRUE(d.s.sendCommandLine("#a", "/JOIN #typed typedkey"));
    ASSERT_TRUE(d.s.join("#op19"));
    d.in({":me!~me@host JOIN #typed", ":me!~me@host JOIN #op19", ":op!o@h MODE #a +k modekey"});
    ASSERT_TRUE(d.s.part("#op19"));
    d.in(":me!~me@host PART #op19");
    d.pass(60000);

    d.s.ended("The remote host closed the connection", d.now);
    d.s.connected(d.now, kWall + d.now, false);
    const qsizetype before = d.sent.size();
    d.drain();
    d.in(":irc.test 001 me :Welcome");
    d.pass(60000);
    EXPECT_EQ(d.sentSince(before).filter(QRegularExpression("^JOIN ")),
              QStringList{"JOIN #a,#cfg,#typed,#opened modekey,cfgkey,typedkey"});
}

// The channels of JOIN lines, and their keys, in the order sent.
struct Joined {
    QStringList channels;
    QStringList keys;
    QStringList lines;
};

Joined joinedIn(const QStringList& sent) {
    Joined j;
    for (const QString& line : sent) {
        if (!line.startsWith("JOIN "))
            continue;
        j.lines << line;
        j.channels << line.section(' ', 1, 1).split(',');
        if (!line.section(' ', 2, 2).isEmpty())
            j.keys << line.section(' ', 2, 2).split(',');
    }
    return j;
}

// Every channel kept for rejoining is rejoined, even more than the send
// queue holds: the roster keeps at most 512.
TEST(ReconnectStateTest, AsManyChannelsAsTheRosterKeepsAreAllRejoined) {
    ServerConfig cfg = baseConfig();
    cfg.channels.clear();
    for (int i = 0; i < 600; ++i)
        cfg.channels << "#c" + QString::number(i);
    Timing t;
    t.maxQueuedLines = 2;
    Driver d(cfg, t);
    d.welcome();
    for (int i = 0; i < 60; ++i) {
        d.in(":irc.test NOTICE me :still here"); // no ping timeout
        d.pass(2000);
    }
    QStringList channels = joinedIn(d.sent).channels;
    ASSERT_EQ(channels.size(), 512);
    EXPECT_EQ(channels.first(), "#c0");
    EXPECT_EQ(channels.last(), "#c511");
    EXPECT_EQ(channels.removeDuplicates(), 0);
    EXPECT_EQ(d.s.wantedChannels().size(), 512);
}

// ---- joining at registration ----

// "#channel-7" or, for every third, "#keyed-7 key7": as many as asked.
ServerConfig withChannels(int count) {
    ServerConfig cfg = baseConfig();
    cfg.channels.clear();
    for (int i = 0; i < count; ++i) {
        const QString name = (i % 3 ? "#channel-" : "#keyed-") + QString::number(i);
        cfg.channels << name;
        if (i % 3 == 0)
            cfg.channelKeys.insert(name, "key" + QString::number(i));
    }
    return cfg;
}

struct AutojoinCase {
    const char* name;
    int channels;
    int mostLines; // what README states
    qint64 mostMs;
};

class AutojoinTest : public testing::TestWithParam<AutojoinCase> {};

// The channels go in as few JOIN lines as fit 512 bytes, those with keys
// first and their keys in the same order: with the default flood control,
// 80 channels named like these go in 3 lines at once, 512 in 15 lines
// within 20 s.
TEST_P(AutojoinTest, FewLinesKeysFirstAllWithinAMinute) {
    const AutojoinCase& c = GetParam();
    const ServerConfig cfg = withChannels(c.channels);
    Driver d(cfg);
    d.welcome();
    const qint64 welcomedAt = d.now;
    while (joinedIn(d.sent).channels.size() < c.channels && d.now - welcomedAt < 600'000) {
        d.in(":irc.test NOTICE me :still here");
        d.pass(100);
    }
    const Joined j = joinedIn(d.sent);
    ASSERT_EQ(j.channels.size(), c.channels);
    EXPECT_LE(j.lines.size(), c.mostLines);
    EXPECT_LE(d.now - welcomedAt, c.mostMs);
    // Keys first, each with its own channel.
    const qsizetype keyed = cfg.channelKeys.size();
    ASSERT_EQ(j.keys.size(), keyed);
    for (qsizetype i = 0; i < keyed; ++i)
        EXPECT_EQ(cfg.channelKeys.value(j.channels[i]), j.keys[i]) << j.channels[i].toStdString();
    EXPECT_EQ(QSet<QString>(j.channels.cbegin(), j.channels.cend()),
              QSet<QString>(cfg.channels.cbegin(), cfg.channels.cend()));
    // Each line full: the first channel of the next would not have fitted.
    for (qsizetype i = 0; i < j.lines.size(); ++i) {
        const QString& line = j.lines[i];
        EXPECT_LE(line.toUtf8().size(), 510);
        if (i + 1 == j.lines.size())
            continue;
        const QString next = j.lines[i + 1].section(' ', 1, 1).section(',', 0, 0);
        const QString nextKey = cfg.channelKeys.value(next);
        EXPECT_GT(line.toUtf8().size() + 1 + next.size() + (nextKey.isEmpty() ? 0 : nextKey.size() + 1), 510)
            << "line " << i << " had room for " << next.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Session, AutojoinTest,
                         testing::Values(AutojoinCase{"eighty", 80, 3, 0},
                                         AutojoinCase{"the_most_kept", 512, 15, 20'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Joins and the user's lines take turns with the flood budget: a line the
// user sends right after registration goes out second, long before the
// 10th JOIN line, and none of the user's lines waits behind two JOINs.
TEST(AutojoinTest, TheUsersLinesTakeTurnsWithTheJoins) {
    Driver d(withChannels(512));
    d.welcome();
    const qsizetype from = d.sent.size() - 1; // the first JOIN line went with the welcome
    ASSERT_TRUE(d.sent.last().startsWith("JOIN "));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(d.s.sendMessage("#channel-1", "line " + QString::number(i), false));
    for (int i = 0; i < 30; ++i) {
        d.in(":irc.test NOTICE me :still here");
        d.pass(2000);
    }
    QString order;
    for (const QString& line : d.sentSince(from))
        order += line.startsWith("JOIN ") ? 'J' : line.startsWith("PRIVMSG ") ? 'U' : '-';
    ASSERT_GE(order.count('J'), 10);
    EXPECT_TRUE(order.startsWith("JUJUJUJUJUJ")) << order.toStdString();
}

// A PART the user sends before a channel's JOIN has gone takes it out of
// the JOIN lines: the rejoin never undoes the PART.
TEST(AutojoinTest, APartSentBeforeTheJoinTakesTheChannelOut) {
    Driver d(withChannels(512));
    d.welcome(); // a burst of JOIN lines goes at once; the last channels wait
    ASSERT_TRUE(d.s.part("#CHANNEL-511"));
    ASSERT_TRUE(d.s.sendRaw("PART #channel-509,#channel-508"));
    for (int i = 0; i < 30; ++i)
        d.pass(2000);
    const QStringList channels = joinedIn(d.sent).channels;
    EXPECT_EQ(channels.size(), 509);
    EXPECT_TRUE(channels.filter(QRegularExpression("-(511|509|508)$")).isEmpty());
    EXPECT_EQ(d.sent.filter(QRegularExpression("^PART ")),
              QStringList({"PART #CHANNEL-511", "PART #channel-509,#channel-508"}));
}

// A server's TARGMAX for JOIN bounds the channels of one line.
TEST(AutojoinTest, TargmaxBoundsTheChannelsOfALine) {
    Driver d(withChannels(10));
    d.in(":irc.test CAP * LS :multi-prefix");
    d.in(":irc.test CAP me ACK :multi-prefix");
    // In one read, as servers send them: the JOIN lines go after both.
    d.s.receive(":irc.test 001 me :Welcome", d.now);
    d.s.receive(":irc.test 005 me TARGMAX=NAMES:1,JOIN:4,PRIVMSG: :are supported", d.now);
    d.pass(10000);
    const Joined j = joinedIn(d.sent);
    EXPECT_EQ(j.channels.size(), 10);
    ASSERT_EQ(j.lines.size(), 3);
    EXPECT_EQ(j.lines[0], "JOIN #keyed-0,#keyed-3,#keyed-6,#keyed-9 key0,key3,key6,key9");
    EXPECT_EQ(j.lines[2], "JOIN #channel-7,#channel-8");
}

// ---- the send queue and the room for the prefix ----

// A burst of 5 lines, then one every 2 s: what a user runs with.
TEST(FloodTest, TheDefaultIsABurstOfFiveThenOneLineEveryTwoSeconds) {
    ServerConfig cfg = baseConfig();
    cfg.channels.clear();
    Driver d(cfg);
    d.welcome();
    const qsizetype before = d.sent.size();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(d.s.sendMessage("#a", QString::number(i), false));
    d.drain();
    EXPECT_EQ(d.sentSince(before).size(), 5);
    for (int line = 6; line <= 8; ++line) {
        d.pass(1999);
        EXPECT_EQ(d.sentSince(before).size(), line - 1);
        d.pass(1);
        EXPECT_EQ(d.sentSince(before).size(), line);
    }
}

// The queue holds exactly its bound: 500 lines by default.
TEST(QueueTest, AFullQueueRefusesAndQueuesNothing) {
    for (const std::optional<int> bound : {std::optional<int>(10), std::optional<int>()}) {
        Timing t;
        if (bound)
            t.maxQueuedLines = *bound;
        const int expected = bound.value_or(500);
        SCOPED_TRACE(expected);
        Driver d(baseConfig(), t);
        d.welcome();
        d.pass(0);
        int accepted = 0;
        while (d.s.sendMessage("#a", "line", false) && accepted < expected + 100)
            ++accepted;
        EXPECT_EQ(accepted, expected);
        EXPECT_EQ(d.s.queuedLines(), expected);
        // A text of several pieces goes whole or not at all.
        d.now += 10000; // room for a few lines, not for nine
        for (const QByteArray& l : d.s.takeSendable(d.now))
            Q_UNUSED(l);
        const qsizetype room = expected - d.s.queuedLines();
        ASSERT_GT(room, 0);
        EXPECT_FALSE(d.s.sendMessage("#a", QString(4000, 'x'), false));
        EXPECT_EQ(d.s.queuedLines(), expected - room);
    }
}

TEST(SplitRoomTest, AHostChangeLeavesRoomForTheNewPrefix) {
    Driver d;
    d.welcome();
    const QString host = QString(60, 'h') + ".example";
    d.in(":irc.test 396 me " + host.toUtf8() + " :is now your displayed host");
    EXPECT_EQ(d.s.ownAddress(), "~me@" + host);
    d.in(":me!~me@" + host.toUtf8() + " CHGHOST ident " + host.toUtf8());
    EXPECT_EQ(d.s.ownAddress(), "ident@" + host);
    const qsizetype before = d.sent.size();
    ASSERT_TRUE(d.s.sendMessage("#a", QString(2000, 'w'), false));
    d.pass(100000);
    const QStringList lines = d.sentSince(before).filter(QRegularExpression("^PRIVMSG "));
    ASSERT_GE(lines.size(), 4);
    QString joined;
    for (const QString& l : lines) {
        EXPECT_LE((":me!ident@" + host + " " + l).toUtf8().size() + 2, 512);
        joined += l.mid(QStringLiteral("PRIVMSG #a :").size());
    }
    EXPECT_EQ(joined, QString(2000, 'w'));
}

// QUIT goes at once, ahead of what waits in the queue; a reason that cannot
// go on a line leaves a bare QUIT, never a second command.
TEST(QuitTest, AtOnceAndNeverSmugglingALine) {
    const struct {
        const char* name;
        QString reason;
        QString line;
    } cases[] = {
        {"reason", "gone home", "QUIT :gone home"},
        {"empty_reason", "", "QUIT :"},
        {"line_break_in_the_reason", "bye\r\nJOIN #evil", "QUIT"},
        {"nul_in_the_reason", QString("bye") + QChar(0) + "x", "QUIT"},
    };
    for (const auto& c : cases) {
        Timing t;
        t.floodBurst = 1;
        Driver d(baseConfig(), t);
        d.welcome();
        ASSERT_TRUE(d.s.sendMessage("#a", "queued one", false));
        ASSERT_TRUE(d.s.sendMessage("#a", "queued two", false));
        const qsizetype before = d.sent.size();
        ASSERT_TRUE(d.s.quit(c.reason)) << c.name;
        d.pass(10000);
        EXPECT_EQ(d.sentSince(before), QStringList{c.line}) << c.name;
    }
}

TEST(CharsetTest, ACharacterTheSetCannotHoldGoesAsAQuestionMark) {
    ServerConfig cfg = baseConfig();
    cfg.charset = "ISO-2022-JP";
    Driver d(cfg);
    d.welcome();
    d.events.clear();
    const qsizetype before = d.sent.size();
    ASSERT_TRUE(d.s.sendMessage("#a", QString::fromUtf8("caf\xC3\xA9 \xE6\x97\xA5"), false));
    d.pass(10000);
    ASSERT_EQ(d.sentSince(before).size(), 1);
    EXPECT_FALSE(d.wire.last().contains('\x1a'));
    EXPECT_EQ(d.sentSince(before).first(), "PRIVMSG #a :caf? \xE6\x97\xA5");
    EXPECT_EQ(d.events, QStringList{QString::fromUtf8("Msg|#a|||0|caf? \xE6\x97\xA5")});
}

} // namespace
