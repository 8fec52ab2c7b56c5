// The wall's plain text rules: the pane limit, the history ring, reading the
// client's server and channel lists, display lines and the vertical layout.

#include "ChannelTable.h"
#include "HistoryRing.h"
#include "PaneBacklog.h"
#include "PaneText.h"
#include "Twips.h"
#include "WallCore.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wall;

namespace {

QString lines(std::initializer_list<const char*> ls) {
    QString s;
    for (const char* l : ls)
        s += QString::fromUtf8(l) + QStringLiteral("\r\n");
    return s;
}

} // namespace

// The pane limit is 2048 characters (4096 bytes of UTF-16); the values below
// are the limit's own, not the code's constant, so a changed limit shows.
TEST(TrimPaneTextTest, KeepsShortTextAndCutsAtALineStart) {
    const QString atLimit(2048, QLatin1Char('x'));
    EXPECT_EQ(TrimPaneText(atLimit), atLimit);
    EXPECT_EQ(TrimPaneText(QString()), QString());
    // One character over with no line start to cut at: the tail stays.
    EXPECT_EQ(TrimPaneText(QString(2049, QLatin1Char('x'))), atLimit);
    // Exactly at the limit with line ends: kept whole.
    const QString lines2048 = QString(1022, QLatin1Char('a')) + QStringLiteral("\r\n") +
                              QString(1022, QLatin1Char('b')) + QStringLiteral("\r\n");
    ASSERT_EQ(lines2048.size(), 2048);
    EXPECT_EQ(TrimPaneText(lines2048), lines2048);
    // One more character in front: the first line goes, from its cut start.
    EXPECT_EQ(TrimPaneText(QLatin1Char('z') + lines2048), QString(1022, QLatin1Char('b')) + QStringLiteral("\r\n"));

    // A pane a few characters short of the limit receives a longer line: the
    // cut starts right after the first line break that remains.
    const QString old = QString(2038, QLatin1Char('a')) + QStringLiteral("\r\n");
    const QString added = QStringLiteral("0123456789012345678901234\r\n");
    const QString trimmed = TrimPaneText(old + added);
    EXPECT_EQ(trimmed, added);

    // A line of more than 2046 characters: the only CR LF left is the one
    // that ends it, so the pane shows the line's last characters, never
    // nothing. One of exactly 2046 stays whole.
    const QString line2046 = QString(2046, QLatin1Char('b')) + QStringLiteral("\r\n");
    EXPECT_EQ(TrimPaneText(line2046), line2046);
    const QString longLine = QStringLiteral("head") + QString(3000, QLatin1Char('b')) + QStringLiteral("tail\r\n");
    EXPECT_EQ(TrimPaneText(QStringLiteral("older\r\n") + longLine), longLine.right(2048));
    // The cut never leaves half of a surrogate pair at the top.
    QString pairs;
    for (int i = 0; i < 1100; ++i)
        pairs += QStringLiteral("\U0001F600");
    const QString pairLine = QLatin1Char('x') + pairs + QStringLiteral("y\r\n"); // an odd cut
    const QString cut = TrimPaneText(pairLine);
    EXPECT_EQ(cut.size(), 2047);
    EXPECT_TRUE(cut.front().isHighSurrogate());
    EXPECT_TRUE(cut.endsWith(QStringLiteral("\U0001F600y\r\n")));

    // Japanese text counts in characters, not bytes.
    const QString jp = QString(2048, QChar(0x3042));
    EXPECT_EQ(TrimPaneText(jp).size(), 2048);
}

TEST(HistoryLineTest, KeepsTheHeadOfAHugeLineMarkedAsCut) {
    // The first 4096 characters stay; one more is cut and marked.
    const QString limit(4096, QLatin1Char('a'));
    EXPECT_EQ(HistoryLine(limit), limit);
    EXPECT_EQ(HistoryLine(limit + QLatin1Char('z')), limit + QStringLiteral(" …(省略)"));
    EXPECT_EQ(HistoryLine(QString()), QString());
    const QString huge = limit + QString(60000, QLatin1Char('z'));
    EXPECT_EQ(HistoryLine(huge), QString(limit).append(QStringView(kCutMark)));
    // A pair across the cut goes whole.
    const QString pair =
        QString(kHistoryLineLimit - 1, QLatin1Char('a')) + QStringLiteral("\U0001F600") + QLatin1Char('b');
    EXPECT_EQ(HistoryLine(pair), QString(kHistoryLineLimit - 1, QLatin1Char('a')).append(QStringView(kCutMark)));
}

TEST(PaneBacklogTest, GathersABurstIntoOneEdit) {
    struct Edit {
        const char* line;
        int dropped;
    };
    // clang-format off
    const struct {
        const char* name;
        int shown; // lines in the widget while the edits wait
        std::vector<Edit> edits;
        bool whole;
        int dropped;
        QStringList lines;
    } cases[] = {
        {"nothing dropped", 2, {{"a", 0}, {"b", 0}}, false, 0, {"a", "b"}},
        {"drops from the widget", 3, {{"a", 1}, {"b", 2}}, false, 3, {"a", "b"}},
        {"drops past the widget eat waiting lines", 2, {{"a", 1}, {"b", 1}, {"c", 1}}, false, 2, {"b", "c"}},
        {"a burst drops all that waited", 2, {{"a", 1}, {"b", 1}, {"c", 2}}, false, 2, {"c"}},
        {"empty widget", 0, {{"a", 0}, {"b", 1}}, false, 0, {"b"}},
        {"more dropped than shown and waiting", 1, {{"a", 3}}, true, 0, {}},
        {"a line break inside a line", 2, {{"a", 0}, {"b\nc", 0}, {"d", 0}}, true, 0, {}},
        {"a lone CR inside a line", 2, {{"a\rb", 0}}, true, 0, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wall::PaneBacklog b;
        EXPECT_TRUE(b.empty());
        for (const Edit& e : c.edits)
            b.add(QString::fromUtf8(e.line), e.dropped, c.shown);
        EXPECT_FALSE(b.empty());
        EXPECT_EQ(b.wholeText(), c.whole);
        if (!c.whole) {
            EXPECT_EQ(b.dropped(), c.dropped);
            EXPECT_EQ(b.lines(), c.lines);
        }
    }
}

TEST(HistoryRingTest, RendersTheSelectionOldestFirstWithServerWideLines) {
    HistoryRing ring;
    ring.InitHistory();
    ring.AddHistory("net", "#a", "a1");
    ring.AddHistory("net", "", "server-wide");
    ring.AddHistory("other", "#a", "same channel elsewhere");
    ring.AddHistory("net", "#b", "b1");
    ring.AddHistory("net", "#a", "a2");
    EXPECT_EQ(ring.RenderHistory("net", "#a"), lines({"a1", "server-wide", "a2"}));
    // A channel with no lines of its own still shows the server's.
    EXPECT_EQ(ring.RenderHistory("net", "#none"), lines({"server-wide"}));
    EXPECT_EQ(ring.RenderHistory("nowhere", "#a"), QString());
    EXPECT_EQ(ring.HistoryTotal(), 5);
}

TEST(HistoryRingTest, AfterWrappingRendersTheNewestLinesInTimeOrder) {
    HistoryRing ring;
    ring.InitHistory();
    const int total = 2000 + 37; // the ring keeps 2000 lines
    for (int i = 0; i < total; ++i)
        ring.AddHistory("net", i % 2 ? "#odd" : "#even", QString::number(i));
    EXPECT_EQ(ring.HistoryNext(), 37);
    const QString text = ring.RenderHistory("net", "#odd");
    const QStringList got = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_FALSE(got.isEmpty());
    EXPECT_EQ(got.last(), QString::number(total - 2)); // the newest odd line
    for (int i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i].toInt(), got[i - 1].toInt() + 2) << "out of order at " << i;
    // Overwritten lines are gone.
    EXPECT_GT(got.first().toInt(), 36);
}

TEST(HistoryRingTest, KeepsExactly2000Lines) {
    HistoryRing ring;
    ring.InitHistory();
    for (int i = 0; i < 2000; ++i)
        ring.AddHistory("net", "#a", QString::number(i));
    EXPECT_EQ(ring.HistoryNext(), 0);
    // Short lines: the rebuild reaches back to the oldest kept line.
    EXPECT_TRUE(ring.RenderHistory("net", "#a").endsWith(QStringLiteral("1999\r\n")));
    ring.AddHistory("net", "#b", "overwrites line 0");
    EXPECT_EQ(ring.HistoryNext(), 1);
    EXPECT_EQ(ring.HistoryTotal(), 2001);
}

TEST(HistoryRingTest, RebuildWalksOnWhileTheCollectedTextIsExactlyAtTheLimit) {
    // Eight lines of 254 characters and CR LF make exactly 2048: the walk
    // goes on to one more line (it stops only once the text is longer), and
    // the pane rule then cuts that line and the next one from the top.
    HistoryRing ring;
    ring.InitHistory();
    QStringList all;
    for (int i = 0; i < 10; ++i) {
        all << QString::number(i) + QString(253, QLatin1Char('x'));
        ring.AddHistory("net", "#a", all.last());
    }
    const QString text = ring.RenderHistory("net", "#a");
    QString newestSeven;
    for (int i = 3; i < 10; ++i)
        newestSeven += all[i] + QStringLiteral("\r\n");
    EXPECT_EQ(text, newestSeven);
}

TEST(HistoryRingTest, RebuildIsCutByThePaneRule) {
    HistoryRing ring;
    ring.InitHistory();
    for (int i = 0; i < 500; ++i)
        ring.AddHistory("net", "#a", QStringLiteral("line %1 ").arg(i, 4, 10, QLatin1Char('0')) + QString(20, 'x'));
    const QString text = ring.RenderHistory("net", "#a");
    EXPECT_LE(text.size(), 2048);
    EXPECT_TRUE(text.startsWith(QStringLiteral("line "))) << "starts mid-line";
    EXPECT_TRUE(text.endsWith(QStringLiteral("line 0499 ") + QString(20, 'x') + QStringLiteral("\r\n")));
}

struct ServerListCase {
    const char* name;
    const char* list;
    qint32 count;
    QStringList expected;
};

class ParseServerNamesTest : public testing::TestWithParam<ServerListCase> {};

TEST_P(ParseServerNamesTest, Reads) {
    const auto& c = GetParam();
    EXPECT_EQ(ParseServerNames(QString::fromUtf8(c.list), c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ParseServerNamesTest,
    testing::Values(ServerListCase{"two", "net1 net2", 2, {"net1", "net2"}},
                    ServerListCase{"spaces_around", "  net1   net2 ", 2, {"net1", "net2"}},
                    ServerListCase{"count_zero", "net1 net2", 0, {}}, ServerListCase{"count_negative", "net1", -1, {}},
                    ServerListCase{"count_fewer", "net1 net2 net3", 2, {"net1", "net2"}},
                    ServerListCase{"count_beyond_repeats_last", "net1 net2", 4, {"net1", "net2", "net2", "net2"}},
                    ServerListCase{"empty", "", 1, {""}},
                    ServerListCase{"huge_count_capped", "a", 1000000, QStringList(kMaxServers, "a")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendChannelsTest, SkipsConsoleAndKeepsTwentyOne) {
    QList<ChannelEntry> e;
    AppendChannels(e, "net", "*Console* #a #b", 3);
    EXPECT_EQ(e, (QList<ChannelEntry>{{"net", "#a"}, {"net", "#b"}}));

    // Adjacent spaces make an empty channel name, as the client listed it.
    e.clear();
    AppendChannels(e, "net", "#a  #b", 3);
    EXPECT_EQ(e, (QList<ChannelEntry>{{"net", "#a"}, {"net", ""}, {"net", "#b"}}));

    // A count beyond the names repeats the last one; the table holds 21.
    e.clear();
    AppendChannels(e, "net", "#a", 100);
    EXPECT_EQ(e.size(), kMaxChannels);

    // A huge count of nothing but the console ends at once.
    e.clear();
    AppendChannels(e, "net", "*Console*", 2000000000);
    EXPECT_TRUE(e.isEmpty());

    // Further servers fill only what is left.
    e = QList<ChannelEntry>(20, {"net", "#x"});
    AppendChannels(e, "two", "#a #b", 2);
    EXPECT_EQ(e.size(), kMaxChannels);
    EXPECT_EQ(e.last(), (ChannelEntry{"two", "#a"}));
}

struct LineCase {
    const char* name;
    QString got;
    const char* expected;
};

class DisplayLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(DisplayLineTest, Builds) { EXPECT_EQ(GetParam().got, QString::fromUtf8(GetParam().expected)); }

INSTANTIATE_TEST_SUITE_P(
    Lines, DisplayLineTest,
    testing::Values(LineCase{"script_positive_type_has_space", ScriptDisplayLine("09:05", 7, "net", "svc", "fn", "val"),
                             "09:05 *** Script( 7): net(svc) [fn]:val"},
                    LineCase{"script_negative_type", ScriptDisplayLine("09:05", -1, "net", "svc", "fn", "val"),
                             "09:05 *** Script(-1): net(svc) [fn]:val"},
                    LineCase{"ctcp_channel_after_bracket",
                             CtcpDisplayLine("23:59", 3, "bob", "b@h.jp", "VERSION", "#a", "net"),
                             "23:59 *** CTCP( 3): bob(b@h.jp) [VERSION]#a@net"},
                    LineCase{"numeric_no_space_after_paren", NumericDisplayLine("00:00", 376, "End of MOTD"),
                             "00:00 ***( 376)End of MOTD"},
                    LineCase{"numeric_negative", NumericDisplayLine("00:00", -5, "x"), "00:00 ***(-5)x"},
                    LineCase{"irc_join", IrcDisplayLine("12:00", "JOIN_MESSAGE", "bob b@h.jp #a", "net"),
                             "12:00 *** JOIN: bob b@h.jp #a on net"},
                    LineCase{"irc_who", IrcDisplayLine("12:00", "WHO_MESSAGE", "x", "net"), "12:00 *** WHO: x on net"},
                    LineCase{"irc_unnamed_is_head_only", IrcDisplayLine("12:00", "", "anything", "net"), "12:00 *** "},
                    LineCase{"irc_kind_case_counts", IrcDisplayLine("12:00", "join_message", "x", "net"), "12:00 *** "},
                    LineCase{"wide_zero", WideNumber(0), " 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerticalLayoutTest, FollowsTheInnerHeightAboveTheMinimum) {
    struct Row {
        int height;
        bool apply;
        int text1, message, text2;
    };
    // clang-format off
    const Row rows[] = {
        {4890, true, 3090, 3750, 4110}, // as designed
        {1801, true, 1, 661, 1021},
        {1800, false, 0, 0, 0}, // at the minimum: the last layout stays
        {0, false, 0, 0, 0},
        {-300, false, 0, 0, 0},
    };
    // clang-format on
    for (const Row& r : rows) {
        const PaneLayout l = VerticalLayout(r.height);
        EXPECT_EQ(l.apply, r.apply) << r.height;
        if (r.apply) {
            EXPECT_EQ(l.text1Height, r.text1) << r.height;
            EXPECT_EQ(l.messageTop, r.message) << r.height;
            EXPECT_EQ(l.text2Top, r.text2) << r.height;
        }
    }
}
