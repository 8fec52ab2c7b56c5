/*
 * Tests for wall::AutoOp and its member-matching helpers, driven mostly by tables of cases. The
 * first table passes an event kind and its text to AutoOp::commandFor. A stub member-list callback
 * returns a fixed answer, and the test checks the channel and MODE line that come back. Another
 * test records what the callback is asked, and when. The rule table runs each joining user through
 * MatchesMember under both the Prefix and the Exact rule, and a last test runs AddressMatches on a
 * pattern with many stars.
 */
#include "AutoOp.h"

#include "CaseName.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace {

using tolvane::test::PrintTo;

// One commandFor case: the kind and reValue go in, and channel and line are what must come out.
// Per the rows, only an answer of 1 to a JOIN gives a command. A 0, a -1, a PART, a NICK, a CR/LF
// in the nick or a control character in the channel all give an empty command.
struct AutoOpCase {
    const char* name;
    const char* kind;
    QString reValue;
    qint16 memberAnswer; // what the member list says of the joining nick
    QString channel;     // of the command; empty: no command
    QString line;
};

// clang-format off
const AutoOpCase kCases[] = {
    {"member_joins", "JOIN_MESSAGE", "oper o@home.example.jp #a", 1, "#a", "/MODE #a +o oper"},
    {"japanese_channel", "JOIN_MESSAGE", QStringLiteral("oper o@h #日本語"), 1, QStringLiteral("#日本語"), QStringLiteral("/MODE #日本語 +o oper")},
    {"stranger_joins", "JOIN_MESSAGE", "guest g@h #a", 0, {}, {}},
    {"only_one_means_member", "JOIN_MESSAGE", "oper o@h #a", -1, {}, {}},
    {"member_parts", "PART_MESSAGE", "oper o@h #a bye", 1, {}, {}},
    {"member_changes_nick", "NICK_MESSAGE", "oper oper2", 1, {}, {}},
    {"line_break_in_nick", "JOIN_MESSAGE", "op\r\nQUIT o@h #a", 1, {}, {}},
    {"control_in_channel", "JOIN_MESSAGE", QStringLiteral("oper o@h #a\u0007"), 1, {}, {}},
};
// clang-format on

class AutoOpTest : public testing::TestWithParam<AutoOpCase> {};

// The callback ignores its three words and returns the row's memberAnswer, so each row sets only
// what the member list says.
TEST_P(AutoOpTest, CommandForTheEvent) {
    const AutoOpCase& c = GetParam();
    const wall::AutoOp rule([&](const QString&, const QString&, const QString&) { return c.memberAnswer; });
    // The kind is kept as a plain char literal in the table and turned into a QString here, from
    // Latin-1.
    const wall::AutoOpCommand command = rule.commandFor(QString::fromLatin1(c.kind), c.reValue);
    EXPECT_EQ(command.channel, c.channel);
    EXPECT_EQ(command.line, c.line);
    // isEmpty must agree with the expected line alone; for stranger_joins the line is empty, so
    // isEmpty must be true.
    EXPECT_EQ(command.isEmpty(), c.line.isEmpty());
}

// Each row's name becomes the test's name suffix, so names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AutoOpTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutoOpRuleTest, AsksTheMemberListWithTheJoinsWordsAndOnlyForAJoin) {
    QStringList asked;
    const wall::AutoOp rule([&](const QString& nick, const QString& address, const QString& channel) {
        asked << nick + QLatin1Char('|') + address + QLatin1Char('|') + channel;
        // Returning 0 means no command results; only the recorded questions matter here.
        return qint16(0);
    });
    rule.commandFor(QStringLiteral("JOIN_MESSAGE"), QStringLiteral("oper o@home.example.jp #a"));
    rule.commandFor(QStringLiteral("PART_MESSAGE"), QStringLiteral("oper o@home.example.jp #a"));
    EXPECT_EQ(asked, QStringList{"oper|o@home.example.jp|#a"});

    // This AutoOp is built from a default wall::AutoOpTest instead of a lambda, and a JOIN through
    // it must give an empty command.
    const wall::AutoOp noList{wall::AutoOpTest()};
    EXPECT_TRUE(noList.commandFor(QStringLiteral("JOIN_MESSAGE"), QStringLiteral("oper o@h #a")).isEmpty());
}

// ---------------------------------------------------------------- the two rules

using wall::AutoOpRule;

// A member entry (nick, address, and a channel that is empty in most rows), then the joining
// user's nick, address and channel.
struct RuleCase {
    const char* name;
    QString memberNick;
    QString memberAddress;
    QString memberChannel;
    QString nick;
    QString address;
    QString channel;
    bool prefix; // matched by the default rule
    bool exact;  // matched by the exact rule
};

// clang-format off
const RuleCase kRuleCases[] = {
    // The member of the report, and the look-alike the default rule lets in.
    {"member_itself",              "taro", "taro@host.example.jp", "", "taro",     "taro@host.example.jp",    "#a", true,  true},
    {"look_alike",                 "taro", "taro@host.example.jp", "", "taroEVIL", "mallory@evil.example.jp", "#a", true,  false},
    {"other_host_same_domain",     "taro", "taro@host.example.jp", "", "taro",     "taro@dialup.example.jp",  "#a", true,  false},
    {"other_user_same_host",       "taro", "taro@host.example.jp", "", "taro",     "eve@host.example.jp",     "#a", true,  false},
    {"nick_with_suffix",           "taro", "taro@host.example.jp", "", "taro_",    "taro@host.example.jp",    "#a", true,  false},
    {"shorter_nick",               "taro", "taro@host.example.jp", "", "tar",      "taro@host.example.jp",    "#a", false, false},
    {"other_domain",               "taro", "taro@host.example.jp", "", "taro",     "taro@host.example.com",   "#a", false, false},
    // Letter case: exact compares nicks as servers do, addresses as written.
    {"nick_upper_case",            "taro", "taro@host.example.jp", "", "TARO",     "taro@host.example.jp",    "#a", false, true},
    {"nick_brackets_fold",         "[taro]", "t@h.example.jp",     "", "{TARO}",   "t@h.example.jp",          "#a", false, true},
    {"nick_backslash_and_tilde",   "a\\b~", "t@h.example.jp",     "", "A|B^",     "t@h.example.jp",          "#a", false, true},
    {"nick_non_ascii_as_written",  QStringLiteral("たろう"), "t@h.example.jp", "", QStringLiteral("タロウ"), "t@h.example.jp", "#a", false, false},
    {"nick_tilde_folds_to_caret",  "a^", "t@h.example.jp",         "", "a~",       "t@h.example.jp",          "#a", false, true},
    {"address_case_counts",        "taro", "taro@host.example.jp", "", "taro",     "taro@HOST.example.jp",    "#a", true,  false},
    // A "*" in the member's address; nothing else is special.
    {"glob_any_host",              "taro", "taro@*",               "", "taro",     "taro@anywhere.example",   "#a", false, true},
    {"glob_domain",                "taro", "taro@*.example.jp",    "", "taro",     "taro@p1.example.jp",      "#a", true,  true},
    {"glob_domain_other_domain",   "taro", "taro@*.example.jp",    "", "taro",     "taro@evil.example.jp.attacker.net", "#a", false, false},
    {"glob_domain_suffix_trick",   "taro", "taro@*.example.jp",    "", "taro",     "taro@evilexample.jp",     "#a", false, false},
    {"glob_empty_run",             "taro", "*taro@host.example.jp", "", "taro",    "taro@host.example.jp",    "#a", true,  true},
    {"glob_ident_tilde",           "taro", "*taro@host.example.jp", "", "taro",    "~taro@host.example.jp",   "#a", true,  true},
    {"glob_two_stars",             "taro", "*@*.example.jp",       "", "taro",     "x@y.example.jp",          "#a", true,  true},
    {"glob_star_only",             "taro", "*",                    "", "taro",     "anyone@anywhere",         "#a", true,  true},
    {"glob_backtracks",            "taro", "t*o@h*h.jp",           "", "taro",     "tooo@hahah.jp",           "#a", true,  true},
    {"question_mark_is_plain",     "taro", "taro@h?st.jp",         "", "taro",     "taro@host.jp",            "#a", true,  false},
    {"star_in_joining_address_is_plain", "taro", "taro@host.jp",   "", "taro",     "taro@*",                  "#a", false, false},
    // The channel part keeps its meaning under both rules.
    {"channel_matches",            "taro", "taro@host.example.jp", "#a", "taro",   "taro@host.example.jp",    "#a", true,  true},
    {"channel_differs",            "taro", "taro@host.example.jp", "#a", "taro",   "taro@host.example.jp",    "#b", false, false},
    {"channel_case_counts",        "taro", "taro@host.example.jp", "#a", "taro",   "taro@host.example.jp",    "#A", false, false},
    {"empty_join",                 "taro", "taro@host.example.jp", "", "",         "",                        "",   false, false},
};
// clang-format on

class AutoOpRuleTableTest : public testing::TestWithParam<RuleCase> {};

TEST_P(AutoOpRuleTableTest, EachRule) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(wall::MatchesMember(AutoOpRule::Prefix, c.memberNick, c.memberAddress, c.memberChannel, c.nick, c.address,
                                  c.channel),
              c.prefix);
    EXPECT_EQ(wall::MatchesMember(AutoOpRule::Exact, c.memberNick, c.memberAddress, c.memberChannel, c.nick, c.address,
                                  c.channel),
              c.exact);
}

// Names come from the rows, as in the first suite.
INSTANTIATE_TEST_SUITE_P(Cases, AutoOpRuleTableTest, testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutoOpGlobTest, ManyStarsAgainstALongAddressStayCheap) {
    // A pattern that makes naive backtracking explode; answered at once.
    const QString pattern = QString(QStringLiteral("*a")).repeated(30) + QStringLiteral("b");
    const QString address = QString(QLatin1Char('a')).repeated(5000);
    // 5000 letters 'a' with no 'b' cannot match. The same address with a 'b' appended must match,
    // which tests both answers. No time limit is set, so a slow matcher shows up only as a long
    // run.
    EXPECT_FALSE(wall::AddressMatches(pattern, address));
    EXPECT_TRUE(wall::AddressMatches(pattern, address + QStringLiteral("b")));
}

} // namespace
