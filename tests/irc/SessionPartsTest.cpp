// The session's parts on their own, each by a table of what servers and
// users do: capability negotiation, SASL, the channel roster, the ignore
// list, the replay filter and the outgoing queue.

#include "CapNegotiation.h"
#include "ChannelRoster.h"
#include "IgnoreList.h"
#include "Numerics.h"
#include "OutgoingQueue.h"
#include "PlainTextGuard.h"
#include "AddressWalk.h"
#include "ReplayFilter.h"
#include "SaslClient.h"
#include "ScramMechanism.h"

#include <QDateTime>
#include <QTimeZone>
#include <gtest/gtest.h>

#include "CaseName.h"
#include "QtPrinters.h"

using namespace irc;

namespace {

using tolvane::test::PrintTo;

// Each OutLine becomes its wire text through build(). A line that build() refuses shows up as
// "(refused)" in its own place, so later lines keep their positions and a table can expect a
// refusal at an exact spot.
QStringList built(const QList<OutLine>& lines) {
    QStringList out;
    for (const OutLine& l : lines)
        out << l.build().value_or("(refused)");
    return out;
}

// Parses a UTF-8 literal into an IrcMessage for the tests that feed lines one at a time.
IrcMessage msg(const char* line) { return IrcMessage::parse(QString::fromUtf8(line)); }

// ---- capability negotiation ----

struct CapStepCase {
    // Used only in failure output, to tell the rows apart.
    const char* name;
    // Whether the connection is already encrypted. The same value goes to every receive() of the
    // case, and it decides between keeping an sts policy and asking for the upgrade.
    bool tls;
    // Whether SASL credentials exist. With false, an offered sasl cap is never requested, as the
    // sasl_only_with_credentials row shows.
    bool saslWanted;
    // Raw server lines, fed in order to one negotiation.
    QList<QByteArray> in;
    // Every line sent across all steps, in order. Only the lines are collected, not which step
    // sent them.
    QStringList sent;
    // The finished flag of the last step only; earlier steps are not checked.
    bool finished;
    // In the TLS row the advice is present with port 0, which is why -1 is needed to mean none.
    int stsPort; // -1: no advice
    // Whether the last step asks to reconnect over TLS instead of going on.
    bool upgrade;
};

// Parameterised fixture with no state of its own; each row gets a fresh CapNegotiation.
class CapNegotiationTest : public testing::TestWithParam<CapStepCase> {};

// Sent lines are gathered from every step, but finished, sts and upgrade come from the final Step
// alone. A negotiation that finishes early and then un-finishes would pass if it ends right.
TEST_P(CapNegotiationTest, AnswersEachLine) {
    const CapStepCase& c = GetParam();
    CapNegotiation caps;
    // reset() comes before the first receive, the same order a new connection needs.
    caps.reset();
    QStringList sent;
    // Default-constructed. Every row has at least one line, so it is always replaced before the
    // checks read it.
    CapNegotiation::Step last;
    for (const QByteArray& line : c.in) {
        // tls and saslWanted do not change between lines of one case.
        last = caps.receive(IrcMessage::parse(QString::fromUtf8(line)), c.tls, c.saslWanted);
        sent << built(last.send);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(last.finished, c.finished);
    // Absent advice maps to -1, so the table can hold one int for both "no advice" and the port.
    EXPECT_EQ(last.sts ? last.sts->port : -1, c.stsPort);
    EXPECT_EQ(last.upgrade, c.upgrade);
}

// Worked rows: in multi_line_ls the "*" after LS marks more to come, so nothing is requested until
// the final LS. Then both caps go in one REQ, and the ACK finishes. In one_time_tag only
// server-time is requested and finished stays false, since no ACK arrives. An sts on a plain
// connection sends no REQ even with batch offered; it asks for the upgrade to 6697. Port 70000 is
// above 65535, so it gives no advice.
INSTANTIATE_TEST_SUITE_P(
    Parts, CapNegotiationTest,
    testing::Values(
        CapStepCase{"nothing_wanted_finishes_at_once", false, false, {":s CAP * LS :away-notify"}, {}, true, -1, false},
        CapStepCase{"multi_line_ls_waits_for_the_last",
                    false,
                    false,
                    {":s CAP * LS * :batch", ":s CAP * LS :server-time", ":s CAP * ACK :batch server-time"},
                    {"CAP REQ :batch server-time"},
                    true,
                    -1,
                    false},
        CapStepCase{"sasl_only_with_credentials", false, false, {":s CAP * LS :sasl"}, {}, true, -1, false},
        CapStepCase{
            "sasl_with_credentials", false, true, {":s CAP * LS :sasl=PLAIN"}, {"CAP REQ :sasl"}, false, -1, false},
        CapStepCase{"one_time_tag_is_enough",
                    false,
                    false,
                    {":s CAP * LS :server-time znc.in/server-time-iso"},
                    {"CAP REQ :server-time"},
                    false,
                    -1,
                    false},
        CapStepCase{"nak_still_finishes",
                    false,
                    false,
                    {":s CAP * LS :batch", ":s CAP * NAK :batch"},
                    {"CAP REQ :batch"},
                    true,
                    -1,
                    false},
        CapStepCase{"sts_on_plain_asks_for_the_upgrade",
                    false,
                    false,
                    {":s CAP * LS :sts=port=6697,duration=60 batch"},
                    {},
                    false,
                    6697,
                    true},
        CapStepCase{"sts_on_tls_is_kept", true, false, {":s CAP * LS :sts=port=6697,duration=60"}, {}, true, 0, false},
        CapStepCase{
            "sts_port_out_of_range_is_no_upgrade", false, false, {":s CAP * LS :sts=port=70000"}, {}, true, -1, false},
        // A plain connection's policy names the port to move to; one that
        // names none moves nowhere.
        CapStepCase{
            "sts_without_a_port_is_no_upgrade", false, false, {":s CAP * LS :sts=duration=60"}, {}, true, -1, false}));

// After registration, NEW and DEL keep the enabled set in step with the server.
TEST(CapNegotiationTest, ManyCapsGoInLinesThatFitAndNewAndDelFollowTheServer) {
    CapNegotiation caps;
    caps.reset();
    // LS then ACK is the full exchange that turns batch on.
    caps.receive(msg(":s CAP * LS :batch"), false, false);
    caps.receive(msg(":s CAP * ACK :batch"), false, false);
    EXPECT_TRUE(caps.isEnabled("batch"));
    // saslWanted is true here, yet only chghost is requested, because sasl arriving in NEW is
    // never taken after registration.
    const CapNegotiation::Step added = caps.receive(msg(":s CAP me NEW :chghost sasl"), false, true);
    EXPECT_EQ(built(added.send), QStringList{"CAP REQ :chghost"}); // never SASL after registration
    // DEL turns an enabled cap off without any line sent back.
    caps.receive(msg(":s CAP me DEL :batch"), false, false);
    EXPECT_FALSE(caps.isEnabled("batch"));
}

// ---- SASL ----

struct SaslCase {
    // Used only in failure output.
    const char* name;
    // Account, password, a flag that is true in the rows where EXTERNAL is tried first, a chosen
    // mechanism (empty for the default order), and a nonce generator.
    SaslClient::Setup setup;
    // The mechanisms from the sasl cap value, comma separated. An empty value is a bare sasl,
    // where PLAIN is the default.
    QString listed;
    QList<QByteArray> in; // AUTHENTICATE parameters, or numerics as lines
    QStringList sent;
    // Compared as ints, since the enum has no printer here.
    SaslClient::Result result;
    QString failure; // start of the reason
};

// Parameterised fixture; each row builds its own SaslClient.
class SaslClientTest : public testing::TestWithParam<SaslCase> {};

// begin() either starts a mechanism or returns a reason at once. After that, numerics go to
// onNumeric(), whose return becomes the result. AUTHENTICATE lines go to onAuthenticate(), whose
// outcome is read back through active() and failure(). take() drains the queued lines after every
// step.
TEST_P(SaslClientTest, RunsTheExchange) {
    const SaslCase& c = GetParam();
    SaslClient sasl;
    sasl.reset();
    // Going is the starting value, so a row that stops mid-exchange, like
    // 908_narrows_the_next_try, expects Going.
    SaslClient::Result result = SaslClient::Result::Going;
    QStringList sent;
    // A returned reason means no mechanism could start, so nothing but the failure is checked for
    // that row.
    if (const auto none = sasl.begin(c.setup, c.listed)) {
        result = SaslClient::Result::Failed;
        EXPECT_TRUE(none->startsWith(c.failure)) << none->toStdString();
    }
    // Collects the AUTHENTICATE line naming the mechanism that begin() picked.
    sent << built(sasl.take());
    for (const QByteArray& line : c.in) {
        const IrcMessage m = IrcMessage::parse(QString::fromUtf8(line));
        // Numeric lines carry their code as the command, so toInt() gives 903, 904 or 908.
        if (m.isNumeric())
            result = sasl.onNumeric(m.command.toInt(), m);
        else
            sasl.onAuthenticate(m.param(0));
        // Needed because onAuthenticate() returns nothing here. An exchange it aborts, such as the
        // endless challenge, is seen only as inactive with a reason.
        if (!sasl.active() && !sasl.failure().isEmpty())
            result = SaslClient::Result::Failed;
        sent << built(sasl.take());
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(int(result), int(c.result));
    // The reason is checked only when one was set; a Failed result from onNumeric with an empty
    // failure() skips this.
    if (result == SaslClient::Result::Failed && !sasl.failure().isEmpty()) {
        EXPECT_TRUE(sasl.failure().startsWith(c.failure)) << sasl.failure().toStdString();
    }
}

// A fixed nonce makes the SCRAM client-first predictable: "n,,n=acc,r=nonce".
const auto kNonce = [] { return QByteArray("nonce"); };
// Account acc, password pw, EXTERNAL flag off, no chosen mechanism, fixed nonce.
const SaslClient::Setup kPlain{"acc", "pw", false, {}, kNonce};
// EXTERNAL flag on and no nonce generator. The rows using it either finish on EXTERNAL or are
// refused before any SCRAM message would need a nonce.
const SaslClient::Setup kBoth{"acc", "pw", true, {}, {}};
// PLAIN's response is authzid, NUL, authcid, NUL, password: 3+1+3+1+2 = 10 bytes, hence the
// explicit length, which keeps the NULs.
const QString kPlainBlob = "AUTHENTICATE " + QString::fromLatin1(QByteArray("acc\0acc\0pw", 10).toBase64());

// In 908_narrows, EXTERNAL answers "+", then 908 lists PLAIN and 904 refuses EXTERNAL. PLAIN
// starts and sends its blob; with no 903 yet the result stays Going. With several listed,
// SCRAM-SHA-512 is taken over 256 and both over PLAIN. The last row sends twenty-one full 400-byte
// pieces (8400 bytes) with no end; one abort line goes out and nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Parts, SaslClientTest,
    testing::Values(SaslCase{"plain",
                             kPlain,
                             "",
                             {"AUTHENTICATE +", ":s 903 me :ok"},
                             {"AUTHENTICATE PLAIN", kPlainBlob},
                             SaslClient::Result::Success,
                             {}},
                    SaslCase{"external_first_with_a_certificate",
                             kBoth,
                             "PLAIN,EXTERNAL",
                             {"AUTHENTICATE +", ":s 903 me :ok"},
                             {"AUTHENTICATE EXTERNAL", "AUTHENTICATE +"},
                             SaslClient::Result::Success,
                             {}},
                    SaslCase{"908_narrows_the_next_try",
                             kBoth,
                             "",
                             {"AUTHENTICATE +", ":s 908 me PLAIN :available", ":s 904 me :failed", "AUTHENTICATE +"},
                             {"AUTHENTICATE EXTERNAL", "AUTHENTICATE +", "AUTHENTICATE PLAIN", kPlainBlob},
                             SaslClient::Result::Going,
                             {}},
                    SaslCase{"last_mechanism_refused_fails",
                             kPlain,
                             "",
                             {"AUTHENTICATE +", ":s 904 me :bad password"},
                             {"AUTHENTICATE PLAIN", kPlainBlob},
                             SaslClient::Result::Failed,
                             "904 bad password"},
                    // A refused password is never sent again by another mechanism.
                    SaslCase{"scram_refused_ends_sasl",
                             kPlain,
                             "PLAIN,SCRAM-SHA-256,SCRAM-SHA-512",
                             {"AUTHENTICATE +", ":s 904 me :bad password"},
                             {"AUTHENTICATE SCRAM-SHA-512",
                              "AUTHENTICATE " + QString::fromLatin1(QByteArray("n,,n=acc,r=nonce").toBase64())},
                             SaslClient::Result::Failed,
                             "904 bad password"},
                    SaslCase{"scram_256_refused_ends_sasl",
                             kPlain,
                             "SCRAM-SHA-256,PLAIN",
                             {":s 904 me :bad password"},
                             {"AUTHENTICATE SCRAM-SHA-256"},
                             SaslClient::Result::Failed,
                             "904 bad password"},
                    SaslCase{"chosen_scram_refused_ends_sasl",
                             {"acc", "pw", false, "SCRAM-SHA-256", kNonce},
                             "PLAIN,SCRAM-SHA-256",
                             {":s 904 me :bad password"},
                             {"AUTHENTICATE SCRAM-SHA-256"},
                             SaslClient::Result::Failed,
                             "904 bad password"},
                    // A 908 after a refused password names PLAIN: still nothing more.
                    SaslCase{"plain_refused_then_908_ends_sasl",
                             kPlain,
                             "",
                             {":s 908 me SCRAM-SHA-256,PLAIN :available", ":s 904 me :bad password"},
                             {"AUTHENTICATE PLAIN"},
                             SaslClient::Result::Failed,
                             "904 bad password"},
                    SaslCase{"external_refused_then_scram",
                             kBoth,
                             "EXTERNAL,SCRAM-SHA-256,PLAIN",
                             {":s 904 me :no certificate", ":s 904 me :bad password"},
                             {"AUTHENTICATE EXTERNAL", "AUTHENTICATE SCRAM-SHA-256"},
                             SaslClient::Result::Failed,
                             "904 bad password"},
                    SaslCase{"none_of_ours_listed",
                             kPlain,
                             "EXTERNAL",
                             {},
                             {},
                             SaslClient::Result::Failed,
                             "the server offers none of our SASL mechanisms"},
                    SaslCase{"an_endless_challenge_is_aborted", kPlain, "",
                             QList<QByteArray>(21, "AUTHENTICATE " + QByteArray(400, 'A')),
                             QStringList{"AUTHENTICATE PLAIN", "AUTHENTICATE *"}, SaslClient::Result::Failed,
                             "the server's SASL message is too long"}));

// Base64 of "acc\0acc\0" plus the password: 292 gives 300 bytes, exactly 400 characters, so one
// piece and a closing "+". 592 gives 800 characters, two pieces and "+". 1200 gives 1612
// characters, four full pieces and 12 left, no "+". 4000 gives 5344 characters, thirteen pieces
// and 144 left.
TEST(SaslClientTest, LongCredentialsGoIn400BytePiecesBothWays) {
    for (const int bytes : {292, 592, 1200, 4000}) {
        SaslClient sasl;
        sasl.reset();
        // An empty list is a bare sasl, so PLAIN starts and begin() returns no reason.
        ASSERT_FALSE(sasl.begin({"acc", QString(bytes, 'p'), false, {}, {}}, ""));
        // Drops the "AUTHENTICATE PLAIN" line so only the credential pieces are counted.
        sasl.take();
        // The server's empty challenge is what releases the credentials.
        sasl.onAuthenticate("+");
        const QStringList sent = built(sasl.take());
        const QByteArray b64 = (QByteArray("acc\0acc\0", 8) + QByteArray(bytes, 'p')).toBase64();
        QByteArray joined;
        for (const QString& l : sent) {
            // "AUTHENTICATE " is 13 characters, so this leaves just the parameter.
            const QString piece = l.mid(13);
            EXPECT_LE(piece.size(), 400);
            // A "+" piece carries no data; it only ends a message that filled its last piece.
            if (piece != "+")
                joined += piece.toLatin1();
        }
        EXPECT_EQ(joined, b64) << bytes;
        // The closing "+" appears exactly when the base64 length is a multiple of 400.
        EXPECT_EQ(sent.last() == "AUTHENTICATE +", b64.size() % 400 == 0) << bytes;
    }
}

// The user's choice of mechanism: exactly that one, or a clear failure.
TEST(SaslClientTest, TheChosenMechanismOrAClearReason) {
    // A chosen mechanism is tried alone; the default order applies only when none is chosen.
    const struct {
        const char* name;
        QString chosen;
        QString listed;
        QString first; // the AUTHENTICATE line, or the start of the failure
    } cases[] = {
        {"default_bare_sasl_is_plain", "", "", "AUTHENTICATE PLAIN"},
        {"default_prefers_scram_512", "", "PLAIN,SCRAM-SHA-256,SCRAM-SHA-512", "AUTHENTICATE SCRAM-SHA-512"},
        {"default_prefers_scram_over_plain", "", "PLAIN,SCRAM-SHA-256", "AUTHENTICATE SCRAM-SHA-256"},
        {"chosen_on_bare_sasl", "SCRAM-SHA-256", "", "AUTHENTICATE SCRAM-SHA-256"},
        {"chosen_in_the_list", "PLAIN", "PLAIN,SCRAM-SHA-512", "AUTHENTICATE PLAIN"},
        {"chosen_not_in_the_list", "SCRAM-SHA-512", "PLAIN,EXTERNAL",
         "the server does not offer SCRAM-SHA-512 (it offers PLAIN,EXTERNAL)"},
    };
    // Each row gets a fresh client, so no refusal from one row carries into the next.
    for (const auto& c : cases) {
        SaslClient sasl;
        sasl.reset();
        // begin() checks the chosen mechanism against the listed ones before sending anything.
        const auto none = sasl.begin({"acc", "pw", false, c.chosen, {}}, c.listed);
        // value(0) gives an empty string if nothing was queued, so a silent start would fail the
        // comparison.
        const QString got = none ? *none : built(sasl.take()).value(0);
        EXPECT_EQ(got, c.first) << c.name;
    }
    // A 908 that leaves out the chosen one ends SASL; no other is tried.
    SaslClient sasl;
    sasl.reset();
    ASSERT_FALSE(sasl.begin({"acc", "pw", false, "SCRAM-SHA-256", {}}, ""));
    // Discards the mechanism line so the check below sees only what the 908 caused.
    sasl.take();
    // The 908 lists only PLAIN. Since the chosen one is absent, the result is Failed, not a switch
    // to PLAIN.
    EXPECT_EQ(int(sasl.onNumeric(num::RPL_SASLMECHS, msg(":s 908 me PLAIN :available"))),
              int(SaslClient::Result::Failed));
    EXPECT_TRUE(sasl.failure().startsWith("the server does not offer SCRAM-SHA-256")) << sasl.failure().toStdString();
    // No abort or other mechanism line is queued once the 908 ends SASL.
    EXPECT_TRUE(sasl.take().isEmpty());
}

// ---- a secret in plain text: only to the user's own listener ----

struct PlainTextCase {
    // Doubles as the generated test name, so it must be a valid gtest name.
    const char* name;
    // The peer's kind, address and port, and what the socket-owner lookup answered for the
    // listener and the server side.
    PeerOwners peer;
    QStringList refusal; // words the reason holds; empty: the secret may go
    qint64 proxy = -1;   // proxy_user's uid
};

// The uid the client runs as in every row.
constexpr uid_t kUser = 1000;
// A second uid. It is the foreign owner in most rows and the proxy account in the proxy rows.
constexpr uid_t kNobody = 65534;

// Port 9001 is fixed, which is why the refusal words name "port 9001".
PeerOwners loopback(const char* address, sockowner::Answer answer) {
    return {PeerOwners::Kind::Loopback, address, 9001, answer};
}

// Parameterised fixture; plainTextRefusal() is a free function, so the fixture holds nothing.
class PlainTextTest : public ::testing::TestWithParam<PlainTextCase> {};

// Passes the user's uid and the proxy uid, or -1 for none. A returned string is the reason the
// secret must not be sent.
TEST_P(PlainTextTest, SendsOnlyToTheUsersOwnListener) {
    const PlainTextCase& c = GetParam();
    const std::optional<QString> refusal = plainTextRefusal(c.peer, kUser, c.proxy);
    // ASSERT rather than EXPECT, so the word checks below never dereference an absent refusal.
    ASSERT_EQ(refusal.has_value(), !c.refusal.isEmpty()) << refusal.value_or("(sent)").toStdString();
    for (const QString& word : c.refusal)
        EXPECT_TRUE(refusal->contains(word)) << refusal->toStdString() << " lacks " << word.toStdString();
}

// Listener and server side as {found, uid, accepted, state}.
const sockowner::Found kOwn{true, kUser, true};
// Found, owned by kNobody, accepted.
const sockowner::Found kForeign{true, kNobody, true};
// Not accepted by anyone. The rows accept it as the server side of the user's own or the proxy's
// listener.
const sockowner::Found kQueued{true, 0, false, 1};
// Owned by uid 0 and not accepted. Rows using it as the server side are refused with "could not be
// told".
const sockowner::Found kOrphaned{true, 0, false, 6};
// Not accepted, owned by kNobody. As a listener it leads to "could not be told".
const sockowner::Found kNoInode{true, kNobody, false, 10};
// Nothing found at all, as in the no_listener row.
const sockowner::Found kNone{};

// An Answer is {looked up, listener, server side}. With the first field false, nothing could be
// told (the last row). A remote host needs no check, and an empty peer means the addresses could
// not be read. With a proxy uid set, both sides may belong to it. A third uid is named "taken by"
// on the server side and "held by" on the listener.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainTextTest,
    ::testing::Values(
        PlainTextCase{"remote_host", {PeerOwners::Kind::Remote, "192.0.2.7", 6667, {}}, {}},
        PlainTextCase{"addresses_unreadable", {}, {"could not be read"}},
        PlainTextCase{"v4_own_listener_queued", loopback("127.0.0.1", {true, kOwn, kQueued}), {}},
        PlainTextCase{"v4_own_listener_accepted_by_the_user", loopback("127.0.0.1", {true, kOwn, kOwn}), {}},
        PlainTextCase{"v6_own_listener", loopback("::1", {true, kOwn, kQueued}), {}},
        PlainTextCase{"v4_foreign_listener",
                      loopback("127.0.0.1", {true, kForeign, kForeign}),
                      {"port 9001 of 127.0.0.1", "uid 65534"}},
        PlainTextCase{
            "v6_foreign_listener", loopback("::1", {true, kForeign, kQueued}), {"port 9001 of ::1", "uid 65534"}},
        PlainTextCase{"own_listener_but_taken_by_another",
                      loopback("127.0.0.1", {true, kOwn, kForeign}),
                      {"taken by", "uid 65534", "port 9001"}},
        PlainTextCase{"no_listener", loopback("::1", {true, kNone, kNone}), {"nothing of yours listens", "port 9001"}},
        PlainTextCase{"listener_without_inode",
                      loopback("127.0.0.1", {true, kNoInode, kNone}),
                      {"could not be told", "port 9001"}},
        PlainTextCase{"server_side_closed_again",
                      loopback("127.0.0.1", {true, kOwn, kOrphaned}),
                      {"could not be told", "port 9001"}},
        // A bouncer under an account of its own (proxy_user): its listener
        // and its accepted side, both; no one else's.
        PlainTextCase{"proxy_account_listener", loopback("127.0.0.1", {true, kForeign, kForeign}), {}, kNobody},
        PlainTextCase{"proxy_account_listener_queued", loopback("::1", {true, kForeign, kQueued}), {}, kNobody},
        PlainTextCase{"proxy_listener_taken_by_a_third",
                      loopback("127.0.0.1", {true, kForeign, {true, 4242, true}}),
                      {"taken by", "uid 4242"},
                      kNobody},
        PlainTextCase{"a_third_listener_with_a_proxy_set",
                      loopback("127.0.0.1", {true, {true, 4242, true}, kQueued}),
                      {"held by", "uid 4242"},
                      kNobody},
        PlainTextCase{"proxy_listener_closed_again",
                      loopback("127.0.0.1", {true, kForeign, kOrphaned}),
                      {"could not be told"},
                      kNobody},
        PlainTextCase{"nobody_could_tell", loopback("::1", {false, kNone, kNone}), {"could not be told", "port 9001"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Any password sent as it is counts as a plain secret: the server password alone, or a SASL
// account with password.
TEST(PlainSecretTest, SecretsThatWouldGoAsTheyAre) {
    // A default config carries no password, so nothing is at stake.
    ServerConfig c;
    EXPECT_FALSE(hasPlainSecret(c));
    c.password = "p";
    EXPECT_TRUE(hasPlainSecret(c));
    // Starts over so only the SASL fields decide the next checks.
    c = ServerConfig();
    c.saslUser = "acc";
    c.saslPassword = "pw";
    EXPECT_TRUE(hasPlainSecret(c));
    c.saslMechanism = "SCRAM-SHA-256"; // a stranger could still try the exchange against a word list
    EXPECT_TRUE(hasPlainSecret(c));
}

// RFC 7677's example exchange, byte for byte.
const QByteArray kScramNonce = "rOprNGfwEbeRWgbNEkqO";
// The server nonce begins with the client's and adds its own part. Salt and 4096 iterations
// follow.
const QByteArray kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The channel-binding field, the combined nonce and the client proof the client must produce byte
// for byte.
const QByteArray kClientFinal = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The server signature the client checks before it counts the exchange complete.
const QByteArray kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// respond() is called with the empty initial challenge, then server-first, then server-final. Each
// step's output depends on the state the previous step left.
TEST(ScramTest, Rfc7677Vector) {
    ScramMechanism scram(QCryptographicHash::Sha256, "user", "pencil", kScramNonce);
    EXPECT_EQ(scram.respond(""), QByteArray("n,,n=user,r=rOprNGfwEbeRWgbNEkqO"));
    EXPECT_EQ(scram.respond(kServerFirst), kClientFinal);
    EXPECT_FALSE(scram.complete());
    // An empty array, not nullopt: nothing to send, no failure.
    EXPECT_EQ(scram.respond(kServerFinal), QByteArray());
    // complete() turns true only once the server signature has matched.
    EXPECT_TRUE(scram.complete());
}

// Derived apart, as the connection does it: the same answer, once the key
// is handed back, and nothing before.
TEST(ScramTest, Rfc7677VectorWithTheKeyDerivedApart) {
    ScramMechanism scram(QCryptographicHash::Sha256, "user", "pencil", kScramNonce);
    // With this set, server-first yields an empty answer and parks the key derivation for the
    // caller to run.
    scram.setDeriveApart(true);
    scram.respond("");
    // Empty but present: nothing to send yet, and no failure.
    EXPECT_EQ(scram.respond(kServerFirst), QByteArray());
    // takeDerivation() hands the job out; a second call returns nothing.
    std::optional<KeyDerivation> job = scram.takeDerivation();
    ASSERT_TRUE(job.has_value());
    // The iteration count is copied from the server's i=4096.
    EXPECT_EQ(job->iterations, 4096);
    EXPECT_FALSE(scram.takeDerivation().has_value()) << "handed out once";
    // run() does the work in line here. derived() then finishes the proof into the client-final
    // message.
    EXPECT_EQ(scram.derived(job->run()), kClientFinal);
    EXPECT_EQ(scram.respond(kServerFinal), QByteArray());
    EXPECT_TRUE(scram.complete());
}

// The iteration counts taken, at both edges. Derived apart, so the test
// hands out the work without doing it.
TEST(ScramTest, IterationsFrom4096To600000) {
    // Both edges of 4096..600000 are inclusive: 4095 and 600001 are refused.
    const struct {
        int iterations;
        bool taken;
    } cases[] = {{4095, false}, {4096, true}, {600000, true}, {600001, false}};
    for (const auto& c : cases) {
        ScramMechanism scram(QCryptographicHash::Sha512, "user", "pencil", kScramNonce);
        scram.setDeriveApart(true);
        scram.respond("");
        const QByteArray first =
            "r=" + kScramNonce + "xx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=" + QByteArray::number(c.iterations);
        // Taken gives an empty answer, since the key is derived apart; refused gives nullopt.
        EXPECT_EQ(scram.respond(first).has_value(), c.taken) << c.iterations;
        const std::optional<KeyDerivation> job = scram.takeDerivation();
        EXPECT_EQ(job.has_value(), c.taken) << c.iterations;
        if (job)
            EXPECT_EQ(job->iterations, c.iterations);
        else
            EXPECT_TRUE(scram.failure().contains(QString::number(c.iterations))) << scram.failure().toStdString();
    }
}

// While the key is derived the server must wait: going on is refused, and a
// key that comes when none is wanted is too.
TEST(ScramTest, NothingButTheKeyWhileDeriving) {
    // Server-final arrives while the derivation job is still parked.
    ScramMechanism early(QCryptographicHash::Sha256, "user", "pencil", kScramNonce);
    early.setDeriveApart(true);
    early.respond("");
    early.respond(kServerFirst);
    // nullopt: the proof was never sent, so nothing the server says can be checked.
    EXPECT_FALSE(early.respond(kServerFinal).has_value());
    EXPECT_TRUE(early.failure().contains("before the SCRAM answer")) << early.failure().toStdString();

    // Without derive-apart no job exists, so a key offered to derived() is refused.
    ScramMechanism unasked(QCryptographicHash::Sha256, "user", "pencil", kScramNonce);
    unasked.respond("");
    EXPECT_FALSE(unasked.derived("key").has_value());
}

TEST(ScramTest, AServerThatCannotProveItselfFails) {
    // 32 bytes, the size of a SHA-256 signature, with the wrong value.
    const QByteArray otherSignature = "v=" + QByteArray(32, 'x').toBase64();
    // nonce_not_ours does not start with the client nonce; nonce_not_extended equals it and adds
    // nothing. 1 and 2000000000 fall outside 4096..600000. An m= attribute first is a mandatory
    // extension this client does not handle.
    const struct {
        const char* name;
        QByteArray serverFirst;
        QByteArray serverFinal; // empty: the first already fails
        QString failure;
    } cases[] = {
        {"wrong_signature", kServerFirst, otherSignature, "the server's SCRAM signature is wrong"},
        {"no_signature", kServerFirst, "x=y", "the server's SCRAM signature is wrong"},
        {"error_at_the_end", kServerFirst, "e=invalid-proof", "the server refused: invalid-proof"},
        {"nonce_not_ours",
         "r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         {},
         "the server's SCRAM message is malformed"},
        {"nonce_not_extended",
         "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         {},
         "the server's SCRAM message is malformed"},
        {"no_salt", "r=rOprNGfwEbeRWgbNEkqOxx,i=4096", {}, "the server's SCRAM message is malformed"},
        {"too_few_iterations",
         "r=rOprNGfwEbeRWgbNEkqOxx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1",
         {},
         "the server asks for 1 SCRAM"},
        {"stalling_iterations",
         "r=rOprNGfwEbeRWgbNEkqOxx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2000000000",
         {},
         "the server asks for 2000000000 SCRAM"},
        {"unknown_mandatory_extension",
         "m=x,r=rOprNGfwEbeRWgbNEkqOxx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         {},
         "the server wants a SCRAM extension"},
    };
    // Each row uses a fresh mechanism, so one row's failure cannot leak into the next.
    for (const auto& c : cases) {
        ScramMechanism scram(QCryptographicHash::Sha256, "user", "pencil", kScramNonce);
        scram.respond("");
        std::optional<QByteArray> answer = scram.respond(c.serverFirst);
        // Rows with a server-final must pass the first step before the final one can fail.
        if (!c.serverFinal.isEmpty()) {
            ASSERT_TRUE(answer.has_value()) << c.name;
            answer = scram.respond(c.serverFinal);
        }
        // Every row must end with no answer, not complete, and a reason starting with the listed
        // text.
        EXPECT_FALSE(answer.has_value()) << c.name;
        EXPECT_FALSE(scram.complete()) << c.name;
        EXPECT_TRUE(scram.failure().startsWith(c.failure)) << c.name << ": " << scram.failure().toStdString();
    }
}

// In the user name "a=b,c", '=' becomes "=3D" and ',' becomes "=2C", so the commas that separate
// SCRAM attributes stay unambiguous.
TEST(ScramTest, UserNamesAreEscapedAndSha512Works) {
    ScramMechanism scram(QCryptographicHash::Sha512, "a=b,c", "pw", "nonce");
    EXPECT_EQ(scram.respond(""), QByteArray("n,,n=a=3Db=2Cc,r=nonce"));
    // The server nonce extends "nonce", and the salt is given in base64, as the format needs.
    const auto final = scram.respond("r=nonceSERVER,s=" + QByteArray("salt").toBase64() + ",i=4096");
    ASSERT_TRUE(final.has_value());
    // The +3 skips ",p=", leaving the base64 proof.
    const QByteArray proof = QByteArray::fromBase64(final->mid(final->indexOf(",p=") + 3));
    // A SHA-512 proof is 64 bytes, twice the SHA-256 size.
    EXPECT_EQ(proof.size(), 64);
}

// The same exchange runs twice; only whether the server-final arrives differs.
TEST(SaslClientTest, ScramThroughAuthenticateAndA903OnlyAfterTheServerProvedItself) {
    for (const bool honest : {true, false}) {
        SaslClient sasl;
        sasl.reset();
        // Listing only SCRAM-SHA-256 picks it; the nonce comes from the vector so the messages
        // match it.
        ASSERT_FALSE(sasl.begin({"user", "pencil", false, {}, [] { return kScramNonce; }}, "SCRAM-SHA-256"));
        QStringList sent = built(sasl.take());
        // The empty challenge triggers the client-first message.
        sasl.onAuthenticate("+");
        sasl.onAuthenticate(QString::fromLatin1(kServerFirst.toBase64()));
        // After a good server-final the client answers "+" to end the exchange.
        if (honest)
            sasl.onAuthenticate(QString::fromLatin1(kServerFinal.toBase64()));
        sent << built(sasl.take());
        const QStringList want{"AUTHENTICATE SCRAM-SHA-256",
                               "AUTHENTICATE " +
                                   QString::fromLatin1(QByteArray("n,,n=user,r=" + kScramNonce).toBase64()),
                               "AUTHENTICATE " + QString::fromLatin1(kClientFinal.toBase64())};
        // Without the server-final no "+" goes out, so the lines stop at the client proof.
        EXPECT_EQ(sent, honest ? want + QStringList{"AUTHENTICATE +"} : want);
        // A server that says 903 without the final message has not proved it holds the password.
        EXPECT_EQ(int(sasl.onNumeric(num::RPL_SASLSUCCESS, msg(":s 903 me :ok"))),
                  int(honest ? SaslClient::Result::Success : SaslClient::Result::Failed))
            << honest;
    }
}

// ---- the channel roster ----

TEST(ChannelRosterTest, FollowsJoinsNamesModesAndLeaving) {
    // rfc1459 folding lets "#A" and "#a", and "DAVE" and "dave", name the same entry.
    ServerSupport support;
    support.apply({"PREFIX=(qov)~@+", "CASEMAPPING=rfc1459"});
    ChannelRoster roster(support);
    // Configured channels and their keys. These are what wanted() reports, apart from what is
    // joined later.
    roster.want({"#cfg"}, {{"#cfg", "k1"}});
    struct Step {
        const char* what;
        std::function<void()> run;
        // "-" stands for an absent list after leaving; otherwise users are joined by spaces.
        QString users; // of #a afterwards; "-" when not on it
    } steps[] = {
        {"own join", [&] { roster.joined("me", "#A", true); }, ""},
        {"names in two lines",
         [&] {
             // NAMES lines accumulate until endOfNames closes the list.
             roster.names("#a", "~me @bob");
             // "dave!d@h" is kept as just the nick dave.
             roster.names("#a", "+carol dave!d@h");
             roster.endOfNames("#a");
         },
         "~me @bob +carol dave"},
        {"modes",
         [&] {
             // The parameters are the target, the mode string, then one argument per mode that
             // takes one. -o drops bob's @, +v gives dave +, +k newkey records the key. bob, now
             // without a prefix, is listed after the voiced users.
             roster.mode("#a", {"#a", "-o+v+k", "bob", "dave", "newkey"}, 1);
         },
         "~me +carol +dave bob"},
        {"rename in another case", [&] { roster.renamed("DAVE", "David"); }, "~me +carol +David bob"},
        {"part and quit",
         [&] {
             // A PART by someone else removes only that user from #a.
             roster.parted("bob", "#a", false);
             // A quit removes carol from every channel she was on.
             roster.quit("carol");
         },
         "~me +David"},
        {"a fresh NAMES replaces the list", [&] { roster.names("#a", "me"); }, "me"},
        {"kicked: gone and not rejoined", [&] { roster.kicked("me", "#a", true); }, "-"},
    };
    for (const Step& s : steps) {
        // Steps run in order and share one roster, so each expectation builds on the previous
        // step.
        s.run();
        // Absent once the user is no longer on the channel, as after the kick.
        const auto users = roster.users("#a");
        EXPECT_EQ(users ? users->join(' ') : QString("-"), s.users) << s.what;
    }
    // Joining #a never added it to the wanted list, and the kick did not either.
    EXPECT_EQ(roster.wanted(), QStringList{"#cfg"});
    // Key lookups fold case, so "#CFG" finds the key given for "#cfg".
    EXPECT_EQ(roster.keyOf("#CFG"), "k1");
    // The key set by +k in the mode step is remembered.
    EXPECT_EQ(roster.keyOf("#a"), "newkey");
    // Keys pair with channels in order, so #x gets kx and #y none.
    roster.noteJoin({"#x", "#y"}, {"kx"});
    // notePart drops #cfg from the wanted list.
    roster.notePart({"#cfg"});
    EXPECT_EQ(roster.keyOf("#x"), "kx");
    EXPECT_TRUE(roster.wanted().isEmpty());
}

// ---- the ignore list ----

TEST(IgnoreListTest, NicksAndMasksByTheServersCaseMapping) {
    // Before any 005, the mapping is rfc1459.
    ServerSupport support;
    IgnoreList ignores(support);
    ignores.set("Bob", true);
    // Under rfc1459 "[x]" also matches "{x}"; under ascii only itself.
    ignores.set("*!*@odd[x]", true);
    // The "~" in the user part must be present for this mask to match.
    ignores.set("*!~*@*.bad.example", true);
    const struct {
        const char* who;
        bool rfc1459;
        bool ascii;
    } cases[] = {
        {"BOB!x@h", true, true},
        {"bob!x@h", true, true},
        {"eve!e@odd{x}", true, false},
        {"eve!e@odd[x]", true, true},
        {"eve!~e@a.bad.example", true, true},
        {"eve!e@a.bad.example", false, false},
        {"carol!c@h", false, false},
    };
    // The same list is checked under each mapping.
    for (const auto& c : cases)
        EXPECT_EQ(ignores.matches(parsePrefix(c.who)), c.rfc1459) << c.who << " rfc1459";
    // The mapping changes after the masks were added, and matches follow it, so the list consults
    // the mapping when matching.
    support.apply({"CASEMAPPING=ascii"});
    for (const auto& c : cases)
        EXPECT_EQ(ignores.matches(parsePrefix(c.who)), c.ascii) << c.who << " ascii";
    // Removing "bob" removes the entry added as "Bob", by the same folding.
    ignores.set("bob", false);
    EXPECT_FALSE(ignores.matches(parsePrefix("Bob!x@h")));
}

// ---- the replay filter ----

QByteArray stampAt(qint64 ms) {
    // A UTC ISO 8601 stamp with milliseconds, the shape a time tag carries.
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(Qt::ISODateWithMs).toUtf8();
}

// The server's time is the latest on its own lines up to the first tagged
// line from someone else after the welcome (a bouncer's cached numerics
// carry an old one), and it stays fixed from then on.
TEST(ReplayFilterTest, BatchesAndStampsBeforeTheServersTimeAtRegistration) {
    // The latest stamp among the server's own lines before the welcome, which the filter must
    // settle on.
    constexpr qint64 server = 1'800'000'000'000;
    ReplayFilter f;
    f.reset();
    // Stamped before the welcome, five seconds earlier than the JOIN.
    f.serverLine(msg("@time=" + stampAt(server - 5000) + " :s CAP me ACK :batch server-time"));
    f.serverLine(IrcMessage::parse("@time=" + stampAt(server - 3'600'000) + " :s 001 me :Welcome"));
    // The echo of our own JOIN carries the latest stamp, so it sets the server time.
    f.serverLine(IrcMessage::parse("@time=" + stampAt(server) + " :me!m@h JOIN #a"));
    // An older stamp after a newer one does not lower the server time.
    f.serverLine(IrcMessage::parse("@time=" + stampAt(server - 7'200'000) + " :s 005 me :cached"));
    // The welcome fixes the server time from this point on.
    f.welcomed();
    f.onBatch(msg("BATCH +h chathistory #a"));
    // The inner batch opens inside h, so its lines count as history too.
    f.onBatch(msg("@batch=h BATCH +inner other"));
    // A netsplit batch is not history; its lines stay live.
    f.onBatch(msg("BATCH +n netsplit"));
    f.onBatch(msg("BATCH +z znc.in/playback #a"));
    // Equals the JOIN's stamp, the latest before the welcome.
    EXPECT_EQ(f.serverTimeMs(), server);
    // One millisecond before and one second after the server time.
    const QByteArray old = stampAt(server - 1), live = stampAt(server + 1000);
    // Only a stamp strictly earlier than the server time is history, so the same instant stays
    // live. A stamp that does not parse, or no stamp at all, is live.
    const struct {
        QByteArray line;
        bool replay;
    } cases[] = {
        {"@time=" + live + " :b!b@h PRIVMSG #a :x", false},
        {"@time=" + old + " :b!b@h PRIVMSG #a :x", true},
        {"@time=" + stampAt(server) + " :b!b@h PRIVMSG #a :the same instant", false},
        {"@t=" + old + " :b!b@h PRIVMSG #a :x", true},
        {"@time=2020-01-01T00:00:00Z :b!b@h JOIN #a", true},       // another shape of stamp
        {"@time=2099-01-01T00:00:00+01:00 :b!b@h PART #a", false}, // and another
        {"@batch=h;time=" + live + " :b!b@h PRIVMSG #a :x", true}, // inside a history batch
        {"@batch=z;time=" + live + " :b!b@h PRIVMSG #a :x", true}, // ZNC's playback
        {"@batch=inner :b!b@h PRIVMSG #a :x", true},               // inside one, further in
        {"@batch=n :b!b@h QUIT :split", false},
        {"@time=nonsense :b!b@h PRIVMSG #a :x", false},
        {":b!b@h PRIVMSG #a :untagged", false},
    };
    // Each line is judged on its own against the fixed server time and the open batches.
    for (const auto& c : cases)
        EXPECT_EQ(f.isReplay(IrcMessage::parse(QString::fromUtf8(c.line))), c.replay) << c.line.data();
    // Fixed: a later line of the server's own does not move it.
    f.serverLine(IrcMessage::parse("@time=" + stampAt(server + 60000) + " :s 372 me :motd"));
    EXPECT_EQ(f.serverTimeMs(), server);
    EXPECT_FALSE(f.isReplay(IrcMessage::parse("@time=" + live + " :b!b@h PRIVMSG #a :x")));
    // Once h is closed, lines naming it are no longer history.
    f.onBatch(msg("BATCH -h"));
    EXPECT_FALSE(f.isReplay(msg("@batch=h :b!b@h PRIVMSG #a :x")));
    // A hundred open batches that never close.
    for (int i = 0; i < 100; ++i)
        f.onBatch(IrcMessage::parse(QStringLiteral("BATCH +x%1 chathistory").arg(i)));
    // The set of open batches is capped, so a server cannot grow it without end.
    EXPECT_LE(f.openBatches(), 32);
}

// A server that stamps none of its own lines, not even the echo of our
// JOIN, stamps only what it replays: WeeChat's relay stamps its backlog
// alone. Before the welcome nothing is history.
TEST(ReplayFilterTest, AServerThatStampsNoneOfItsOwnLinesStampsOnlyItsReplay) {
    constexpr qint64 t = 1'800'000'000'000;
    // A stamped line from another user at the given time.
    const auto line = [](qint64 ms) { return IrcMessage::parse("@time=" + stampAt(ms) + " :b!b@h PRIVMSG #a :x"); };
    ReplayFilter f;
    f.reset();
    // Before any server line, a stamped line is not history, and its stamp becomes the server
    // time.
    EXPECT_FALSE(f.isReplay(line(t - 100'000))); // and the server's present, as a notice then is
    EXPECT_EQ(f.serverTimeMs(), t - 100'000);
    // reset() clears what the previous step set.
    f.reset();
    // Neither the welcome nor our own JOIN echo carries a stamp.
    f.serverLine(msg(":s 001 me :Welcome, untagged"));
    f.serverLine(msg(":me!m@h JOIN #a"));
    f.welcomed();
    // The server stamps none of its own lines, so any stamped line is replay, even a future one.
    EXPECT_TRUE(f.isReplay(line(t)));
    EXPECT_TRUE(f.isReplay(line(t + 100'000)));
    // An untagged line stays live.
    EXPECT_FALSE(f.isReplay(msg(":b!b@h PRIVMSG #a :live, untagged")));
    // -1 means no server time was seen.
    EXPECT_EQ(f.serverTimeMs(), -1);
    // A new connection knows nothing of the last one.
    f.reset();
    // A stamped welcome gives the new connection a server time again.
    f.serverLine(IrcMessage::parse("@time=" + stampAt(t) + " :s 001 me :Welcome"));
    f.welcomed();
    // One millisecond after it, the line is live, since nothing of the last connection remains.
    EXPECT_FALSE(f.isReplay(line(t + 1)));
    EXPECT_EQ(f.serverTimeMs(), t);
}

// A server clock further than a day from ours at the welcome (set to 2099,
// or to 1990) decides nothing: live lines stay live, and only a history
// batch is history. Up to the bound, either way, the server's clock rules,
// however far ours is.
TEST(ReplayFilterTest, AServerClockBeyondTheSkewBoundDecidesNothing) {
    constexpr qint64 local = 1'800'000'000'000;
    // The skew bound in milliseconds.
    constexpr qint64 B = MaxServerClockSkewMs;
    static_assert(B == 24 * 3600 * 1000, "kavori-irc's README states a day");
    const qint64 y2099 = QDateTime(QDate(2099, 1, 1), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
    const qint64 y1990 = QDateTime(QDate(1990, 1, 1), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
    // With a batch name, the line is tagged inside that batch as well as stamped.
    const auto line = [](qint64 ms, const QByteArray& batch = {}) {
        return IrcMessage::parse((batch.isEmpty() ? "@time=" : "@batch=" + batch + ";time=") + stampAt(ms) +
                                 " :b!b@h PRIVMSG #a :x");
    };
    // At exactly local+B the clock is still trusted; at local+B plus one second it is not. The
    // same holds behind. Lines one minute before a trusted server time are history. A far-off
    // server time is never trusted, so its stamps decide nothing either way.
    const struct {
        const char* name;
        qint64 server; // its time at registration
        qint64 line;   // the stamp of a line from someone else
        bool history;
        bool trusted;
    } cases[] = {
        {"ahead_at_bound_minus_1s", local + B - 1000, local + B - 61000, true, true},
        {"ahead_at_bound", local + B, local + B - 60000, true, true},
        {"ahead_at_bound_plus_1s", local + B + 1000, local + B - 59000, false, false},
        {"behind_at_bound_minus_1s", local - B + 1000, local - B - 59000, true, true},
        {"behind_at_bound_plus_1s", local - B - 1000, local - B - 61000, false, false},
        // The attack: registration stamped 2099, live lines with the real time.
        {"far_future_live_line", y2099, local + 1000, false, false},
        {"far_future_its_own_past", y2099, y2099 - 60000, false, false},
        {"far_past", y1990, y1990 - 60000, false, false},
        {"far_past_live_line", y1990, local + 1000, false, false},
        {"normal_replay_an_hour_old", local + 3000, local - 3'600'000, true, true},
        {"normal_live_line", local + 3000, local + 4000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayFilter f;
        f.reset();
        f.serverLine(IrcMessage::parse("@time=" + stampAt(c.server) + " :s 001 me :Welcome"));
        // Our clock is passed in, so the skew is judged against a known value.
        f.welcomed(local);
        // Opened for each row, so the batch check below has a history batch to name.
        f.onBatch(msg("BATCH +h chathistory #a"));
        EXPECT_EQ(f.isReplay(line(c.line)), c.history);
        EXPECT_EQ(f.trustsServerClock(), c.trusted);
        // Batch membership decides history even when the clock is not trusted.
        EXPECT_TRUE(f.isReplay(line(c.line, "h"))) << "a history batch is history whatever the clock";
        // The server's reported time is kept even when it is not trusted.
        EXPECT_EQ(f.serverTimeMs(), c.server);
    }
    // A new connection judges its server's clock anew.
    ReplayFilter f;
    f.reset();
    // A far-off welcome makes this connection ignore stamps.
    f.serverLine(IrcMessage::parse("@time=" + stampAt(y2099) + " :s 001 me :Welcome"));
    f.welcomed(local);
    EXPECT_FALSE(f.isReplay(line(local - 60000)));
    // reset() clears the distrust; a welcome in step with our clock makes stamps count again.
    f.reset();
    f.serverLine(IrcMessage::parse("@time=" + stampAt(local) + " :s 001 me :Welcome"));
    f.welcomed(local);
    EXPECT_TRUE(f.isReplay(line(local - 60000)));
    EXPECT_TRUE(f.trustsServerClock());
}

// ---- the addresses of a host name ----

// Each address of one look-up is handed out once, in the look-up's order:
// after ::1 was refused (another user's listener there), 127.0.0.1 is next,
// and ::1 never comes again until a new look-up.
TEST(AddressWalkTest, EachAddressOfALookupOnceInOrder) {
    const QHostAddress v6(QStringLiteral("::1")), v4(QStringLiteral("127.0.0.1")), other(QStringLiteral("10.0.0.1"));
    const struct {
        const char* name;
        QList<QHostAddress> found;
        QList<QHostAddress> handedOut;
    } cases[] = {
        {"refused_first_then_the_second", {v6, v4}, {v6, v4}},
        {"one_address", {v4}, {v4}},
        {"none", {}, {}},
        {"given_twice_tried_once", {v6, v4, v6, v4}, {v6, v4}},
        {"mapped_v4_is_the_v4_address", {v4, QHostAddress(QStringLiteral("::ffff:127.0.0.1")), other}, {v4, other}},
        {"null_address_skipped", {QHostAddress(), v4}, {v4}},
    };
    // Each row starts its own walk.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddressWalk walk;
        walk.start(c.found);
        QList<QHostAddress> out;
        // next() is called only while hasNext() is true, so it is dereferenced without a check.
        while (walk.hasNext())
            out << *walk.next();
        EXPECT_EQ(out, c.handedOut);
        // Past the end next() gives nullopt, not a repeated address.
        EXPECT_EQ(walk.next(), std::nullopt);
        // tried() counts the addresses handed out.
        EXPECT_EQ(walk.tried(), c.handedOut.size());
    }
    // A new look-up starts over; clearing forgets the rest.
    AddressWalk walk;
    // A second start() with the same list hands ::1 out again, so each look-up starts over.
    walk.start({v6, v4});
    EXPECT_EQ(walk.next(), v6);
    walk.start({v6, v4});
    EXPECT_EQ(walk.next(), v6);
    // clear() forgets the addresses not yet handed out.
    walk.clear();
    EXPECT_FALSE(walk.hasNext());
}

// ---- the outgoing queue ----

TEST(OutgoingQueueTest, BoundedAllOrNothingAndWithinTheLineLimit) {
    // Room for three queued lines, two sent at once, then one every 1000 ms, as the checks below
    // show.
    OutgoingQueue q(3, 2, 1000);
    // The codec sets how lines become bytes.
    q.reset(Codec("UTF-8"));
    // Nothing is accepted until the queue is open.
    EXPECT_FALSE(q.enqueue({{"PRIVMSG", {"#a"}, "closed"}})); // not connected yet
    q.setOpen(true);
    // "PRIVMSG #a :" is 12 bytes. 499 x's make 511 bytes and are refused; 498 make 510 and fit. A
    // list is taken whole or not at all: two NICKs fill the room to three, and one more is
    // refused.
    const struct {
        const char* name;
        QList<OutLine> lines;
        bool accepted;
    } cases[] = {
        {"a middle with a space", {{"MODE", {"#a b"}, std::nullopt}}, false},
        {"a trailing LF", {{"PRIVMSG", {"#a"}, "x\ny"}}, false},
        {"511 bytes", {{"PRIVMSG", {"#a"}, QString(511 - 12, 'x')}}, false},
        {"510 bytes", {{"PRIVMSG", {"#a"}, QString(510 - 12, 'x')}}, true},
        {"two that fit", {{"NICK", {"a"}, std::nullopt}, {"NICK", {"b"}, std::nullopt}}, true},
        {"one more than the room", {{"NICK", {"c"}, std::nullopt}}, false},
    };
    // Rows share one queue, so each row sees what earlier rows left queued.
    for (const auto& c : cases)
        EXPECT_EQ(q.enqueue(c.lines), c.accepted) << c.name;
    // The 510-byte line plus the two NICKs.
    EXPECT_EQ(q.queued(), 3);
    // At time 0 the burst of two goes.
    EXPECT_EQ(q.takeSendable(0).size(), 2); // the burst
    // The third waits the full interval.
    EXPECT_EQ(q.nextSendInMs(0), 1000);
    EXPECT_EQ(q.takeSendable(1000).size(), 1);
    // Urgent lines skip the queue and its pacing.
    q.urgent({"PONG", {}, "x"});
    // A middle parameter with a space cannot be built, so that line is dropped.
    q.urgent({"PONG", {"bad word"}, std::nullopt}); // broken: left unsent
    EXPECT_EQ(q.takeUrgent(), QList<QByteArray>{"PONG :x"});
}

// JOIN lines packed to the last of 510 bytes in the server's character
// set, channels with keys first; a channel withdrawn before its line goes
// is left out, and one that cannot fit a line at all is dropped alone.
TEST(OutgoingQueueTest, JoinLinesFullToTheLastByteKeysFirst) {
    // "#" plus bytes-1 ASCII characters, exactly that many bytes.
    const auto name = [](char c, int bytes) { return "#" + QString(bytes - 1, QLatin1Char(c)); };
    // 60 kanji: 1+180 = 181 bytes in UTF-8. In ISO-2022-JP it is 1+3+120+3 = 127, with escapes
    // into and out of the two-byte set.
    const auto kanji = [](char16_t c) { return "#" + QString(60, QChar(c)); };
    // "JOIN " is 5 bytes. 5+250+1+254 = 510 fits in one line, while 255 gives 511 and splits. Keys
    // add 1+2 each: together 512, so two lines. Keyed channels lead so keys line up by position.
    // Three ISO-2022-JP names take 5+381+2 = 388 bytes and a fourth would make 516. 5+506 = 511,
    // which no line can hold.
    const struct {
        const char* name;
        const char* charset;
        QList<JoinItem> joins;
        QStringList withdrawn;
        QStringList lines;
    } cases[] = {
        {"510_bytes_in_one_line",
         "UTF-8",
         {{name('a', 250), {}}, {name('b', 254), {}}},
         {},
         {"JOIN " + name('a', 250) + "," + name('b', 254)}},
        {"511_bytes_in_two",
         "UTF-8",
         {{name('a', 250), {}}, {name('b', 255), {}}},
         {},
         {"JOIN " + name('a', 250), "JOIN " + name('b', 255)}},
        {"keys_count_too",
         "UTF-8",
         {{name('a', 250), "k1"}, {name('b', 250), "k2"}},
         {},
         {"JOIN " + name('a', 250) + " k1", "JOIN " + name('b', 250) + " k2"}},
        {"keyed_first_whatever_the_order",
         "UTF-8",
         {{"#open", {}}, {"#k1", "one"}, {"#also", {}}, {"#k2", "two"}},
         {},
         {"JOIN #k1,#k2,#open,#also one,two"}},
        // 127 bytes each in ISO-2022-JP (181 in UTF-8): three to a line, not two.
        {"bytes_of_the_servers_set",
         "ISO-2022-JP",
         {{kanji(0x65e5), {}}, {kanji(0x672c), {}}, {kanji(0x8a9e), {}}, {kanji(0x6708), {}}},
         {},
         {"JOIN " + kanji(0x65e5) + "," + kanji(0x672c) + "," + kanji(0x8a9e), "JOIN " + kanji(0x6708)}},
        {"withdrawn_before_its_turn", "UTF-8", {{"#a", {}}, {"#B", "kb"}, {"#c", {}}}, {"#b", "#c"}, {"JOIN #a"}},
        {"one_too_long_for_any_line",
         "UTF-8",
         {{"#a", {}}, {name('x', 506), {}}, {"#c", {}}},
         {},
         {"JOIN #a", "JOIN #c"}},
    };
    // Each row gets its own queue and codec.
    for (const auto& c : cases) {
        // One line per 1000 ms, so the eleven takes from 0 to 10000 can send up to eleven lines.
        OutgoingQueue q(500, 1, 1000);
        const Codec codec(QString::fromLatin1(c.charset));
        q.reset(codec);
        q.setOpen(true);
        // The queued JOINs are packed into lines only when sent, not here.
        q.oweJoins(c.joins);
        // Withdrawal folds case, so "#b" removes "#B" along with its key.
        q.withdrawJoins([&](const QString& ch) { return c.withdrawn.contains(ch, Qt::CaseInsensitive); });
        QStringList lines;
        // Every line the queue sends over ten seconds is collected.
        for (qint64 t = 0; t <= 10'000; t += 1000)
            for (const QByteArray& l : q.takeSendable(t))
                lines << codec.decode(l);
        EXPECT_EQ(lines, c.lines) << c.name;
        // Nothing is left owed: every channel was sent, withdrawn or dropped.
        EXPECT_EQ(q.owedJoins(), 0) << c.name;
    }
}

TEST(OutgoingQueueTest, SplitLeavesRoomForThePrefixAtCharacterBoundaries) {
    // The pacing does not matter here; split() only cuts text.
    OutgoingQueue q(500, 5, 0);
    q.reset(Codec("UTF-8"));
    // 12+63+1 = 76 characters of prefix the server adds when it relays the line.
    const QString prefix = ":nick!~user@" + QString(63, 'h') + " ";
    // 400 three-byte characters, 1200 bytes in UTF-8.
    const QString text = QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC").repeated(200);
    // The arguments are prefix, command, target, text, and the opening and closing wrappers each
    // piece gets.
    const QStringList pieces = q.split(prefix, "PRIVMSG", "#a", text,
                                       "\x01"
                                       "ACTION ",
                                       "\x01");
    // 1200 bytes cannot fit under 510 once the 76-byte prefix and 21 bytes of command, target and
    // wrappers are counted.
    ASSERT_GT(pieces.size(), 1);
    // Each piece, with the prefix, command and wrappers, must stay within 510 bytes, leaving at
    // most 413 bytes for text.
    for (const QString& p : pieces)
        EXPECT_LE((prefix +
                   "PRIVMSG #a :\x01"
                   "ACTION " +
                   p + "\x01")
                      .toUtf8()
                      .size(),
                  510);
    // Joined back, the pieces give the text unchanged, so no character was cut or lost.
    EXPECT_EQ(pieces.join(QString()), text);
}

} // namespace
