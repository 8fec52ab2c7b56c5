#include "AutoOp.h"

#include "CaseName.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace {

using tolvane::test::PrintTo;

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

TEST_P(AutoOpTest, CommandForTheEvent) {
    const AutoOpCase& c = GetParam();
    const wall::AutoOp rule([&](const QString&, const QString&, const QString&) { return c.memberAnswer; });
    const wall::AutoOpCommand command = rule.commandFor(QString::fromLatin1(c.kind), c.reValue);
    EXPECT_EQ(command.channel, c.channel);
    EXPECT_EQ(command.line, c.line);
    EXPECT_EQ(command.isEmpty(), c.line.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoOpTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutoOpRuleTest, AsksTheMemberListWithTheJoinsWordsAndOnlyForAJoin) {
    QStringList asked;
    const wall::AutoOp rule([&](const QString& nick, const QString& address, const QString& channel) {
        asked << nick + QLatin1Char('|') + address + QLatin1Char('|') + channel;
        return qint16(0);
    });
    rule.commandFor(QStringLiteral("JOIN_MESSAGE"), QStringLiteral("oper o@home.example.jp #a"));
    rule.commandFor(QStringLiteral("PART_MESSAGE"), QStringLiteral("oper o@home.example.jp #a"));
    EXPECT_EQ(asked, QStringList{"oper|o@home.example.jp|#a"});

    const wall::AutoOp noList{wall::AutoOpTest()};
    EXPECT_TRUE(noList.commandFor(QStringLiteral("JOIN_MESSAGE"), QStringLiteral("oper o@h #a")).isEmpty());
}

} // namespace
