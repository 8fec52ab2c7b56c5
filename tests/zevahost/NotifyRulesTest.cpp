// zeva-notify's rules: which payload lines notify, with which title and
// body, and how bursts of a channel are held back.

#include "NotifyRules.h"

#include <gtest/gtest.h>

using namespace zevanotify;

namespace {

struct LineCase {
    const char* name;
    QString line;
    bool notifies;
    QString title;
    QString body;
};

class NotifyRulesTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(NotifyRulesTest, Line) {
    NotifyRules rules;
    rules.setFallbackNick(QStringLiteral("fallback"));
    rules.setNick(QStringLiteral("net"), QStringLiteral("mine"));
    rules.setWords({QStringLiteral("release"), QStringLiteral("締め切り")});
    Notification n;
    const LineCase& c = GetParam();
    ASSERT_EQ(rules.take(c.line, n), c.notifies);
    if (c.notifies) {
        EXPECT_EQ(n.title.toStdString(), c.title.toStdString());
        EXPECT_EQ(n.body.toStdString(), c.body.toStdString());
    }
}

const QString T = QStringLiteral("\t");
QString msg(const QString& server, const QString& channel, const QString& nick, const QString& text) {
    return QStringLiteral("MSG") + T + "1700000000" + T + server + T + channel + T + nick + T + text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lines, NotifyRulesTest, ::testing::Values(
    LineCase{"private", msg("net", "alice", "alice", "hi there"), true, "alice@net", "hi there"},
    LineCase{"private_markup", msg("net", "bob", "bob", "<b>x</b> & y"), true, "bob@net", "&lt;b&gt;x&lt;/b&gt; &amp; y"},
    LineCase{"highlight_nick", msg("net", "#dev", "carol", "ping Mine: look"), true, "carol in #dev@net", "ping Mine: look"},
    LineCase{"highlight_word", msg("net", "#dev", "carol", "the RELEASE is out"), true, "carol in #dev@net", "the RELEASE is out"},
    LineCase{"highlight_japanese", msg("net", "#日本", "さくら", "明日が締め切りです"), true, "さくら in #日本@net", "明日が締め切りです"},
    LineCase{"text_with_tab", msg("net", "dave", "dave", "a\tb"), true, "dave@net", "a\tb"},
    LineCase{"ordinary", msg("net", "#dev", "carol", "nothing to see"), false, "", ""},
    LineCase{"part_of_word", msg("net", "#dev", "carol", "mineral releases"), false, "", ""},
    LineCase{"own_line", msg("net", "#dev", "", "mine said release"), false, "", ""},
    LineCase{"own_private", msg("net", "alice", "", "hello"), false, "", ""},
    LineCase{"fallback_nick", msg("other", "#x", "eve", "fallback?"), true, "eve in #x@other", "fallback?"},
    LineCase{"nick_of_other_server", msg("other", "#x", "eve", "mine?"), false, "", ""},
    LineCase{"action_highlight", "ACTION" + T + "1" + T + "net" + T + "frank f@h #dev waves at mine", true,
             "frank in #dev@net", "* frank waves at mine"},
    LineCase{"own_action", "ACTION" + T + "1" + T + "net" + T + "mine m@h #dev waves at mine", false, "", ""},
    LineCase{"ctcp", "CTCP" + T + "1" + T + "net" + T + "alice" + T + "0" + T + "alice" + T + "a@h" + T + "VERSION", false, "", ""},
    LineCase{"num", "NUM" + T + "1" + T + "1" + T + "Welcome mine", false, "", ""},
    LineCase{"short_msg", "MSG" + T + "1" + T + "net", false, "", ""},
    LineCase{"ktw_line", "MES;1;net;alice;alice;hi", false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(NotifyRulesNickTest, FollowsTheUsersNickChange) {
    NotifyRules rules;
    rules.setNick("net", "mine");
    Notification n;
    EXPECT_FALSE(rules.take("NICK\t1\tnet\tsomeone\tother", n));
    EXPECT_EQ(rules.nickOn("net"), "mine");
    EXPECT_FALSE(rules.take("NICK\t1\tnet\tmine\tnewmine", n));
    EXPECT_EQ(rules.nickOn("net"), "newmine");
    EXPECT_TRUE(rules.take(msg("net", "#c", "x", "newmine!"), n));
    EXPECT_FALSE(rules.take(msg("net", "#c", "x", "mine!"), n));
}

TEST(CoalescerTest, OnePerSecondPerChannelThenNMore) {
    Coalescer c;
    const Notification a{"net\n#a", "x in #a@net", "1"};
    const Notification b{"net\n#b", "y in #b@net", "1"};
    EXPECT_TRUE(c.offer(a, 0));
    EXPECT_TRUE(c.offer(b, 10)) << "channels count apart";
    EXPECT_EQ(c.nextDueMs(), -1);
    EXPECT_FALSE(c.offer(a, 100));
    EXPECT_FALSE(c.offer(a, 200));
    EXPECT_FALSE(c.offer(a, 999));
    EXPECT_EQ(c.nextDueMs(), 1000);
    EXPECT_TRUE(c.due(999).empty());
    const auto more = c.due(1000);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].body, "3 more");
    EXPECT_EQ(more[0].title, "x in #a@net");
    // The "N more" took this second.
    EXPECT_FALSE(c.offer(a, 1500));
    EXPECT_EQ(c.due(2000).front().body, "1 more");
    EXPECT_TRUE(c.due(3000).empty());
    EXPECT_TRUE(c.offer(a, 3001));
    EXPECT_TRUE(c.offer(b, 3001));
}

TEST(ContainsWordTest, Boundaries) {
    EXPECT_TRUE(containsWord("hey ann!", "Ann"));
    EXPECT_FALSE(containsWord("announce", "ann"));
    EXPECT_FALSE(containsWord("joann", "ann"));
    EXPECT_TRUE(containsWord("ann_x ann", "ann"));
    EXPECT_TRUE(containsWord("さくらさん", "さくら"));
    EXPECT_FALSE(containsWord("anything", ""));
}

} // namespace
