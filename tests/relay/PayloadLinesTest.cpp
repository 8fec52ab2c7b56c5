/*
 * Checks the relay's payload-line builders byte for byte, running every line case under every
 * fixed clock, so each line is seen with a normal stamp, a negative one and one past 2038.
 * Expected text holds the placeholder {T}, which the test replaces with the clock's stamp text
 * before comparing. MES and MSG rows must come out empty when the stamp is negative. The rows also
 * show that control characters in names become U+FFFD while the last, free-text field is kept as
 * given. Two plain tests check IrcKindTag's kind-name mapping and NumberText's formatting.
 */
#include "PayloadLines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using base::Clock;
using base::FixedClock;

// The clocks every line is built under, with the stamp text they give.
struct ClockCase {
    const char* name;
    // Built from a local date-time and -540. The rows show local 1970-01-01 00:00 giving -32400,
    // nine hours before the epoch.
    FixedClock clock;
    // The decimal text expected in place of {T}. 2208988800 is above 2147483647, so the builders
    // must not hold the stamp in 32 bits.
    const char* stamp;
};

// clang-format off
const ClockCase kClocks[] = {
    {"Japan2001", FixedClock({2001, 1, 1, 9, 0, 0}, -540), "978307200"},
    {"FirstHourOf1970InJapan", FixedClock({1970, 1, 1, 0, 0, 0}, -540), "-32400"},
    {"After2038", FixedClock({2040, 1, 1, 9, 0, 0}, -540), "2208988800"},
};
// clang-format on

// One payload line. "{T}" in expected stands for the stamp text; chat lines
// are empty when the stamp is negative.
struct LineCase {
    const char* name;
    // Gets only the clock, with every other argument fixed inside the lambda, so one list of lines
    // combines with every clock.
    std::function<QString(const Clock&)> build;
    // Empty means the builder must return nothing, as for unknown IRC kind names.
    QString expected;
    // Defaults to false, so only the MES and MSG rows that set it expect an empty line under the
    // 1970 clock.
    bool emptyWhenNegative = false;
};

// Kept at namespace scope so the captureless lambdas in kLines can use it.
const QString S = QStringLiteral("srv");

// clang-format off
const LineCase kLines[] = {
    {"Mes", [](const Clock& c) { return relay::BuildMesLine(c, S, "#ch", "nick", "hello"); },
     "MES;{T};srv;#ch;nick;hello", true},
    {"MesSeparatorInTextNotProtected", [](const Clock& c) { return relay::BuildMesLine(c, S, "#ch", "nick", "a;b"); },
     "MES;{T};srv;#ch;nick;a;b", true},
    {"MesOwnMessageHasEmptyNick", [](const Clock& c) { return relay::BuildMesLine(c, S, "#ch", "", "hi"); },
     "MES;{T};srv;#ch;;hi", true},
    {"Msg", [](const Clock& c) { return relay::BuildMsgLine(c, S, "#ch", "nick", "hello"); },
     "MSG\t{T}\tsrv\t#ch\tnick\thello", true},
    {"MsgTabInTextNotProtected", [](const Clock& c) { return relay::BuildMsgLine(c, S, "#ch", "nick", "a\tb"); },
     "MSG\t{T}\tsrv\t#ch\tnick\ta\tb", true},
    {"MsgJapaneseKeptAsIs",
     [](const Clock& c) { return relay::BuildMsgLine(c, S, QStringLiteral("#日本"), "nick", QStringLiteral(" こんにちは ")); },
     QStringLiteral("MSG\t{T}\tsrv\t#日本\tnick\t こんにちは "), true},
    {"Scrt", [](const Clock& c) { return relay::BuildScrtLine(c, "svc", "func", "ret val"); },
     "SCRT\t{T}\tsvc\tfunc\tret val"},
    {"Ctcp", [](const Clock& c) { return relay::BuildCtcpLine(c, S, "#ch", "nick", "u@host", 7, "VERSION"); },
     "CTCP\t{T}\tsrv\t#ch\t7\tnick\tu@host\tVERSION"},
    {"CtcpNegativeType", [](const Clock& c) { return relay::BuildCtcpLine(c, S, "#ch", "nick", "u@host", -1, "PING 1"); },
     "CTCP\t{T}\tsrv\t#ch\t-1\tnick\tu@host\tPING 1"},
    {"Num", [](const Clock& c) { return relay::BuildNumLine(c, 376, "End of MOTD"); }, "NUM\t{T}\t376\tEnd of MOTD"},
    {"NumZero", [](const Clock& c) { return relay::BuildNumLine(c, 0, ""); }, "NUM\t{T}\t0\t"},
    {"NumNegative", [](const Clock& c) { return relay::BuildNumLine(c, -5, "x"); }, "NUM\t{T}\t-5\tx"},
    {"Nick", [](const Clock& c) { return relay::BuildIrcLine(c, S, "NICK_MESSAGE", "old new"); },
     "NICK\t{T}\tsrv\told\tnew"},
    {"JoinPutsChannelFirst", [](const Clock& c) { return relay::BuildIrcLine(c, S, "JOIN_MESSAGE", "nick u@host #ch"); },
     "JOIN\t{T}\tsrv\t#ch\tnick\tu@host"},
    {"JoinSingleWord", [](const Clock& c) { return relay::BuildIrcLine(c, S, "JOIN_MESSAGE", "nick"); },
     "JOIN\t{T}\tsrv\t\tnick\t"},
    {"QuitCarriesRestFromThirdWord",
     [](const Clock& c) { return relay::BuildIrcLine(c, S, "QUIT_MESSAGE", "nick u@host Quit:  see you  later"); },
     "QUIT\t{T}\tsrv\tnick\tu@host\tQuit:  see you  later"},
    {"QuitTwoWords", [](const Clock& c) { return relay::BuildIrcLine(c, S, "QUIT_MESSAGE", "nick u@host"); },
     "QUIT\t{T}\tsrv\tnick\tu@host\t"},
    {"Mode", [](const Clock& c) { return relay::BuildIrcLine(c, S, "MODE_MESSAGE", "op #ch +ov a b c"); },
     "MODE\t{T}\tsrv\top\t#ch\t+ov\ta\tb c"},
    {"Topic", [](const Clock& c) { return relay::BuildIrcLine(c, S, "TOPIC_MESSAGE", "nick u@host #ch new topic"); },
     "TOPIC\t{T}\tsrv\tnick\tu@host\t#ch\tnew topic"},
    {"Names", [](const Clock& c) { return relay::BuildIrcLine(c, S, "NAMES_MESSAGE", "#ch @a +b c"); },
     "NAMES\t{T}\tsrv\t#ch\t@a +b c"},
    {"PartPutsChannelFirst",
     [](const Clock& c) { return relay::BuildIrcLine(c, S, "PART_MESSAGE", "nick u@host #ch bye all"); },
     "PART\t{T}\tsrv\t#ch\tnick\tu@host\tbye all"},
    {"KickWhole", [](const Clock& c) { return relay::BuildIrcLine(c, S, "KICK_MESSAGE", "op #ch nick why"); },
     "KICK\t{T}\tsrv\top #ch nick why"},
    {"InviteWhole", [](const Clock& c) { return relay::BuildIrcLine(c, S, "INVITE_MESSAGE", "a #b"); },
     "INVITE\t{T}\tsrv\ta #b"},
    {"ActionWhole", [](const Clock& c) { return relay::BuildIrcLine(c, S, "ACTION_MESSAGE", "waves  twice"); },
     "ACTION\t{T}\tsrv\twaves  twice"},
    {"IsonWhole", [](const Clock& c) { return relay::BuildIrcLine(c, S, "ISON_MESSAGE", "a b"); },
     "ISON\t{T}\tsrv\ta b"},
    {"WhoisWhole", [](const Clock& c) { return relay::BuildIrcLine(c, S, "WHOIS_MESSAGE", "a b"); },
     "WHOIS\t{T}\tsrv\ta b"},
    {"WhoWhole", [](const Clock& c) { return relay::BuildIrcLine(c, S, "WHO_MESSAGE", ""); }, "WHO\t{T}\tsrv\t"},
    // A control character in a name never splits the name into two fields;
    // the free text of the last field stays as it came.
    {"MsgTabInChannelAndNick",
     [](const Clock& c) { return relay::BuildMsgLine(c, "s\x1bv", "#x\tboss", "n\ri\x7f", "a\tb"); },
     QStringLiteral("MSG\t{T}\ts\uFFFDv\t#x\uFFFDboss\tn\uFFFDi\uFFFD\ta\tb"), true},
    // Only controls: a blank, first of the printable characters, stays.
    {"MsgBlankInSettingKept",
     [](const Clock& c) { return relay::BuildMsgLine(c, "my net", "#ch", "nick\x1f", "hi"); },
     QStringLiteral("MSG\t{T}\tmy net\t#ch\tnick\uFFFD\thi"), true},
    {"MesTabInChannelKept", [](const Clock& c) { return relay::BuildMesLine(c, S, "#x\tboss", "nick", "hi"); },
     "MES;{T};srv;#x\tboss;nick;hi", true},
    {"CtcpTabInNames",
     [](const Clock& c) { return relay::BuildCtcpLine(c, S, "#x\tb", "n\tk", "u@\th", 7, "V\tX"); },
     QStringLiteral("CTCP\t{T}\tsrv\t#x\uFFFDb\t7\tn\uFFFDk\tu@\uFFFDh\tV\tX")},
    {"ScrtTabInNames", [](const Clock& c) { return relay::BuildScrtLine(c, "s\tv", QStringLiteral("f\0n"), "r\tv"); },
     QStringLiteral("SCRT\t{T}\ts\uFFFDv\tf\uFFFDn\tr\tv")},
    {"JoinTabInChannelWord",
     [](const Clock& c) { return relay::BuildIrcLine(c, S, "JOIN_MESSAGE", "ni\tck u@h #x\tboss"); },
     QStringLiteral("JOIN\t{T}\tsrv\t#x\uFFFDboss\tni\uFFFDck\tu@h")},
    {"QuitReasonKeptAsIs", [](const Clock& c) { return relay::BuildIrcLine(c, S, "QUIT_MESSAGE", "n u@h bye\tnow"); },
     "QUIT\t{T}\tsrv\tn\tu@h\tbye\tnow"},
    {"UnknownKindIsEmpty", [](const Clock& c) { return relay::BuildIrcLine(c, S, "PING_MESSAGE", "a b"); }, ""},
    {"EmptyKindIsEmpty", [](const Clock& c) { return relay::BuildIrcLine(c, S, "", "a b"); }, ""},
    {"KindNameIsCaseSensitive", [](const Clock& c) { return relay::BuildIrcLine(c, S, "join_message", "a b c"); }, ""},
    {"KindNameWithoutSuffix", [](const Clock& c) { return relay::BuildIrcLine(c, S, "JOIN", "a b c"); }, ""},
};
// clang-format on

class PayloadLineTest : public testing::TestWithParam<std::tuple<ClockCase, LineCase>> {};

TEST_P(PayloadLineTest, ExactBytes) {
    const auto& [clock, line] = GetParam();
    QString expected = line.expected;
    // Replaces every {T}, so a line with the stamp in two places would still compare correctly.
    expected.replace(QStringLiteral("{T}"), QString::fromLatin1(clock.stamp));
    // For example, Mes under FirstHourOf1970InJapan expects "" rather than
    // "MES;-32400;srv;#ch;nick;hello".
    if (line.emptyWhenNegative && clock.stamp[0] == '-')
        expected.clear();
    const QString built = line.build(clock.clock);
    EXPECT_EQ(built, expected);
    // QString's == counts a null string equal to an empty one, so this check states that rule
    // openly: null or empty output is accepted exactly where empty text is expected.
    EXPECT_EQ(built.isNull() || built.isEmpty(), expected.isEmpty());
}

// Combine yields every pair of a clock and a line.
INSTANTIATE_TEST_SUITE_P(Lines, PayloadLineTest,
                         testing::Combine(testing::ValuesIn(kClocks), testing::ValuesIn(kLines)),
                         [](const testing::TestParamInfo<std::tuple<ClockCase, LineCase>>& i) {
                             // Line name first, then clock name, e.g. Mes_Japan2001, so failures
                             // group by line.
                             return std::string(std::get<1>(i.param).name) + "_" + std::get<0>(i.param).name;
                         });

struct TagCase {
    const char* kind;
    const char* tag;
};

// Thirteen kind names map to their name without "_MESSAGE". Empty, unknown, trailing-blank and
// mixed-case names must all give empty text.
TEST(IrcKindTagTest, ThirteenKindsAndNothingElse) {
    // clang-format off
    const TagCase cases[] = {
        {"NICK_MESSAGE", "NICK"}, {"JOIN_MESSAGE", "JOIN"},     {"QUIT_MESSAGE", "QUIT"},
        {"MODE_MESSAGE", "MODE"}, {"TOPIC_MESSAGE", "TOPIC"},   {"NAMES_MESSAGE", "NAMES"},
        {"PART_MESSAGE", "PART"}, {"KICK_MESSAGE", "KICK"},     {"INVITE_MESSAGE", "INVITE"},
        {"ACTION_MESSAGE", "ACTION"}, {"ISON_MESSAGE", "ISON"}, {"WHOIS_MESSAGE", "WHOIS"},
        {"WHO_MESSAGE", "WHO"},   {"", ""},                     {"PRIVMSG_MESSAGE", ""},
        {"WHO_MESSAGE ", ""},     {"Who_Message", ""},
    };
    // clang-format on
    for (const TagCase& c : cases)
        EXPECT_EQ(relay::IrcKindTag(QString::fromLatin1(c.kind)), QString::fromLatin1(c.tag)) << c.kind;
}

struct NumberCase {
    qint64 value;
    const char* text;
};

// 2147483648 is one past the 32-bit maximum, checking that NumberText keeps the full qint64 value.
// Negatives get a minus sign, positives no plus and no padding.
TEST(NumberTextTest, NoBlankNoPlus) {
    // clang-format off
    const NumberCase cases[] = {
        {0, "0"}, {1, "1"}, {-1, "-1"}, {32767, "32767"}, {-32768, "-32768"}, {2147483648LL, "2147483648"},
    };
    // clang-format on
    for (const NumberCase& c : cases)
        EXPECT_EQ(relay::NumberText(c.value), QString::fromLatin1(c.text)) << c.text;
}

} // namespace
