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

Notification fromChannel(int i) {
    const QString channel = QStringLiteral("#c") + QString::number(i);
    return {"net\n" + channel, "x in " + channel + "@net", "1"};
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
    // The window of the last "N more" ends at 3000 to the millisecond.
    EXPECT_TRUE(c.offer(a, 3000));
    EXPECT_TRUE(c.due(3000).empty());
    EXPECT_TRUE(c.offer(b, 3001));
}

// Below the bounds nothing is ever held, so nothing is ever summed up.
TEST(CoalescerTest, AQuietWindowTellsNothing) {
    Coalescer c;
    EXPECT_TRUE(c.offer(fromChannel(1), 0));
    EXPECT_TRUE(c.due(0).empty());
    EXPECT_EQ(c.nextDueMs(), -1);
    EXPECT_TRUE(c.due(10000).empty());
    EXPECT_TRUE(c.offer(fromChannel(2), 10000));
    EXPECT_TRUE(c.due(20000).empty());
}

// 20 in any 10 s window across all channels: the 20th shows, the 21st is
// held until the window's last millisecond is over, then told as one
// summary that opens the next window.
TEST(CoalescerTest, AtMostTwentyInTenSecondsAcrossChannels) {
    Coalescer c;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(c.offer(fromChannel(i), i)) << i;
    EXPECT_FALSE(c.offer(fromChannel(20), 20)) << "the 21st in the window";
    EXPECT_FALSE(c.offer(fromChannel(21), 9999));
    EXPECT_EQ(c.nextDueMs(), 10000);
    EXPECT_TRUE(c.due(9999).empty());
    const auto summary = c.due(10000);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].body.toStdString(), "2 more messages");
    EXPECT_TRUE(c.due(10000).empty()) << "told once";
    // The summary took the new window's first place: 19 more fit.
    for (int i = 0; i < 19; ++i)
        ASSERT_TRUE(c.offer(fromChannel(100 + i), 10000 + i)) << i;
    EXPECT_FALSE(c.offer(fromChannel(200), 19999)) << "the 21st of the second window";
    EXPECT_TRUE(c.offer(fromChannel(201), 20000));
    const auto next = c.due(20000);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].body.toStdString(), "1 more message");
}

// The window ending while no due() ran yet: the first line after it opens
// the next window, and the summary still comes first from due().
TEST(CoalescerTest, ALineAtTheWindowsEndOpensTheNextOne) {
    Coalescer c;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(c.offer(fromChannel(i), 0));
    EXPECT_FALSE(c.offer(fromChannel(20), 5000));
    EXPECT_TRUE(c.offer(fromChannel(21), 10000));
    EXPECT_EQ(c.nextDueMs(), 10000);
    const auto summary = c.due(10000);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].body.toStdString(), "1 more message");
    EXPECT_EQ(c.nextDueMs(), -1);
}

// A channel's second ending while no due() ran yet: the next line joins
// the "N more" still owed instead of opening a window that drops it.
TEST(CoalescerTest, ALineAfterTheChannelsSecondJoinsTheOwedCount) {
    Coalescer c;
    const Notification a{"net\n#a", "x in #a@net", "1"};
    EXPECT_TRUE(c.offer(a, 0));
    EXPECT_FALSE(c.offer(a, 100));
    EXPECT_FALSE(c.offer(a, 1500)) << "the second is over, its count not told yet";
    const auto more = c.due(1500);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].body.toStdString(), "2 more");
    EXPECT_EQ(c.nextDueMs(), -1);
}

// A channel's "N more" counts against the global bound too, and is held
// into the summary when the window is full.
TEST(CoalescerTest, ChannelSummariesCountAgainstTheGlobalBound) {
    Coalescer c;
    EXPECT_TRUE(c.offer(fromChannel(0), 0));
    EXPECT_FALSE(c.offer(fromChannel(0), 1)); // held by the channel's second
    for (int i = 1; i < 20; ++i)
        ASSERT_TRUE(c.offer(fromChannel(i), 2));
    EXPECT_TRUE(c.due(1000).empty()) << "the window is full: the channel's one line goes to the summary";
    EXPECT_EQ(c.nextDueMs(), 10000);
    const auto summary = c.due(10000);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].body.toStdString(), "1 more message");
}

// 50,000 private senders within 18 s: a bounded number of notifications,
// and every line is either shown or counted in a summary.
TEST(CoalescerTest, AFloodOfSendersStaysBounded) {
    NotifyRules rules;
    Coalescer c;
    int shown = 0;
    qint64 told = 0;
    auto take = [&](const std::vector<Notification>& due) {
        for (const Notification& n : due) {
            ++shown;
            if (n.channelKey.isEmpty())
                told += n.body.section(u' ', 0, 0).toLongLong();
        }
    };
    for (int i = 0; i < 50000; ++i) {
        const qint64 now = qint64(i) * 18000 / 50000;
        const QString nick = QStringLiteral("bot") + QString::number(i);
        Notification n;
        ASSERT_TRUE(rules.take(msg("net", nick, nick, "buy now"), n));
        take(c.due(now));
        if (c.offer(n, now)) {
            ++shown;
            ++told;
        }
    }
    for (qint64 now = 18000; c.nextDueMs() >= 0; now = std::max(now + 1, c.nextDueMs()))
        take(c.due(now));
    // Windows from 0, 10000 and 20000 (the last holds the summary alone).
    EXPECT_EQ(shown, 41);
    EXPECT_EQ(told, 50000);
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
