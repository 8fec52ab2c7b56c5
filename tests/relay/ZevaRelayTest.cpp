// The relay against a fake libpellum.so: the connect flow with its messages
// and captions, the dialog's rules, the requests sent per event, and what
// happens when the library is missing.

#include "ConnectChoice.h"
#include "ListJob.h"
#include "LocaleText.h"
#include "QtPrinters.h"
#include "RelayMessages.h"
#include "ZevaRelay.h"
#include "CaseName.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <condition_variable>
#include <mutex>

#include <QCoreApplication>
#include <QThread>

#include <functional>
#include <vector>

namespace {

using tolvane::test::PrintTo;

using relay::BreakerChange;
using relay::ConnectChoice;
using relay::RelayState;
using relay::ScriptBreaker;
using relay::ZevaRelay;

// Records every call as the bytes the real library would see and answers
// with a scripted result and reply.
class FakePellum final : public relay::PellumApi {
public:
    // One recorded call, holding the host and request exactly as the relay passed them as C
    // strings.
    struct Call {
        QByteArray host;
        QByteArray request; // empty for GetList
    };

    // Scripted GetList outcome. The default reply is one the relay treats as no scripts found, so
    // toggling without setting a reply shows no dialog and connects nothing.
    qint32 listResult = 0;
    QByteArray listReply = "404 Not Found\r\n";
    // Scripted Send outcome for every request that is not timing out. Result -1 is the one the
    // relay reports; other values and any reply text are ignored (see kSendResults).
    qint32 sendResult = 0;
    QByteArray sendReply = "200 OK\r\n";
    // GetList and bindSend both fail with this text while it is set. Send itself never looks at
    // it, so the relay's lost-library path is reached through bindSend.
    QString missing; // non-empty: no export can be reached, with this message
    // Requests to this ETag time out (set only while the worker is idle).
    QByteArray timingOut;

    // GetList calls in order. GetList records nothing when the library is missing, so a failed
    // load leaves this empty.
    std::vector<Call> lists;
    // Send calls in order of arrival. Each one is appended only after the hold gate lets the call
    // through.
    std::vector<Call> sends;

    std::optional<qint32> GetList(const char* host, char* reply, QString* failure) override {
        if (!missing.isEmpty()) {
            *failure = missing;
            return std::nullopt;
        }
        lists.push_back({host, {}});
        answer(reply, listReply);
        return listResult;
    }

    // Runs on the relay's worker; the test reads what it recorded only after
    // ZevaRelay::flush, which orders the two.
    // While held, Send waits on the worker until released: the queue fills
    // behind the request in the exchange.
    void hold() {
        // Resetting the entry count makes waitEntered wait for a Send that starts after this hold,
        // not one from an earlier exchange.
        const std::lock_guard lock(m_gate);
        m_held = true;
        m_entered = 0;
    }
    void release() {
        {
            // The flag changes under the lock, so a Send between its predicate check and its wait
            // cannot miss the notify that follows.
            const std::lock_guard lock(m_gate);
            m_held = false;
        }
        m_opened.notify_all();
    }
    // True once some Send has entered since hold; false if none does within timeoutMs. Send's own
    // notify wakes this wait, since both share one condition variable and the predicates tell the
    // two apart.
    bool waitEntered(int timeoutMs) {
        std::unique_lock lock(m_gate);
        return m_opened.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_entered > 0; });
    }

    std::optional<qint32> Send(const char* host, const char* request, char* reply, QString*) override {
        {
            std::unique_lock lock(m_gate);
            // Counted and announced before blocking, so waitEntered can return while this call is
            // still held and the request is known to have left the queue.
            ++m_entered;
            m_opened.notify_all();
            // Waits only while held; when hold was never called it passes straight through.
            m_opened.wait(lock, [this] { return !m_held; });
        }
        sends.push_back({host, request});
        // The ETag is matched together with its header name and trailing CRLF, so a target whose
        // ETag merely starts with timingOut is not caught. A time-out is result 0 with the error
        // text in the reply, which is the form the breaker tests count.
        if (!timingOut.isEmpty() && QByteArrayView(request).contains("TargetETag: " + timingOut + "\r\n")) {
            answer(reply, "Error:Timeout");
            return 0;
        }
        answer(reply, sendReply);
        return sendResult;
    }

    // Fails with the missing text; LostLibraryTest relies on this to make the first send after a
    // good connect fail.
    bool bindSend(QString* failure) override {
        if (missing.isEmpty())
            return true;
        *failure = missing;
        return false;
    }

private:
    // Guards m_held and m_entered. It is taken by the test thread in hold, release and
    // waitEntered, and by the worker in Send.
    std::mutex m_gate;
    std::condition_variable m_opened;
    bool m_held = false;
    int m_entered = 0;

    // Copies the text with its terminating NUL, size()+1 bytes, into the relay's buffer; the check
    // keeps that within kReplyBufferSize.
    static void answer(char* reply, const QByteArray& text) {
        // The relay's buffer must take any reply the library may write.
        EXPECT_LT(text.size(), ZevaRelay::kReplyBufferSize);
        std::memcpy(reply, text.constData(), size_t(text.size()) + 1);
    }
};

using DialogScript = std::function<void(ConnectChoice&)>;

class RelayTest : public testing::Test {
protected:
    RelayTest() {
        // The relay takes ownership of the fake; m_lib stays usable only while m_relay lives.
        auto fake = std::make_unique<FakePellum>();
        m_lib = fake.get();
        relay::RelayHooks hooks;
        hooks.message = [this](const QString& text) { m_messages << text; };
        // Only the last pair is kept. The initial (untouched) values show whether the hook ran at
        // all.
        hooks.captions = [this](const QString& command1, const QString& popCon) {
            m_command1 = command1;
            m_popCon = popCon;
        };
        // Items are copied before the clicks run, so they show what the dialog listed at opening.
        // When no script is set, the dialog gets no clicks.
        hooks.showDialog = [this](ConnectChoice& choice) {
            ++m_dialogs;
            m_shownItems = choice.items();
            if (m_dialog)
                m_dialog(choice);
        };
        m_relay = std::make_unique<ZevaRelay>(std::move(hooks), std::move(fake));
    }

    // Connects through a LIST reply and the given clicks in the dialog.
    void connect(const QByteArray& listReply, const DialogScript& clicks) {
        // listResult is left as it was (0 unless a test set it), so this reaches the dialog for
        // any reply with script lines.
        m_lib->listReply = listReply;
        m_dialog = clicks;
        m_relay->ToggleZevaConnection();
        // Messages from connecting are dropped so tests see only what follows. A test that needs
        // the connected message toggles by hand instead.
        m_messages.clear();
    }

    // One event: the handler hands its requests over; then the test waits
    // for the worker to have sent them, and for the messages of failed sends.
    void relayEvent(const QString& payload) {
        // Returns once the handler has queued the requests. flush then waits up to 10 s for the
        // worker to drain them and to report failed sends; false means it did not finish in time.
        m_relay->RelayPayload(payload);
        EXPECT_TRUE(m_relay->flush(10000));
    }

    std::vector<QByteArray> sentRequests() const {
        std::vector<QByteArray> out;
        for (const auto& c : m_lib->sends)
            out.push_back(c.request);
        return out;
    }

    FakePellum* m_lib = nullptr;
    std::unique_ptr<ZevaRelay> m_relay;
    DialogScript m_dialog;
    QStringList m_messages;
    QStringList m_shownItems;
    QString m_command1 = QStringLiteral("(untouched)");
    QString m_popCon = QStringLiteral("(untouched)");
    int m_dialogs = 0;
};

// Connecting straight away leaves the dialog in broadcast mode, so every listed script becomes a
// target (see ImmediateConnectIsBroadcast).
const DialogScript kConnectAll = [](ConnectChoice& c) { c.CmdConnect_Click(); };
// Option4 switches to one script. The selection at opening is index 0, so the first listed script
// is the target.
const DialogScript kConnectFirst = [](ConnectChoice& c) {
    c.Option4_Click();
    c.CmdConnect_Click();
};
// Cancel and the close box both end the dialog without connecting.
const DialogScript kCancel = [](ConnectChoice& c) { c.CmdCancel_Click(); };
const DialogScript kCloseBox = [](ConnectChoice& c) { c.CloseBox(); };

// ---------------------------------------------------------------- connecting

struct ConnectCase {
    const char* name;
    // GetList's return value: -1 yields the command-missing message, and other nonzero values end
    // silently.
    qint32 result;
    QByteArray reply;
    DialogScript clicks;
    bool connected;
    QStringList messages;
    // How many times showDialog ran. The dialog opens only for a result of 0 with at least one
    // script line.
    int dialogs;
};

const QString kUntouched = QStringLiteral("(untouched)");

std::vector<ConnectCase> connectCases() {
    // Two scripts. The spaces around 12AB are trimmed, as the dialog items in
    // DialogListsEveryScriptAndMessageTextsAreExact show.
    const QByteArray two = "ETag: 12AB , RMX-KTSAMPLE\r\nETag: 34CD,PE-LUNO-001\r\nConnection: close\r\n";
    // clang-format off
    return {
        {"CommandMissing", -1, two, kConnectAll, false, {relay::CommandMissingMessage()}, 0},
        {"OtherResultSilent", -3, two, kConnectAll, false, {}, 0},
        {"ConnectionFailureAnyCase", 0, "error:server CONNECTION failure", kConnectAll, false,
         {relay::SetupInstructionsMessage()}, 0},
        {"VAzivNotAliveAnyCase", 0, "ERROR: VAZIV IS NOT ALIVE", kConnectAll, false, {relay::VAzivNotRunningMessage()}, 0},
        {"NotFoundAnyCaseSilent", 0, "404 not FOUND\r\n", kConnectAll, false, {}, 0},
        {"TimedOutSaysVAzivDidNotAnswer", 0, "Error:Timeout", kConnectAll, false, {relay::VAzivNoAnswerMessage()}, 0},
        {"TimedOutAnyCase", 0, "ERROR:TIMEOUT", kConnectAll, false, {relay::VAzivNoAnswerMessage()}, 0},
        {"TransmitFailureSilent", 0, "Error:Transmit Failure", kConnectAll, false, {}, 0},
        {"NoScriptLinesSilent", 0, "ZEVA/1.2 200 OK\r\nConnection: close\r\n", kConnectAll, false, {}, 0},
        {"BroadcastRightAway", 0, two, kConnectAll, true, {relay::ConnectedMessage("", "")}, 1},
        {"OneScript", 0, two, kConnectFirst, true, {relay::ConnectedMessage("12AB", "RMX-KTSAMPLE")}, 1},
        {"Cancelled", 0, two, kCancel, false, {}, 1},
        {"ClosedByCloseBox", 0, two, kCloseBox, false, {}, 1},
    };
    // clang-format on
}

class ConnectTest : public RelayTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, OutcomeMessagesAndCaptions) {
    const ConnectCase& c = GetParam();
    m_lib->listResult = c.result;
    m_lib->listReply = c.reply;
    m_dialog = c.clicks;

    m_relay->ToggleZevaConnection();

    // Connecting asks GetList once, at the local host, and sends nothing, whatever the outcome.
    ASSERT_EQ(m_lib->lists.size(), 1u);
    EXPECT_EQ(m_lib->lists[0].host, QByteArray("127.0.0.1"));
    EXPECT_TRUE(m_lib->sends.empty());
    EXPECT_EQ(m_relay->state().ZevaConnected, c.connected);
    EXPECT_EQ(m_messages, c.messages);
    EXPECT_EQ(m_dialogs, c.dialogs);
    // Captions change only on a successful connect, to the pair spelled out here; otherwise the
    // hook never runs.
    EXPECT_EQ(m_command1, c.connected ? QStringLiteral("ZEVA切断") : kUntouched);
    EXPECT_EQ(m_popCon, c.connected ? QStringLiteral("ZEVA切断(&P)") : kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Replies, ConnectTest, testing::ValuesIn(connectCases()),
                         [](const testing::TestParamInfo<ConnectCase>& i) { return std::string(i.param.name); });

TEST_F(RelayTest, DialogListsEveryScriptAndMessageTextsAreExact) {
    // The trailing ETag line after Connection: close, which has no line end, is not listed. A
    // script without a code shows as its ETag followed by a space.
    connect("ETag: 12AB , RMX-KTSAMPLE\r\nETag: 34CD\r\nConnection: close\r\nETag: 99,Z", kCancel);
    EXPECT_EQ(m_shownItems, QStringList({"12AB RMX-KTSAMPLE", "34CD "}));
    EXPECT_EQ(m_relay->state().ScriptCount, 2);

    // The texts the user reads, spelled out once.
    EXPECT_EQ(relay::ConnectedMessage("", ""),
              QStringLiteral("スクリプトへの接続に成功しました。\r\n\r\nETag: \r\nScriptCode: "));
    // The setup text is joined with CRLF. Of its eight lines, only the first, third and last are
    // checked.
    const QStringList setup = relay::SetupInstructionsMessage().split(QStringLiteral("\r\n"));
    ASSERT_EQ(setup.size(), 8);
    EXPECT_EQ(setup.first(),
              QStringLiteral("接続可能なVAzivスクリプトが存在しません。下記の手順でZEVAを有効にしてください。"));
    EXPECT_EQ(setup[2], QStringLiteral("(2)透かし(A)→設定(E) を選択"));
    EXPECT_EQ(setup.last(), QStringLiteral("以上で設定は完了です。"));
}

// The dialog's script calls Toggle again while the first Toggle is still inside showDialog. That
// nested call must neither list nor open a second dialog, and the outer connect still completes.
TEST_F(RelayTest, ToggleWhileTheDialogIsOpenIsIgnored) {
    int opened = 0;
    connect("ETag: A,X\r\n", [this, &opened](ConnectChoice& c) {
        if (opened++ == 0)
            m_relay->ToggleZevaConnection(); // the tray menu, from the dialog's event loop
        c.CmdConnect_Click();
    });
    EXPECT_EQ(m_lib->lists.size(), 1u);
    EXPECT_EQ(m_dialogs, 1);
    EXPECT_TRUE(m_relay->state().ZevaConnected);
}

// The second list holds only D, so only D is listed and the event goes to D alone, not to the A, B
// and C of the cancelled list.
TEST_F(RelayTest, EachListReplacesTheOneBefore) {
    connect("ETag: A,X\r\nETag: B,Y\r\nETag: C,Z\r\n", kCancel);
    connect("ETag: D,W\r\n", kConnectAll);
    EXPECT_EQ(m_shownItems, QStringList{"D W"});

    relayEvent(QStringLiteral("p"));

    ASSERT_EQ(m_lib->sends.size(), 1u);
    EXPECT_TRUE(m_lib->sends[0].request.contains("TargetETag: D\r\n"));
}

// A not-found reply neither clears the earlier script list nor opens the dialog.
TEST_F(RelayTest, NotFoundKeepsTheEarlierScriptList) {
    connect("ETag: A,X\r\nETag: B,Y\r\n", kCancel);
    ASSERT_EQ(m_relay->state().ScriptCount, 2);
    connect("404 Not Found\r\n", kCancel);
    EXPECT_EQ(m_relay->state().ScriptCount, 2);
    EXPECT_EQ(m_dialogs, 1);
}

TEST_F(RelayTest, DisconnectSaysSoAndSendsNothing) {
    connect("ETag: 12AB,RMX-KTSAMPLE\r\n", kConnectFirst);
    ASSERT_TRUE(m_relay->state().ZevaConnected);
    ASSERT_EQ(m_command1, QStringLiteral("ZEVA切断"));

    // Toggling while connected disconnects without asking the library.
    m_relay->ToggleZevaConnection();

    EXPECT_FALSE(m_relay->state().ZevaConnected);
    EXPECT_TRUE(m_relay->state().TargetETag.isEmpty());
    EXPECT_TRUE(m_relay->state().TargetScript.isEmpty());
    EXPECT_EQ(m_messages, QStringList{QStringLiteral("スクリプトへの接続を解除しました。")});
    EXPECT_EQ(m_command1, QStringLiteral("ZEVA接続"));
    EXPECT_EQ(m_popCon, QStringLiteral("ZEVA接続(&P)"));
    EXPECT_EQ(m_lib->lists.size(), 1u);
    EXPECT_TRUE(m_lib->sends.empty());

    // After disconnecting, events send nothing.
    relayEvent(QStringLiteral("after"));
    EXPECT_TRUE(m_lib->sends.empty());
}

// ---------------------------------------------------------------- relaying

struct RelayCase {
    const char* name;
    QByteArray listReply;
    DialogScript clicks;
    QString payload;
    // The exact request bytes expected, one per target, in send order.
    std::vector<QByteArray> requests;
};

std::vector<RelayCase> relayCases() {
    const QByteArray three = "ETag: A1,RMX-KTSAMPLE\r\nETag: B2,PE-LUNO-001\r\nETag: C3,OTHER\r\n";
    // clang-format off
    return {
        {"OneScriptKtw2", "ETag: 12AB , RMX-KTSAMPLE\r\n", kConnectFirst, "MSG\tx",
         {"POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\n"
          "Message: KTW2:MSG\tx\r\n\r\n\r\n"}},
        {"OneScriptKtwAfterOption2", "ETag: 12AB,OTHER\r\n",
         [](ConnectChoice& c) {
             c.Option4_Click();
             c.Option2_Click();
             c.CmdConnect_Click();
         },
         "MES;x",
         {"POST ZEVA/1.1\r\nTargetETag: 12AB\r\nTargetScript: OTHER\r\nMessage: KTW:MES;x\r\n\r\n\r\n"}},
        {"OneScriptLunoSelectedIsKtw", "ETag: 9,pe-luno-001\r\n", kConnectFirst, "y",
         {"POST ZEVA/1.1\r\nTargetETag: 9\r\nTargetScript: pe-luno-001\r\nMessage: KTW:y\r\n\r\n\r\n"}},
        {"BroadcastLeavesOutLuno", three, kConnectAll, "z",
         {"POST ZEVA/1.3\r\nTargetETag: A1\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\nMessage: KTW2:z\r\n\r\n\r\n",
          "POST ZEVA/1.3\r\nTargetETag: C3\r\nTargetScript: OTHER\r\nProtocol: KTW/2.0\r\nMessage: KTW2:z\r\n\r\n\r\n"}},
        {"BroadcastLunoTestIsExactCase", "ETag: L,Pe-Luno-001\r\n", kConnectAll, "z",
         {"POST ZEVA/1.3\r\nTargetETag: L\r\nTargetScript: Pe-Luno-001\r\nProtocol: KTW/2.0\r\nMessage: KTW2:z\r\n\r\n\r\n"}},
        {"BroadcastKeepsKtw2FormUnderKtw", "ETag: A1,OTHER\r\n",
         [](ConnectChoice& c) {
             c.Option2_Click();
             c.CmdConnect_Click();
         },
         "MES;z",
         {"POST ZEVA/1.3\r\nTargetETag: A1\r\nTargetScript: OTHER\r\nProtocol: KTW/2.0\r\nMessage: KTW2:MES;z\r\n\r\n\r\n"}},
        {"ScriptWithoutCodeMeansBroadcast", "ETag: A1\r\nETag: B2,OTHER\r\n", kConnectFirst, "w",
         {"POST ZEVA/1.3\r\nTargetETag: A1\r\nTargetScript: \r\nProtocol: KTW/2.0\r\nMessage: KTW2:w\r\n\r\n\r\n",
          "POST ZEVA/1.3\r\nTargetETag: B2\r\nTargetScript: OTHER\r\nProtocol: KTW/2.0\r\nMessage: KTW2:w\r\n\r\n\r\n"}},
        {"LineBreaksInPayloadFlattened", "ETag: 12AB,RMX-KTSAMPLE\r\n", kConnectFirst,
         "a\r\nTargetETag: evil\nb\r",
         {"POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\n"
          "Message: KTW2:a  TargetETag: evil b \r\n\r\n\r\n"}},
        {"BareLfListReplyAddsNoHeaderLine", "ETag: A,B\nETag: C,D", kConnectFirst, "p",
         {"POST ZEVA/1.3\r\nTargetETag: A\r\nTargetScript: B ETag: C\r\nProtocol: KTW/2.0\r\nMessage: KTW2:p\r\n\r\n\r\n"}},
        {"BareLfListReplyBroadcast", "ETag: A,B\nETag: C,D\nConnection: close\n", kConnectAll, "p",
         {"POST ZEVA/1.3\r\nTargetETag: A\r\nTargetScript: B ETag: C\r\nProtocol: KTW/2.0\r\nMessage: KTW2:p\r\n\r\n\r\n"}},
        {"JapaneseInLocaleCharset", "ETag: 12AB,RMX-KTSAMPLE\r\n", kConnectFirst, QStringLiteral("こんにちは"),
         {"POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\nMessage: KTW2:"
          + base::ToLocale(QStringLiteral("こんにちは")) + "\r\n\r\n\r\n"}},
    };
    // clang-format on
}

class RelayPayloadTest : public RelayTest, public testing::WithParamInterface<RelayCase> {};

TEST_P(RelayPayloadTest, SendsTheseRequests) {
    const RelayCase& c = GetParam();
    connect(c.listReply, c.clicks);
    ASSERT_TRUE(m_relay->state().ZevaConnected);

    relayEvent(c.payload);

    EXPECT_EQ(sentRequests(), c.requests);
    for (const auto& call : m_lib->sends)
        EXPECT_EQ(call.host, QByteArray("127.0.0.1"));
    // Successful sends show no message.
    EXPECT_TRUE(m_messages.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayPayloadTest, testing::ValuesIn(relayCases()),
                         [](const testing::TestParamInfo<RelayCase>& i) { return std::string(i.param.name); });

struct SendResultCase {
    const char* name;
    // Send's return value. Only -1 makes the relay speak, once per failed send, whatever the reply
    // text.
    qint32 result;
    QByteArray reply;
    int messagesPerEvent; // broadcast to two scripts
};

// clang-format off
const SendResultCase kSendResults[] = {
    {"Ok", 0, "200 OK\r\n", 0},
    {"ErrorTextIgnored", 0, "Error:Server Connection Failure", 0},
    {"NotFoundIgnored", 0, "404 Not Found", 0},
    {"OtherNegativeIgnored", -2, "", 0},
    {"MinusOneSaidPerFailedSend", -1, "", 2},
};
// clang-format on

class SendResultTest : public RelayTest, public testing::WithParamInterface<SendResultCase> {};

// Two scripts and two events make four sends. No result disconnects, and none stops later events
// from being tried.
TEST_P(SendResultTest, KeepsConnectionAndTriesEveryEvent) {
    const SendResultCase& c = GetParam();
    connect("ETag: A,X\r\nETag: B,Y\r\n", kConnectAll);
    m_lib->sendResult = c.result;
    m_lib->sendReply = c.reply;

    relayEvent(QStringLiteral("one"));
    relayEvent(QStringLiteral("two"));

    EXPECT_EQ(m_lib->sends.size(), 4u);
    EXPECT_TRUE(m_relay->state().ZevaConnected);
    EXPECT_EQ(m_messages.size(), 2 * c.messagesPerEvent);
    for (const QString& m : m_messages)
        EXPECT_EQ(m, QStringLiteral("コマンドが指定されていません。"));
}

INSTANTIATE_TEST_SUITE_P(Results, SendResultTest, testing::ValuesIn(kSendResults),
                         [](const testing::TestParamInfo<SendResultCase>& i) { return std::string(i.param.name); });

// Events before any connect, and after a cancelled dialog, never reach Send and produce no
// message.
TEST_F(RelayTest, DisconnectedRelayNeverTouchesTheLibrary) {
    relayEvent(QStringLiteral("x"));
    connect("ETag: A,X\r\n", kCancel);
    relayEvent(QStringLiteral("y"));
    EXPECT_TRUE(m_lib->sends.empty());
    EXPECT_TRUE(m_messages.isEmpty());
}

// Three broadcast targets all fail with -1. The three messages appear only once flush has run, and
// a second flush repeats none.
TEST_F(RelayTest, FailedSendIsSaidAfterTheHandlerReturnsOncePerSend) {
    connect("ETag: A,X\r\nETag: B,Y\r\nETag: C,Z\r\n", kConnectAll);
    m_lib->sendResult = -1;

    m_relay->RelayPayload(QStringLiteral("one"));
    // The handler only hands the requests over: no message box inside it.
    EXPECT_TRUE(m_messages.isEmpty());
    ASSERT_TRUE(m_relay->flush(10000));
    EXPECT_EQ(m_messages, QStringList(3, relay::CommandMissingMessage()));
    ASSERT_TRUE(m_relay->flush(10000));
    EXPECT_EQ(m_messages.size(), 3) << "each failed send is said once";
}

// ---------------------------------------------------------------- the protocol shown is the one used

TEST_F(RelayTest, DialogOpensWithKtw2AfterAnEarlierAttemptLeftKtw) {
    // The first dialog picks KTW with Option2 and is cancelled, leaving ZevaProtocol at 1. The
    // second dialog must still open on KTW2 and write 2 into the state at opening.
    const QByteArray list = "ETag: 12AB,OTHER\r\n";
    connect(list, [](ConnectChoice& c) {
        c.Option4_Click();
        c.Option2_Click();
        c.CmdCancel_Click();
    });
    ASSERT_EQ(m_relay->state().ZevaProtocol, 1);

    connect(list, [](ConnectChoice& c) {
        // What the dialog shows when it opens is what connecting uses.
        EXPECT_EQ(c.protocolButton(), ConnectChoice::Protocol::Ktw2);
        EXPECT_EQ(c.state().ZevaProtocol, 2);
        c.Option4_Click();
        c.CmdConnect_Click();
    });
    // protocol() is what the handlers build lines with; here it matches the KTW2 button the dialog
    // opened with.
    EXPECT_EQ(m_relay->protocol(), 2);
    relayEvent(QStringLiteral("MSG\tx"));
    EXPECT_EQ(sentRequests(), std::vector<QByteArray>{
                                  "POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: OTHER\r\nProtocol: KTW/2.0\r\n"
                                  "Message: KTW2:MSG\tx\r\n\r\n\r\n"});
}

struct BroadcastProtocolCase {
    const char* name;
    QByteArray listReply;
    DialogScript clicks;
    // ZevaProtocol after connecting, which protocol() returns again once disconnected.
    qint16 zevaProtocolAfter;
};

// clang-format off
const BroadcastProtocolCase kBroadcastProtocol[] = {
    // PE-LUNO-001 first: selected at opening, ZevaProtocol 1 until connecting.
    {"LunoListedFirst", "ETag: L,PE-LUNO-001\r\nETag: A,OTHER\r\n", kConnectAll, 2},
    {"Option2ThenAllScripts", "ETag: A,OTHER\r\n",
     [](ConnectChoice& c) {
         c.Option4_Click();
         c.Option2_Click();
         c.Option3_Click();
         c.CmdConnect_Click();
     },
     2},
    // A script without a code connects in broadcast mode; the user's KTW
    // choice stays in ZevaProtocol, but the lines relayed are KTW2 lines.
    {"ScriptWithoutCodeAfterOption2", "ETag: A\r\nETag: B,OTHER\r\n",
     [](ConnectChoice& c) {
         c.Option4_Click();
         c.Option2_Click();
         c.CmdConnect_Click();
     },
     1},
};
// clang-format on

class BroadcastProtocolTest : public RelayTest, public testing::WithParamInterface<BroadcastProtocolCase> {};

TEST_P(BroadcastProtocolTest, RelaysKtw2Lines) {
    const BroadcastProtocolCase& c = GetParam();
    connect(c.listReply, c.clicks);
    ASSERT_TRUE(m_relay->state().ZevaConnected);
    // Every case ends in broadcast mode, either because all scripts were chosen or because the
    // selected script has no code.
    ASSERT_FALSE(m_relay->state().singleMode());
    EXPECT_EQ(m_relay->state().ZevaProtocol, c.zevaProtocolAfter);
    EXPECT_EQ(m_relay->protocol(), 2) << "the handlers build KTW2 lines";

    // Disconnected, the protocol is ZevaProtocol again.
    m_relay->ToggleZevaConnection();
    EXPECT_EQ(m_relay->protocol(), c.zevaProtocolAfter);
}

INSTANTIATE_TEST_SUITE_P(Modes, BroadcastProtocolTest, testing::ValuesIn(kBroadcastProtocol),
                         [](const testing::TestParamInfo<BroadcastProtocolCase>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------- no library

TEST_F(RelayTest, MissingLibraryOnConnectSaysSoOnceAndStaysDisconnected) {
    // GetList fails with this text, so the connect attempt shows it as the only message.
    m_lib->missing = QStringLiteral("libpellum.so を読み込めません。\r\nnot there");
    m_relay->ToggleZevaConnection();
    EXPECT_EQ(m_messages, QStringList{m_lib->missing});
    EXPECT_FALSE(m_relay->state().ZevaConnected);
    EXPECT_EQ(m_dialogs, 0);
    EXPECT_EQ(m_command1, kUntouched);

    // A later event neither sends nor repeats the message.
    relayEvent(QStringLiteral("x"));
    EXPECT_EQ(m_messages.size(), 1);
}

struct LostLibraryCase {
    const char* name;
    QByteArray listReply;
    DialogScript clicks;
};

class LostLibraryTest : public RelayTest, public testing::WithParamInterface<LostLibraryCase> {};

// The library goes missing after a good connect. The first event shows the failure text joined by
// CRLF to the disconnect text as one message, disconnects and resets the captions. The second
// event, now disconnected, adds nothing.
TEST_P(LostLibraryTest, FirstFailedSendSaysSoOnceAndDisconnects) {
    connect(GetParam().listReply, GetParam().clicks);
    ASSERT_TRUE(m_relay->state().ZevaConnected);
    m_lib->missing = QStringLiteral("libpellum.so に pellum_Send が見つかりません。");

    relayEvent(QStringLiteral("x"));
    relayEvent(QStringLiteral("y"));

    EXPECT_EQ(m_messages, QStringList{m_lib->missing + QStringLiteral("\r\nスクリプトへの接続を解除しました。")});
    EXPECT_FALSE(m_relay->state().ZevaConnected);
    EXPECT_EQ(m_command1, QStringLiteral("ZEVA接続"));
    EXPECT_EQ(m_popCon, QStringLiteral("ZEVA接続(&P)"));
}

// clang-format off
const LostLibraryCase kLostLibrary[] = {
    {"OneScript", "ETag: A,X\r\n", kConnectFirst},
    {"Broadcast", "ETag: A,X\r\nETag: B,Y\r\nETag: C,Z\r\n", kConnectAll},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Modes, LostLibraryTest, testing::ValuesIn(kLostLibrary),
                         [](const testing::TestParamInfo<LostLibraryCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- the dialog's rules

enum class Click { Option1, Option2, Option3, Option4, Select0, Select1, SelectNone, Connect, Cancel, CloseBox };

// A dialog run outside the relay: the state is built from codes, fill opens the dialog, and the
// clicks are replayed against it.
struct ChoiceCase {
    const char* name;
    std::vector<QString> codes; // the listed scripts' codes; ETags are "E0", "E1", ...
    // ZevaProtocol before the dialog opens. fill overwrites it from the first script's code, as
    // the Opens cases show.
    qint16 protocolBefore;
    std::vector<Click> clicks;
    // after the clicks
    bool closed;
    bool connected;
    QString targetScript;
    qint16 protocol;
    // The protocol button the dialog shows once the clicks are done.
    ConnectChoice::Protocol button;
    // Whether frame2 is visible. Option4 makes it visible and Option3 hides it, and Connect while
    // it is hidden connects to every script with an empty TargetScript.
    bool frame2;
};

using P = ConnectChoice::Protocol;

// clang-format off
const ChoiceCase kChoiceCases[] = {
    {"OpensOnKtSampleWithKtw2", {"RMX-KTSAMPLE"}, 1, {}, false, false, "", 2, P::Ktw2, false},
    {"OpensOnLowerCaseLunoWithKtw", {"pe-luno-001"}, 2, {}, false, false, "", 1, P::Ktw, false},
    {"OpensOnMixedCaseSoleanWithKtw2", {"Rmx-Solean-Gp"}, 1, {}, false, false, "", 2, P::Ktw2, false},
    {"OpensWithKtw2WhateverCameBefore", {"OTHER"}, 1, {}, false, false, "", 2, P::Ktw2, false},
    {"Option1AgainKeepsKtw2", {"OTHER"}, 1, {Click::Option1}, false, false, "", 2, P::Ktw2, false},
    {"BroadcastAfterOption2ConnectsKtw2", {"OTHER"}, 2, {Click::Option4, Click::Option2, Click::Option3, Click::Connect},
     true, true, "", 2, P::Ktw2, false},
    {"BroadcastWithLunoFirstConnectsKtw2", {"PE-LUNO-001", "OTHER"}, 2, {Click::Connect}, true, true, "", 2, P::Ktw2,
     false},
    {"SoleanAfterOption2ConnectsKtw2", {"OTHER", "RMX-SOLEAN-GP"}, 2,
     {Click::Option4, Click::Option2, Click::Select1, Click::Connect}, true, true, "RMX-SOLEAN-GP", 2, P::Ktw2, true},
    {"KtSampleConnectOverridesOption2", {"rmx-ktsample"}, 2,
     {Click::Option4, Click::Option2, Click::Connect}, true, true, "rmx-ktsample", 2, P::Ktw2, true},
    {"Option2ThenCancelKeepsKtw", {"OTHER"}, 2, {Click::Option4, Click::Option2, Click::Cancel}, true, false, "", 1,
     P::Ktw, true},
    {"Option2ThenCloseBoxKeepsKtw", {"OTHER"}, 2, {Click::Option4, Click::Option2, Click::CloseBox}, true, false, "", 1,
     P::Ktw, true},
    {"Option1SetsKtw2", {"PE-LUNO-001"}, 1, {Click::Option4, Click::Option1, Click::Connect}, true, true, "PE-LUNO-001",
     2, P::Ktw2, true},
    {"LunoOnConnectChangesNothing", {"OTHER", "PE-LUNO-001"}, 2,
     {Click::Option4, Click::Select1, Click::Option1, Click::Connect}, true, true, "PE-LUNO-001", 2, P::Ktw2, true},
    {"NothingSelectedStaysOpen", {"OTHER"}, 2, {Click::Option4, Click::SelectNone, Click::Connect}, false, false, "",
     2, P::Ktw2, true},
    {"ImmediateConnectIsBroadcast", {"OTHER"}, 2, {Click::Connect}, true, true, "", 2, P::Ktw2, false},
    {"BackToOption3IsBroadcast", {"OTHER"}, 2, {Click::Option4, Click::Option3, Click::Connect}, true, true, "", 2,
     P::Ktw2, false},
    {"ClicksAfterCloseIgnored", {"OTHER"}, 2, {Click::Cancel, Click::Connect}, true, false, "", 2, P::Ktw2, false},
};
// clang-format on

class ConnectChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ConnectChoiceTest, EndsAsExpected) {
    const ChoiceCase& c = GetParam();
    RelayState state;
    state.ZevaProtocol = c.protocolBefore;
    for (size_t i = 0; i < c.codes.size(); ++i)
        state.ScriptList[i] = {QStringLiteral("E%1").arg(i), c.codes[i]};
    state.ScriptCount = qint16(c.codes.size());

    // The dialog works on this state by reference; the checks below read what its clicks wrote
    // there.
    ConnectChoice choice(state);
    choice.fill();
    // fill always opens on the first listed script.
    ASSERT_EQ(choice.selectedIndex(), 0);
    for (Click k : c.clicks) {
        switch (k) {
        case Click::Option1: choice.Option1_Click(); break;
        case Click::Option2: choice.Option2_Click(); break;
        case Click::Option3: choice.Option3_Click(); break;
        case Click::Option4: choice.Option4_Click(); break;
        case Click::Select0: choice.CboTarget_Click(0); break;
        case Click::Select1: choice.CboTarget_Click(1); break;
        // Index -1 means no selection, after which Connect does nothing and the dialog stays open.
        case Click::SelectNone: choice.CboTarget_Click(-1); break;
        case Click::Connect: choice.CmdConnect_Click(); break;
        case Click::Cancel: choice.CmdCancel_Click(); break;
        case Click::CloseBox: choice.CloseBox(); break;
        }
    }

    EXPECT_EQ(choice.closed(), c.closed);
    EXPECT_EQ(state.ZevaConnected, c.connected);
    EXPECT_EQ(state.TargetScript, c.targetScript);
    if (!c.targetScript.isEmpty()) {
        EXPECT_EQ(state.TargetETag, QStringLiteral("E%1").arg(choice.selectedIndex()));
    }
    EXPECT_EQ(state.ZevaProtocol, c.protocol);
    EXPECT_EQ(choice.protocolButton(), c.button);
    EXPECT_EQ(choice.frame2Visible(), c.frame2);
}

INSTANTIATE_TEST_SUITE_P(Clicks, ConnectChoiceTest, testing::ValuesIn(kChoiceCases),
                         [](const testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

// ------------------------------------------------ scripts that stop answering

struct BreakerStep {
    const char* what;
    int pauses;  // the time is pauses whole pauses
    qint64 atMs; // and this much more
    // Allows asks whether a send may go now; Answer and TimeOut record an outcome at that time.
    enum { Allows, Answer, TimeOut } kind;
    bool allowed = true;                                      // Allows
    std::optional<BreakerChange::Kind> change = std::nullopt; // Answer, TimeOut
};

// Three time-outs in a row pause the script for pauseMs, counted from the time-out that caused the
// pause. With a 1000 ms pause, the third time-out at 40 ms allows again at 1040 ms, not at 1039
// ms. During the trial that follows, one time-out pauses again with no second notice. The first
// answer reports Answering and clears the row, so a single time-out afterwards changes nothing.
TEST(ScriptBreakerTest, PausesAfterTimeoutsInARowSaysItOnceAndTriesAgainLater) {
    using K = BreakerChange::Kind;
    // clang-format off
    const std::vector<BreakerStep> steps = {
        {"first time-out",          0, 0,  BreakerStep::TimeOut},
        {"an answer resets the row", 0, 10, BreakerStep::Answer},
        {"time-out 1",              0, 20, BreakerStep::TimeOut},
        {"time-out 2",              0, 30, BreakerStep::TimeOut},
        {"still allowed",           0, 31, BreakerStep::Allows, true},
        {"time-out 3 pauses",       0, 40, BreakerStep::TimeOut, true, K::Paused},
        {"paused",                  0, 41, BreakerStep::Allows, false},
        {"paused to the end",       1, 39, BreakerStep::Allows, false},
        {"the pause is over",       1, 40, BreakerStep::Allows, true},
        {"the trial times out: paused again, not said again", 1, 41, BreakerStep::TimeOut},
        {"paused again",            2, 40, BreakerStep::Allows, false},
        {"tried again",             2, 41, BreakerStep::Allows, true},
        {"it answers: said once",   2, 42, BreakerStep::Answer, true, K::Answering},
        {"a lone time-out after that is nothing", 2, 50, BreakerStep::TimeOut},
        {"allowed",                 2, 51, BreakerStep::Allows, true},
    };
    // clang-format on
    // A short pause, and the defaults a user gets: 3 time-outs in a row, 30 s.
    for (const auto& [options, pauseMs] :
         {std::pair{ScriptBreaker::Options{3, 1000}, 1000}, std::pair{ScriptBreaker::Options{}, 30000}}) {
        SCOPED_TRACE(pauseMs);
        ScriptBreaker breaker(options);
        const QByteArray target = "E1";
        for (const BreakerStep& step : steps) {
            SCOPED_TRACE(step.what);
            // pauses counts whole pause lengths, so one table serves both settings: tried again is
            // 2*1000+41 = 2041 ms in the first run and 60041 ms in the second.
            const qint64 at = step.pauses * qint64(pauseMs) + step.atMs;
            switch (step.kind) {
            case BreakerStep::Allows: EXPECT_EQ(breaker.allows(target, at), step.allowed); break;
            case BreakerStep::Answer:
            case BreakerStep::TimeOut: {
                // record returns a change only when the target's state turns: Paused on the third
                // time-out in a row, Answering on the first answer after a pause, and nothing
                // otherwise.
                const auto change = breaker.record(target, step.kind == BreakerStep::TimeOut, at);
                EXPECT_EQ(change.has_value(), step.change.has_value());
                if (change && step.change) {
                    EXPECT_EQ(change->kind, *step.change);
                    EXPECT_EQ(change->target, target);
                }
                break;
            }
            }
        }
        // Another script is not touched by this one's trouble.
        EXPECT_TRUE(breaker.allows("E2", 41));
    }
    // The relay's breaker is the one with the defaults.
    EXPECT_EQ(relay::RelayOptions().breaker.pauseMs, 30000);
}

TEST(ScriptBreakerTest, TracksABoundedNumberOfScripts) {
    // With a row length of one, each single time-out pauses its target.
    ScriptBreaker breaker(ScriptBreaker::Options{1, 1000});
    for (int i = 0; i < ScriptBreaker::kMaxTracked + 50; ++i)
        breaker.record(QByteArray::number(i), true, 0);
    // The first ones stay paused; the ones past the bound are not tracked.
    EXPECT_FALSE(breaker.allows("0", 1));
    // A target past kMaxTracked was not tracked, so its time-out left it allowed, while the
    // earliest target kept its pause.
    EXPECT_TRUE(breaker.allows(QByteArray::number(ScriptBreaker::kMaxTracked + 10), 1));
}

// The bounds a user runs with, reached and held: behind the request in the
// exchange wait exactly 1024 requests, or 16 MB of them.
TEST(RelayQueueTest, TheDefaultQueueHolds1024RequestsAnd16MB) {
    auto fake = std::make_unique<FakePellum>();
    FakePellum* lib = fake.get();
    lib->listReply = "ETag: E1,RMX-KTSAMPLE\r\nConnection: close\r\n";
    relay::RelayHooks hooks;
    hooks.showDialog = [](ConnectChoice& c) { c.CmdConnect_Click(); };
    // notice and droppedTotal get no-op handlers; this test reads drops through droppedCount
    // instead.
    hooks.notice = [](const QString&) {};
    hooks.droppedTotal = [](int) {};
    ZevaRelay r(std::move(hooks), std::move(fake), relay::RelayOptions());
    r.ToggleZevaConnection();
    ASSERT_TRUE(r.state().ZevaConnected);
    // The first payload is held inside Send, and waitEntered confirms it has left the queue. The
    // following payloads therefore all wait behind it, and each one's droppedCount difference is 1
    // if the relay refused it and 0 if it was queued.
    const auto fill = [&](const QList<QString>& payloads) {
        lib->hold();
        r.RelayPayload(QStringLiteral("in the exchange"));
        EXPECT_TRUE(lib->waitEntered(10000));
        QList<int> dropped;
        for (const QString& p : payloads) {
            const int before = r.droppedCount();
            r.RelayPayload(p);
            dropped << r.droppedCount() - before;
        }
        // Release comes before flush, or the worker could never drain the queue. Each fill ends
        // with an empty queue for the next one.
        lib->release();
        EXPECT_TRUE(r.flush(30000));
        return dropped;
    };
    // With one target, each payload makes one request: 1024 fit behind the held one and the 1025th
    // is dropped.
    QList<QString> small;
    for (int i = 0; i < 1025; ++i)
        small << QString::number(i);
    QList<int> expected(1024, 0);
    expected << 1;
    EXPECT_EQ(fill(small), expected);
    // Sixteen payloads of a million characters and one of 700 000 fit in
    // 16 MiB with their requests' headers; one of 800 000 does not.
    QList<QString> huge(16, QString(1000000, QLatin1Char('x')));
    huge << QString(800000, QLatin1Char('y')) << QString(700000, QLatin1Char('z'));
    expected = QList<int>(16, 0);
    expected << 1 << 0;
    EXPECT_EQ(fill(huge), expected);
}

// Two scripts, one of which always times out, run with a three-time-out row and a 300 ms pause.
TEST(RelayBreakerTest, AScriptThatTimesOutIsPausedWhileTheOthersGetEveryEvent) {
    auto fake = std::make_unique<FakePellum>();
    FakePellum* lib = fake.get();
    lib->listReply = "ETag: E1,RMX-KTSAMPLE\r\nETag: E\xe2\x80\xae"
                     "2,NOTE-2\r\nConnection: close\r\n";
    const QByteArray silent = "E\xe2\x80\xae"
                              "2";
    // Only requests to the silent ETag time out; E1 answers every time.
    lib->timingOut = silent;
    QStringList notices;
    relay::RelayHooks hooks;
    hooks.showDialog = [](ConnectChoice& c) { c.CmdConnect_Click(); };
    hooks.notice = [&](const QString& text) { notices << text; };
    int droppedAtEnd = 0;
    hooks.droppedTotal = [&](int n) { droppedAtEnd = n; };
    relay::RelayOptions options;
    options.breaker = {3, 300};
    auto relayObject = std::make_unique<ZevaRelay>(std::move(hooks), std::move(fake), options);
    ZevaRelay& r = *relayObject;
    r.ToggleZevaConnection();
    ASSERT_TRUE(r.state().ZevaConnected);

    auto sentTo = [&](const QByteArray& etag) {
        int n = 0;
        for (const auto& c : lib->sends)
            n += c.request.contains("TargetETag: " + etag + "\r\n");
        return n;
    };
    // Each event is fully sent before the next is queued. The silent script times out on events 0
    // to 2 and is paused for 3 to 5, and those three skipped requests are counted as dropped,
    // while E1 gets all six.
    for (int i = 0; i < 6; ++i) {
        r.RelayPayload(QStringLiteral("e%1").arg(i));
        ASSERT_TRUE(r.flush(10000));
    }
    EXPECT_EQ(sentTo("E1"), 6);
    EXPECT_EQ(sentTo(silent), 3);
    EXPECT_EQ(r.droppedCount(), 3);
    // Said once, with the ETag's control character shown, not applied.
    const QString shownTag = QStringLiteral("E\\u202E2");
    // filter keeps the notices containing that text, and exactly one of them is the paused notice
    // for the escaped ETag.
    EXPECT_EQ(notices.filter(QStringLiteral("スクリプト")), QStringList{relay::ScriptPausedNotice(shownTag, 1)});

    // After the pause the script is tried again; now it answers.
    QThread::msleep(350);
    lib->timingOut.clear();
    r.RelayPayload(QStringLiteral("later"));
    ASSERT_TRUE(r.flush(10000));
    EXPECT_EQ(sentTo(silent), 4);
    // The trial answers, so the last such notice is the answering notice.
    EXPECT_EQ(notices.filter(QStringLiteral("スクリプト")).last(), relay::ScriptAnsweringNotice(shownTag));
    // By the time the relay is destroyed, droppedTotal has reported the total of 3.
    relayObject.reset();
    EXPECT_EQ(droppedAtEnd, 3);
}

// -------------------------------------------------- text from the peer, shown

struct VisibleCase {
    const char* name;
    QString text;
    QString shown;
};

// VisibleText escapes control, format and separator characters and lone surrogates: four uppercase
// hex digits after a backslash and u, or eight after a backslash and U above U+FFFF. It keeps
// other text unchanged, including a valid surrogate pair. Tab and DEL are escaped too.
TEST(VisibleTextTest, ControlAndFormattingCharactersAreShownNotApplied) {
    // clang-format off
    const std::vector<VisibleCase> cases = {
        {"empty",              QString(),                          QString()},
        {"plain",              QStringLiteral("RMX-KTSAMPLE"),     QStringLiteral("RMX-KTSAMPLE")},
        {"japanese",           QStringLiteral("付箋スクリプト"),   QStringLiteral("付箋スクリプト")},
        {"emoji_pair_kept",    QStringLiteral("a\U0001F600b"),     QStringLiteral("a\U0001F600b")},
        {"right_to_left_override", QStringLiteral("gpj\u202E.exe"), QStringLiteral("gpj\\u202E.exe")},
        {"isolates",           QStringLiteral("\u2066x\u2069"),    QStringLiteral("\\u2066x\\u2069")},
        {"marks",              QStringLiteral("\u200Ea\u200F"),    QStringLiteral("\\u200Ea\\u200F")},
        {"zero_width_and_bom", QStringLiteral("a\u200Bb\uFEFF"),   QStringLiteral("a\\u200Bb\\uFEFF")},
        {"tab_escape_del",     QStringLiteral("a\tb\x1b[31m\x7f"), QStringLiteral("a\\u0009b\\u001B[31m\\u007F")},
        {"c1_control",         QStringLiteral("a\u0085b"),         QStringLiteral("a\\u0085b")},
        {"line_separator",     QStringLiteral("a\u2028b"),         QStringLiteral("a\\u2028b")},
        {"lone_surrogate",     QString(QChar(0xD800)) + 'x',       QStringLiteral("\\uD800x")},
        {"tag_character",      QStringLiteral("a\U000E0041"),      QStringLiteral("a\\U000E0041")},
    };
    // clang-format on
    for (const VisibleCase& c : cases)
        EXPECT_EQ(relay::VisibleText(c.text), c.shown) << c.name;
}

TEST_F(RelayTest, DialogAndMessageShowAScriptNameAsItIs) {
    connect("ETag: E1,gpj\xe2\x80\xae.exe\r\nConnection: close\r\n", kConnectFirst);
    // The dialog item shows the script name escaped.
    EXPECT_EQ(m_shownItems, QStringList{QStringLiteral("E1 gpj\\u202E.exe")});
    // The request still names the script by its own bytes.
    EXPECT_EQ(m_relay->state().TargetScript, QStringLiteral("gpj\u202E.exe"));
    // connect() clears the messages it caused, so the test disconnects and reconnects by hand to
    // keep the connected message, which shows the escaped name too.
    m_relay->ToggleZevaConnection();
    m_messages.clear();
    m_lib->listReply = "ETag: E1,gpj\xe2\x80\xae.exe\r\nConnection: close\r\n";
    m_dialog = kConnectFirst;
    m_relay->ToggleZevaConnection();
    EXPECT_EQ(m_messages, QStringList{relay::ConnectedMessage("E1", QStringLiteral("gpj\\u202E.exe"))});
}

// A list request that VAziv holds: a wait with a time-out gives up after
// it (0: only looks), and a wait without one sees the answer once it comes.
TEST(ListJobTest, WaitsAreBoundedByTheirTimeOut) {
    // A library whose GetList blocks until open is set, so the list request stays unanswered while
    // the waits run.
    struct Held final : relay::PellumApi {
        std::mutex gate;
        std::condition_variable opened;
        bool open = false;
        std::optional<qint32> GetList(const char*, char* reply, QString*) override {
            std::unique_lock lock(gate);
            opened.wait(lock, [this] { return open; });
            std::strcpy(reply, "200 OK\r\n");
            return 0;
        }
        std::optional<qint32> Send(const char*, const char*, char*, QString*) override { return 0; }
        bool bindSend(QString*) override { return true; }
    };
    const auto library = std::make_shared<Held>();
    // start runs GetList for the host without blocking the caller; the job reports done and its
    // answer once GetList returns.
    const std::shared_ptr<relay::ListJob> job = relay::ListJob::start(library, "127.0.0.1");
    // Waited for on a thread of their own, so that one that blocks fails
    // here within seconds (the request is answered before the end).
    auto bounded = std::async(std::launch::async, [&] { return std::pair{job->wait(0), job->wait(20)}; });
    const bool returned = bounded.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_FALSE(job->done());
    {
        const std::lock_guard lock(library->gate);
        library->open = true;
    }
    library->opened.notify_all();
    ASSERT_TRUE(returned) << "a wait with a time-out blocked";
    EXPECT_EQ(bounded.get(), (std::pair{false, false}));
    // wait(-1) has no time-out and returns true once GetList has returned.
    EXPECT_TRUE(job->wait(-1));
    EXPECT_EQ(job->answer().reply, "200 OK\r\n");
}

} // namespace
