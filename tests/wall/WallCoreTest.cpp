// The six handlers, the channel refresh and the input rules of the wall,
// driven through KavoriObj and an in-process client, without a window.

#include "FakeAutomation.h"

#include "Clock.h"
#include "KavoriObj.h"
#include "WallCore.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <tuple>

using namespace wall;
using tolvane::test::FakeClient;

namespace {

// What FakeView keeps for each pane: the whole text as last given, that text split into lines
// without the closing CR LF, and whether the caret was left at the end.
struct PaneState {
    QString text;
    QStringList lines;
    bool caretAtEnd = false;
};

// A WallView that records what the core asks of the window; for line-wise updates it replays the
// drop-and-append on its own line list and checks that the result matches the text the core sent.
class FakeView : public WallView {
public:
    // Set after the core is built, so that selectChannelIndex can call back into the core the way
    // a combo box click would.
    WallCore* core = nullptr;
    PaneState panes[2];
    QString toolTip;
    QStringList items;
    int selected = -1;
    int rebuilds = 0; // Text1 replaced by a selection
    // Points at the fixture's shared list, where pane writes, relay sends and client calls land in
    // the order they happen.
    QStringList* log = nullptr;

    // Index 0 holds Text1 and index 1 holds Text2.
    void setPaneText(Pane pane, const QString& text, bool moveCaret) override {
        auto& p = panes[pane == Pane::Text1 ? 0 : 1];
        p.text = text;
        // For example, "a\r\nb\r\n" splits into {"a", "b", ""} and removeLast leaves {"a", "b"};
        // an empty text splits into {""} and leaves no lines.
        p.lines = text.split("\r\n");
        p.lines.removeLast(); // the text ends with CR LF, or is empty
        p.caretAtEnd = moveCaret;
        if (log)
            *log << QStringLiteral("pane%1").arg(pane == Pane::Text1 ? 1 : 2);
    }
    // Follows the line-wise update as a widget would, and checks that it
    // arrives at the same text.
    void appendPaneLine(Pane pane, const QString& line, int droppedLines, const QString& text, int lines,
                        bool moveCaret) override {
        // A line that holds a line break is shown by setting the whole text.
        if (line.contains('\r') || line.contains('\n'))
            return setPaneText(pane, text, moveCaret);
        // For example, lines {"x", "y"} with droppedLines 1 and line "z" become {"y", "z"}, so
        // text must be "y\r\nz\r\n" and lines must be 2.
        auto& p = panes[pane == Pane::Text1 ? 0 : 1];
        // The core must never ask to drop more lines than the pane holds.
        EXPECT_LE(droppedLines, p.lines.size());
        p.lines = p.lines.mid(droppedLines);
        p.lines << line;
        EXPECT_EQ(p.lines.join("\r\n") + "\r\n", text);
        EXPECT_EQ(p.lines.size(), lines);
        p.text = text;
        p.caretAtEnd = moveCaret;
        if (log)
            *log << QStringLiteral("pane%1").arg(pane == Pane::Text1 ? 1 : 2);
    }
    // Only Text1 has a caret setter, so only panes[0] changes here.
    void setText1Caret(bool atEnd) override { panes[0].caretAtEnd = atEnd; }
    void setText1ToolTip(const QString& tip) override { toolTip = tip; }
    // Emptying the list also resets the selection to -1, as an emptied combo box has no current
    // item.
    void clearChannelItems() override {
        items.clear();
        selected = -1;
    }
    void addChannelItem(const QString& text) override { items << text; }
    // Picking the index already selected does nothing, as a combo box raises no click then; any
    // other index counts one rebuild and runs CboChannel_Click, which rebuilds Text1 from history.
    void selectChannelIndex(int index) override {
        if (index == selected)
            return;
        selected = index;
        ++rebuilds;
        core->CboChannel_Click();
    }
    int selectedChannelIndex() const override { return selected; }
};

// Keeps every payload it is given; proto decides which payload format the core builds, and
// HandlersTest sets it to 2 or 1.
class FakeRelay : public RelayPort {
public:
    qint16 proto = 2;
    QStringList sent;
    QStringList* log = nullptr;
    qint16 protocol() const override { return proto; }
    void RelayPayload(const QString& payload) override {
        sent << payload;
        if (log)
            *log << QStringLiteral("relay");
    }
};

// 2001-01-01 09:05:00 local in a zone nine hours ahead: T is 978307500.
const base::LocalDateTime kAt{2001, 1, 1, 9, 5, 0};

// Wires one client, view and relay to the same order list, refreshes so that #a@net is selected,
// then clears the calls, the rebuild count and the order list, so each test sees only its own
// effects.
class WallTest : public testing::Test {
protected:
    WallTest() : cobj(tolvane::test::fakeAutomation(client)), clock(kAt, -540) {
        cobj.StartInit();
        // Each server lists *Console*, which the refresh leaves out, so the table becomes #a@net,
        // #b@net and #a@other.
        client->servers = {{"net", "me", {"*Console*", "#a", "#b"}}, {"other", "you", {"*Console*", "#a"}}};
        client->log = &order;
        view.log = &order;
        relay.log = &order;
        // The core holds references to cobj, relay, clock and view; core is declared after them,
        // so it is destroyed first.
        core = std::make_unique<WallCore>(cobj, relay, clock, members(), view);
        view.core = core.get();
        core->Reset();
        core->RefreshChannelList(); // selects #a@net
        client->calls.clear();
        view.rebuilds = 0;
        order.clear();
    }

    AutoOpTest members() {
        return [](const QString& nick, const QString& address, const QString& channel) -> qint16 {
            return nick.startsWith("oper") && address.endsWith(".example.jp") && channel == "#a" ? 1 : 0;
        };
    }

    // Declared before cobj, so it already exists when cobj's initialiser hands it to
    // fakeAutomation.
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    host::KavoriObj cobj;
    base::FixedClock clock;
    FakeView view;
    FakeRelay relay;
    QStringList order;
    std::unique_ptr<WallCore> core;
};

} // namespace

// Items follow server order, then channel order within each server, with *Console* left out.
TEST_F(WallTest, RefreshListsChannelsWithoutConsoleAndSelectsTheFirst) {
    EXPECT_EQ(view.items, (QStringList{"#a@net", "#b@net", "#a@other"}));
    EXPECT_EQ(view.selected, 0);
    EXPECT_EQ(core->SelectedServer(), "net");
    EXPECT_EQ(core->SelectedChannel(), "#a");
}

// The marker surviving shows the combo list was not cleared and filled again, and no rebuild means
// no reselection happened.
TEST_F(WallTest, RefreshThatFindsTheSameListChangesNothing) {
    view.selected = 1; // the user picked #b@net
    view.items << "marker";
    core->RefreshChannelList();
    EXPECT_EQ(view.items.last(), "marker") << "the list was rebuilt";
    EXPECT_EQ(view.rebuilds, 0);
}

// The selection follows the channel by name: #b@net moves from index 1 to index 2 when #new is put
// ahead of it, and Text1 keeps its text because this reselection must not rebuild it.
TEST_F(WallTest, RefreshKeepsTheSelectionWithoutRebuildingTheWall) {
    view.selected = 1; // #b@net
    core->AppendToPane(Pane::Text1, "kept", true);
    client->servers[0].channels = {"*Console*", "#new", "#a", "#b"};
    core->RefreshChannelList();
    EXPECT_EQ(view.items, (QStringList{"#new@net", "#a@net", "#b@net", "#a@other"}));
    EXPECT_EQ(view.selected, 2);
    EXPECT_EQ(core->paneText(Pane::Text1), "kept\r\n") << "re-selection under the lock rebuilt Text1";
    EXPECT_FALSE(core->selectingQuietly());
}

// The selected #a@other is gone from the new list, so the first item is selected and Text1 is
// rebuilt exactly once.
TEST_F(WallTest, RefreshWhoseSelectionVanishedSelectsTheFirstAndRebuilds) {
    cobj.MsgEvt("other", "#a", "zed", "z@h", 0, "from other"); // stored for #a@other
    view.selected = 2;                                         // #a@other
    client->servers[1].channels = {"*Console*", "#gone"};
    // A server whose list has no *Console* entry still lists all its channels.
    client->servers[0].channels = {"#a"};
    core->RefreshChannelList();
    EXPECT_EQ(view.items, (QStringList{"#a@net", "#gone@other"}));
    EXPECT_EQ(view.selected, 0);
    EXPECT_EQ(view.rebuilds, 1);
}

// A failed server list leaves the table and the selected server empty.
TEST_F(WallTest, FailedOrRefusedListsClearTheTable) {
    client->failures = {{"ServerList", host::errors::Failed}};
    core->RefreshChannelList();
    EXPECT_TRUE(view.items.isEmpty());
    EXPECT_EQ(core->SelectedServer(), QString());

    // One server's channel list failing leaves the others.
    client->failures.clear();
    // The third server is listed successfully before the ChannelList failure is set, so the empty
    // table at the end comes from that failure alone.
    client->servers.append({"third", "x", {"#t"}});
    core->RefreshChannelList();
    client->failures = {{"ChannelList", host::errors::Failed}};
    core->RefreshChannelList();
    EXPECT_TRUE(view.items.isEmpty());
}

// One event and everything it should cause: the pane line and caret, the relay payload under each
// protocol, and the stored history line; historyChannel is empty for server-wide lines.
struct HandlerCase {
    const char* name;
    std::function<void(host::KavoriObj&)> raise;
    const char* line; // shown
    int pane;         // 1 or 2
    bool caret;
    const char* ktw2;    // relayed under protocol 2
    const char* ktw;     // relayed under any other protocol
    const char* history; // stored line (the wall line for chat)
    const char* historyChannel;
};

// Each of the nine cases runs under protocols 2 and 1, which makes eighteen runs.
class HandlersTest : public WallTest, public testing::WithParamInterface<std::tuple<HandlerCase, qint16>> {};

// Panes, relay and history all start empty, so the single line must be the whole pane, the other
// pane must stay empty, and exactly one payload and one history line must appear.
TEST_P(HandlersTest, ShowStoreAndRelay) {
    const auto& [c, proto] = GetParam();
    relay.proto = proto;

    c.raise(cobj);

    const int p = c.pane - 1;
    EXPECT_EQ(view.panes[p].text, QString::fromUtf8(c.line) + "\r\n");
    EXPECT_EQ(view.panes[p].caretAtEnd, c.caret);
    EXPECT_EQ(view.panes[1 - p].text, QString()) << "the other pane changed";
    ASSERT_EQ(relay.sent.size(), 1);
    // Under protocol 2 the expected payload is tab-separated; under protocol 1 it is
    // semicolon-separated.
    EXPECT_EQ(relay.sent[0], QString::fromUtf8(proto == 2 ? c.ktw2 : c.ktw));
    ASSERT_EQ(core->history().HistoryTotal(), 1);
    EXPECT_EQ(core->history().RenderHistory("net", QString::fromUtf8(c.historyChannel)),
              QString::fromUtf8(c.history) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Events, HandlersTest,
    testing::Combine(
        testing::Values(
            HandlerCase{"chat_selected", [](auto& o) { o.MsgEvt("net", "#a", "bob", "b@h", 0, "hi"); },
                        "09:05 <bob> hi", 1, true, "MSG\t978307500\tnet\t#a\tbob\thi", "MES;978307500;net;#a;bob;hi",
                        "09:05 <bob> hi", "#a"},
            HandlerCase{"chat_other_channel_long_form", [](auto& o) { o.MsgEvt("net", "#b", "bob", "b@h", 0, "yo"); },
                        "09:05 <#b@net:bob> yo", 2, true, "MSG\t978307500\tnet\t#b\tbob\tyo",
                        "MES;978307500;net;#b;bob;yo", "09:05 <bob> yo", "#b"},
            HandlerCase{"chat_own_line_reversed_brackets", [](auto& o) { o.MsgEvt("net", "#a", "", "", 0, "mine"); },
                        "09:05 >me< mine", 1, true, "MSG\t978307500\tnet\t#a\t\tmine", "MES;978307500;net;#a;;mine",
                        "09:05 >me< mine", "#a"},
            HandlerCase{"ctcp_selected", [](auto& o) { o.CTCPEvt("net", "#a", "bob", "b@h", 3, "VERSION"); },
                        "09:05 *** CTCP( 3): bob(b@h) [VERSION]#a@net", 1, false,
                        "CTCP\t978307500\tnet\t#a\t3\tbob\tb@h\tVERSION",
                        "09:05 *** CTCP( 3): bob(b@h) [VERSION]#a@net", "09:05 *** CTCP( 3): bob(b@h) [VERSION]#a@net",
                        "#a"},
            HandlerCase{"ctcp_same_channel_other_server",
                        [](auto& o) { o.CTCPEvt("net", "#b", "bob", "b@h", -2, "P"); },
                        "09:05 *** CTCP(-2): bob(b@h) [P]#b@net", 2, false, "CTCP\t978307500\tnet\t#b\t-2\tbob\tb@h\tP",
                        "09:05 *** CTCP(-2): bob(b@h) [P]#b@net", "09:05 *** CTCP(-2): bob(b@h) [P]#b@net", "#b"},
            HandlerCase{"script", [](auto& o) { o.ScriptEvt("net", 7, "svc", "fn", "v"); },
                        "09:05 *** Script( 7): net(svc) [fn]:v", 1, false, "SCRT\t978307500\tsvc\tfn\tv",
                        "09:05 *** Script( 7): net(svc) [fn]:v", "09:05 *** Script( 7): net(svc) [fn]:v", ""},
            HandlerCase{"numeric", [](auto& o) { o.NumericEvt("net", 1, "Welcome"); }, "09:05 ***( 1)Welcome", 1, false,
                        "NUM\t978307500\t1\tWelcome", "09:05 ***( 1)Welcome", "09:05 ***( 1)Welcome", ""},
            HandlerCase{"irc_join", [](auto& o) { o.IRCEvt("net", "JOIN_MESSAGE", "bob b@h.jp #b"); },
                        "09:05 *** JOIN: bob b@h.jp #b on net", 1, true, "JOIN\t978307500\tnet\t#b\tbob\tb@h.jp",
                        "09:05 *** JOIN: bob b@h.jp #b on net", "09:05 *** JOIN: bob b@h.jp #b on net", ""},
            HandlerCase{"irc_unnamed_kind", [](auto& o) { o.IRCEvt("net", "", "x y"); }, "09:05 *** ", 1, true, "",
                        "09:05 *** ", "09:05 *** ", ""}),
        testing::Values(qint16(2), qint16(1))),
    [](const auto& info) {
        // Gives run names such as "numeric_ktw2" and "numeric_ktw".
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == 2 ? "_ktw2" : "_ktw");
    });

TEST_F(WallTest, LineWiseUpdatesFollowThePaneRule) {
    // Many lines of varied lengths trim the pane again and again; a line
    // longer than the pane leaves its tail; the view's check runs every time.
    // Some lines hold a line break, or a lone CR at the end or LF at the
    // start (the view is given such a pane whole, and the lines it is told
    // of after must still be the pane's).
    const char* breaks[] = {"", "a\r\nb", "ends with CR\r", "\nstarts with LF", "\r\n"};
    // Line lengths cycle through multiples of 3 from 0 to 108, and a break suffix is added only
    // when i % 9 is 0 to 4; for example, i = 12 gives "\nstarts with LF" and i = 7 gives "".
    for (int i = 0; i < 400; ++i)
        cobj.MsgEvt("net", "#a", "bob", "", 0,
                    QString(i % 37 * 3, QChar(0x3042 + i % 50)) + QString::fromLatin1(breaks[i % 9 < 5 ? i % 9 : 0]));
    cobj.MsgEvt("net", "#a", "bob", "", 0, QString(3000, 'x') + "END");
    // The line is "09:05 <bob> " plus 3000 x, END and CR LF, 3017 characters in all; the pane
    // keeps its last 2048, which is 2043 x, END and CR LF, so the prefix and 957 x are cut.
    const QString tail = QString(2043, 'x') + "END\r\n";
    EXPECT_EQ(core->paneText(Pane::Text1), tail);
    EXPECT_EQ(view.panes[0].text, tail);
    // Adding this line to the 2048-character tail would pass that size, and the tail goes out
    // whole, so only the new line remains.
    cobj.MsgEvt("net", "#a", "bob", "", 0, "after");
    EXPECT_EQ(view.panes[0].text, "09:05 <bob> after\r\n");
}

// None of these three events comes from net, the selected server, so all three lines go to Text2.
TEST_F(WallTest, EventsOfAnotherServerGoToTheLowerPane) {
    cobj.IRCEvt("other", "NICK_MESSAGE", "old new");
    cobj.NumericEvt("other", 5, "m");
    cobj.ScriptEvt("other", 1, "s", "f", "r");
    EXPECT_EQ(core->paneText(Pane::Text1), QString());
    EXPECT_EQ(core->paneText(Pane::Text2).count("\r\n"), 3);
}

// With nothing selected, an event whose server name is empty goes to Text1 and a named server's
// event goes to Text2.
TEST_F(WallTest, WithNothingSelectedOnlyEmptyNamesReachTheWall) {
    client->servers.clear();
    core->RefreshChannelList();
    ASSERT_EQ(view.selected, -1);
    cobj.NumericEvt("net", 5, "to text2");
    cobj.NumericEvt("", 6, "to text1");
    cobj.MsgEvt("", "", "bob", "", 0, "empty names");
    EXPECT_EQ(core->paneText(Pane::Text1), "09:05 ***( 6)to text1\r\n09:05 <bob> empty names\r\n");
    EXPECT_EQ(core->paneText(Pane::Text2), "09:05 ***( 5)to text2\r\n");
}

// The tooltip shows the event's server even though this line went to Text2.
TEST_F(WallTest, ChatSetsTheTooltipWhicheverPaneGetsTheLine) {
    cobj.MsgEvt("other", "#a", "bob", "", 0, "x");
    EXPECT_EQ(view.toolTip, "other");
}

// The order list shows the relay payload first, then the MODE notice, then the pane write.
TEST_F(WallTest, MemberJoinIsOppedAfterTheRelayAndBeforeTheWall) {
    cobj.IRCEvt("net", "JOIN_MESSAGE", "operator o@host.example.jp #a");
    EXPECT_EQ(client->actions(), QStringList{"Notice i:1 s:#a s:/MODE #a +o operator"});
    const qsizetype relayAt = order.indexOf("relay");
    const qsizetype noticeAt = order.indexOf(QRegularExpression("^Notice .*"));
    const qsizetype paneAt = order.indexOf("pane1");
    EXPECT_LT(relayAt, noticeAt);
    EXPECT_LT(noticeAt, paneAt);
}

// Each join fails one part of the member test: the channel, the address or the event kind.
TEST_F(WallTest, NonMembersAndOtherKindsAreNotOpped) {
    cobj.IRCEvt("net", "JOIN_MESSAGE", "operator o@host.example.jp #b"); // wrong channel
    cobj.IRCEvt("net", "JOIN_MESSAGE", "operator");                      // single word: empty address
    cobj.IRCEvt("net", "PART_MESSAGE", "operator o@host.example.jp #a");
    EXPECT_TRUE(client->actions().isEmpty()) << client->actions().join(' ').toStdString();
}

TEST_F(WallTest, NamesWithControlCharactersGetNoAutoOpCommand) {
    // A second wall that takes everyone for a member, so only the names
    // themselves can keep the command back.
    FakeView otherView;
    // This wall's member test admits any name.
    WallCore everyone(
        cobj, relay, clock, [](auto&, auto&, auto&) -> qint16 { return 1; }, otherView);
    otherView.core = &everyone;
    // clang-format off
    const QString rows[] = {
        "oper\r\nQUIT b@h.example.jp #a", // a second command after the nick
        "oper\nQUIT b@h.example.jp #a",
        "oper\x01 b@h.example.jp #a",
        "oper\x7f b@h.example.jp #a",
        "bob b@h.example.jp #a\r\nQUIT", // and after the channel
        QStringLiteral("bob b@h.example.jp #a") + QChar(0) + "x",
    };
    // clang-format on
    for (const QString& r : rows) {
        // Cleared before each row, so each check sees only that row's calls.
        client->calls.clear();
        cobj.IRCEvt("net", "JOIN_MESSAGE", r);
        EXPECT_TRUE(client->actions().isEmpty()) << client->actions().join(' ').toStdString();
    }
    // The same member without the control character is opped.
    client->calls.clear();
    // members() rejects "bob" because it does not start with "oper", so the single notice comes
    // from the second wall.
    cobj.IRCEvt("net", "JOIN_MESSAGE", "bob b@h.example.jp #a");
    EXPECT_EQ(client->actions(), QStringList{"Notice i:1 s:#a s:/MODE #a +o bob"});
}

TEST_F(WallTest, ARefusedOrVanishedClientDoesNotStopTheHandlers) {
    client->failures = {
        {"GetVariable", host::errors::Failed}, {"Notice", host::errors::Failed}, {"ServerList", host::errors::Failed}};
    // GetVariable fails, so the own-line brackets close on an empty nick.
    cobj.MsgEvt("net", "#a", "", "", 0, "own line");
    cobj.IRCEvt("net", "JOIN_MESSAGE", "operator o@host.example.jp #a");
    // The own nick could not be had: the brackets close on nothing.
    EXPECT_TRUE(core->paneText(Pane::Text1).startsWith("09:05 >< own line\r\n"));
    // The failed list emptied the table, so the JOIN went to the lower pane.
    EXPECT_EQ(core->paneText(Pane::Text2), "09:05 *** JOIN: operator o@host.example.jp #a on net\r\n");
    // Both events are still relayed and stored even though three client calls fail.
    EXPECT_EQ(relay.sent.size(), 2);
    EXPECT_EQ(core->history().HistoryTotal(), 2);
}

// KavoriEvt only refreshes the list: the added #c makes four items, and no relay, history or pane
// change follows.
TEST_F(WallTest, KavoriEventOnlyRefreshesTheList) {
    client->servers[0].channels << "#c";
    cobj.KavoriEvt("net", "tp", QVariant(42));
    EXPECT_EQ(view.items.size(), 4);
    EXPECT_TRUE(relay.sent.isEmpty());
    EXPECT_EQ(core->history().HistoryTotal(), 0);
    EXPECT_EQ(core->paneText(Pane::Text1), QString());
}

TEST_F(WallTest, SelectingAChannelRebuildsTheWallFromHistory) {
    cobj.MsgEvt("net", "#b", "bob", "", 0, "on b");
    cobj.NumericEvt("net", 1, "server wide");
    cobj.MsgEvt("other", "#b", "eve", "", 0, "other server");
    // Index 1 differs from the current 0, so CboChannel_Click runs; the rebuilt Text1 holds the
    // #b@net chat and net's server-wide numeric, not the #b line from other.
    view.selectChannelIndex(1); // #b@net
    EXPECT_EQ(core->paneText(Pane::Text1), "09:05 <bob> on b\r\n09:05 ***( 1)server wide\r\n");
    EXPECT_TRUE(view.panes[0].caretAtEnd);
}

TEST_F(WallTest, InputLineSendsOnlyRealTextToTheSelectedChannel) {
    struct Row {
        const char* text;
        bool sent;
    } rows[] = {{"", false}, {"   ", false}, {"  hello  ", true}, {"\t", true}, {"日本語", true}};
    for (const Row& r : rows) {
        client->calls.clear();
        EXPECT_EQ(core->SendInputLine(QString::fromUtf8(r.text)), r.sent) << r.text;
        EXPECT_EQ(client->actions(),
                  r.sent ? QStringList{QStringLiteral("PrivMessage i:1 s:#a s:") + QString::fromUtf8(r.text)}
                         : QStringList{})
            << r.text;
    }
    // With no channel selected, SendInputLine returns false and makes no client call.
    client->servers.clear();
    core->RefreshChannelList();
    client->calls.clear();
    EXPECT_FALSE(core->SendInputLine("nobody to hear"));
    EXPECT_TRUE(client->actions().isEmpty());
}

// What opening the selected channel (#a@net) asks of the client, in order.
const QStringList kOpenCalls{"ShowServerWindow i:1", "Join i:1 s:#a",
                             "ExecScript i:1 s:/nicon s:", "ExecScript i:1 s:/active s:"};

// Whichever of the three operations is refused, all four calls are still made in the same order.
TEST_F(WallTest, OpenMakesEveryCallEvenWhenOneIsRefused) {
    for (const char* refused : {"ShowServerWindow", "Join", "ExecScript"}) {
        client->calls.clear();
        client->failures = {{refused, host::errors::Failed}};
        core->OpenSelectedChannel();
        EXPECT_EQ(client->actions(), kOpenCalls) << refused;
    }
}

TEST_F(WallTest, OpenBringsTheChannelForwardInOrder) {
    core->OpenSelectedChannel();
    EXPECT_EQ(client->actions(), kOpenCalls);
    client->servers.clear();
    core->RefreshChannelList();
    client->calls.clear();
    // With an empty table nothing is called at all, which is why calls, not only actions, must be
    // empty.
    core->OpenSelectedChannel();
    EXPECT_TRUE(client->calls.isEmpty());
}
