// The relay's choice kept across runs: what is kept after a connect, how the
// stored texts read back, and connecting by itself to it against a fake
// library whose LIST replies change between calls (VAziv starting, VAziv
// started again with new ETags).

#include "CaseName.h"
#include "ConnectChoice.h"
#include "QtPrinters.h"
#include "RelayMessages.h"
#include "RememberedRelay.h"
#include "ZevaRelay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using tolvane::test::PrintTo;

using relay::Reconnect;
using relay::RememberedChoice;
using relay::StoredChoice;

// A single-script choice of protocol, allScripts and code, protocol 2 unless given.
RememberedChoice one(const char* code, qint16 protocol = 2) { return {protocol, false, QString::fromUtf8(code)}; }
// Broadcast choice: protocol 2, no code.
const RememberedChoice kAll{2, true, {}};

// ------------------------------------------------------------ stored texts

struct StoredCase {
    const char* name;
    // The stored texts in the order protocol, target, script. The last is the script field that
    // ChoiceToRememberTest reads.
    StoredChoice stored;
    // nullopt means the texts yield no choice at all.
    std::optional<RememberedChoice> read;
};

// "ALL", in lower case too, reads as kAll whatever the protocol and script say. A protocol text
// other than "1", including "7" and "", reads as 2. The code is trimmed. A blank code, or a target
// other than ONE or ALL, yields nothing.
const StoredCase kStored[] = {
    {"OneScriptKtw2", {"2", "ONE", "RMX-KTSAMPLE"}, one("RMX-KTSAMPLE")},
    {"OneScriptKtw", {"1", "ONE", "MY-SCRIPT"}, one("MY-SCRIPT", 1)},
    {"AllScripts", {"2", "ALL", ""}, kAll},
    {"AllScriptsAreAlwaysKtw2", {"1", "all", "IGNORED"}, kAll},
    {"UnknownProtocolIsKtw2", {"7", "ONE", "X"}, one("X")},
    {"MissingProtocolIsKtw2", {"", "ONE", "X"}, one("X")},
    {"CodeTrimmedOfBlanks", {"2", "ONE", "  X  "}, one("X")},
    {"OneScriptWithoutCodeIsNone", {"2", "ONE", "   "}, std::nullopt},
    {"UnknownTargetIsNone", {"2", "SOME", "X"}, std::nullopt},
    {"EmptyTargetIsNone", {"2", "", "X"}, std::nullopt},
};

class StoredChoiceTest : public testing::TestWithParam<StoredCase> {};

TEST_P(StoredChoiceTest, ReadsBackAsThisChoice) {
    const StoredCase& c = GetParam();
    const std::optional<RememberedChoice> read = relay::ReadStoredChoice(c.stored);
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (!read)
        return;
    EXPECT_EQ(*read, *c.read);
    // What is stored reads back as the same choice.
    EXPECT_EQ(relay::ReadStoredChoice(relay::StoreChoice(*read)), read);
}

INSTANTIATE_TEST_SUITE_P(Texts, StoredChoiceTest, testing::ValuesIn(kStored),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChoiceToRememberTest, KeepsTheCodeAndProtocolNeverTheETag) {
    relay::RelayState s;
    // Disconnected: ChoiceToRemember returns nullopt.
    EXPECT_EQ(relay::ChoiceToRemember(s), std::nullopt) << "disconnected: nothing to keep";
    s.ZevaConnected = true;
    s.TargetETag = "12AB";
    s.TargetScript = "MY-SCRIPT";
    s.ZevaProtocol = 1;
    EXPECT_EQ(relay::ChoiceToRemember(s), one("MY-SCRIPT", 1));
    // The stored script text holds the code, never the ETag 12AB.
    EXPECT_FALSE(relay::StoreChoice(one("MY-SCRIPT", 1)).script.contains("12AB"));
    // A script listed without a code connects in broadcast mode.
    s.TargetScript.clear();
    // Cleared script: kAll, with protocol 2, even though ZevaProtocol is still 1.
    EXPECT_EQ(relay::ChoiceToRemember(s), kAll);
}

// ---------------------------------------------------- deciding on a LIST

struct DecideCase {
    const char* name;
    RememberedChoice choice;
    // The library's return code, 0 in all but LibraryRefused, which passes -1 with a usable reply.
    qint32 result;
    QString reply;
    Reconnect::Outcome outcome;
    QString etag;
    QString notice;
};

// Two scripts. The blanks around the first comma are dropped, so the code RMX-KTSAMPLE gets ETag
// 12AB.
const QString kTwo = "ETag: 12AB , RMX-KTSAMPLE\r\nETag: 34CD,PE-LUNO-001\r\nConnection: close\r\n";
// Two scripts share the code DUP; the first listed, 11AA, wins.
const QString kTwice = "ETag: 11AA,DUP\r\nETag: 22BB,DUP\r\nConnection: close\r\n";

std::vector<DecideCase> decideCases() {
    using O = Reconnect::Outcome;
    // clang-format off
    return {
        {"OneScriptByCode", one("PE-LUNO-001", 1), 0, kTwo, O::Connected, "34CD",
         relay::AutoConnectedNotice("PE-LUNO-001", "34CD")},
        {"FirstOfTwoWithTheCode", one("DUP"), 0, kTwice, O::Connected, "11AA", relay::AutoConnectedNotice("DUP", "11AA")},
        {"AllScripts", kAll, 0, kTwo, O::Connected, "", relay::AutoConnectedAllNotice(2)},
        {"ScriptGone", one("GONE-1"), 0, kTwo, O::ScriptGone, "", relay::AutoConnectScriptGoneNotice("GONE-1")},
        {"CodeComparedExactly", one("rmx-ktsample"), 0, kTwo, O::ScriptGone, "",
         relay::AutoConnectScriptGoneNotice("rmx-ktsample")},
        {"GoneCodeShownNotApplied", one("A\u202Eexe"), 0, kTwo, O::ScriptGone, "",
         relay::AutoConnectScriptGoneNotice("A\\u202Eexe")},
        {"NothingListed", kAll, 0, "404 Not Found\r\n", O::NoScripts, "", relay::AutoConnectNoScriptsNotice()},
        {"NoETagLines", one("X"), 0, "ZEVA/1.2 200 OK\r\nConnection: close\r\n", O::NoScripts, "",
         relay::AutoConnectNoScriptsNotice()},
        {"NotListeningYet", kAll, 0, "Error:Server Connection Failure", O::NotReady, "",
         relay::AutoConnectNoAnswerNotice()},
        {"MarkerWithoutVAziv", kAll, 0, "Error: VAziv Is Not Alive", O::NotReady, "", relay::AutoConnectNoAnswerNotice()},
        {"NoAnswerInTime", kAll, 0, "Error:Timeout", O::NotReady, "", relay::AutoConnectNoAnswerNotice()},
        {"LibraryRefused", kAll, -1, kTwo, O::Failed, "", relay::AutoConnectNoAnswerNotice()},
    };
    // clang-format on
}

class DecideTest : public testing::TestWithParam<DecideCase> {};

TEST_P(DecideTest, ComesToThis) {
    const DecideCase& c = GetParam();
    // DecideReconnect only reads its inputs; ApplyReconnect then writes the result into a state.
    const Reconnect r = relay::DecideReconnect(c.choice, c.result, c.reply);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.etag, c.etag);
    EXPECT_EQ(r.notice, c.notice);

    relay::RelayState s;
    // A state already connected to an older ETag. Every outcome but Connected must leave it
    // disconnected with an empty ETag.
    s.ZevaConnected = true; // an earlier connection, with ETags of an earlier VAziv
    s.TargetETag = "OLD";
    s.TargetScript = "OLD-SCRIPT";
    relay::ApplyReconnect(s, r, c.reply);
    EXPECT_EQ(s.ZevaConnected, c.outcome == Reconnect::Outcome::Connected);
    EXPECT_EQ(s.TargetETag, c.etag);
    if (c.outcome == Reconnect::Outcome::Connected) {
        EXPECT_EQ(s.singleMode(), !c.choice.allScripts);
        // Broadcast always uses protocol 2; one script uses the protocol it remembered.
        EXPECT_EQ(s.ZevaProtocol, c.choice.allScripts ? 2 : c.choice.protocol);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, DecideTest, testing::ValuesIn(decideCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------- the relay connecting by itself

// Answers LIST with the replies given, one per call, the last one again and
// again; records every POST. Both run on the relay's threads.
class ListSequence final : public relay::PellumApi {
public:
    // The deque must not be empty, since GetList reads its front or back.
    explicit ListSequence(std::deque<QByteArray> replies) : m_replies(std::move(replies)) {}

    std::optional<qint32> GetList(const char*, char* reply, QString*) override {
        const std::lock_guard lock(m_mutex);
        ++m_lists;
        // With more than one reply left, the front is used and removed; the last one repeats. For
        // {F, F, kTwo}, calls 1 and 2 get F, and call 3 and after get kTwo.
        const QByteArray r = m_replies.size() > 1 ? m_replies.front() : m_replies.back();
        if (m_replies.size() > 1)
            m_replies.pop_front();
        // Copies the terminating NUL as well (size + 1), so reply must have room for the longest
        // reply plus one byte.
        std::memcpy(reply, r.constData(), size_t(r.size()) + 1);
        // Always 0: only the reply text sets the outcome here.
        return 0;
    }
    std::optional<qint32> Send(const char*, const char* request, char* reply, QString*) override {
        const std::lock_guard lock(m_mutex);
        m_sends.push_back(request);
        // Each POST is recorded and answered with the same fixed reply.
        std::strcpy(reply, "200 OK\r\n");
        return 0;
    }
    // Binding Send always succeeds, so events never fail on a missing export.
    bool bindSend(QString*) override { return true; }

    // Replaces the queued replies, as when the host comes back with new ETags.
    void replyNext(std::deque<QByteArray> replies) {
        const std::lock_guard lock(m_mutex);
        m_replies = std::move(replies);
    }
    int lists() {
        const std::lock_guard lock(m_mutex);
        return m_lists;
    }
    std::vector<QByteArray> takeSends() {
        const std::lock_guard lock(m_mutex);
        // Takes the recorded POSTs and clears them, so each event's POSTs are read alone.
        return std::exchange(m_sends, {});
    }

private:
    // The relay calls GetList and Send on its threads while the test reads the counts; every
    // access takes this lock.
    std::mutex m_mutex;
    std::deque<QByteArray> m_replies;
    int m_lists = 0;
    std::vector<QByteArray> m_sends;
};

class AutoConnectTest : public testing::Test {
protected:
    // tries: the program's own number of tries when not given.
    void make(std::deque<QByteArray> replies, std::optional<int> tries = std::nullopt) {
        auto fake = std::make_unique<ListSequence>(std::move(replies));
        // The relay owns the fake after the move. lib stays valid only while r lives.
        lib = fake.get();
        relay::RelayHooks hooks;
        hooks.message = [this](const QString& text) { messages << text; };
        hooks.notice = [this](const QString& text) { notices << text; };
        hooks.captions = [this](const QString& command1, const QString&) { command1Caption = command1; };
        hooks.showDialog = [this](relay::ConnectChoice& c) {
            // The dialog always picks one script, the first listed.
            c.Option4_Click();
            c.CmdConnect_Click();
        };
        // Records each value the relay asks to keep; nullopt means forget.
        hooks.remember = [this](const std::optional<RememberedChoice>& c) { remembered.push_back(c); };
        relay::RelayOptions options;
        if (tries)
            options.reconnectTries = *tries;
        // A 20 ms gap between tries, so ten failed tries end in about 200 ms.
        options.reconnectRetryMs = 20;
        r = std::make_unique<relay::ZevaRelay>(std::move(hooks), std::move(fake), options);
    }

    // Waits for the attempt to end, as an assertion within seconds.
    void settle() {
        QElapsedTimer t;
        t.start();
        // Processes events while waiting, up to 5000 ms; the attempt must have ended by then.
        while (r->reconnecting() && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_FALSE(r->reconnecting()) << "the attempt did not end";
    }

    // The TargetETag lines of the POSTs one event causes.
    std::vector<QByteArray> targetsOfOneEvent() {
        r->RelayPayload("MSG\tline");
        EXPECT_TRUE(r->flush(5000));
        std::vector<QByteArray> out;
        for (const QByteArray& req : lib->takeSends())
            out.push_back(req.split('\r').value(1).trimmed());
        return out;
    }

    ListSequence* lib = nullptr;
    std::unique_ptr<relay::ZevaRelay> r;
    QStringList messages;
    QStringList notices;
    QString command1Caption;
    std::vector<std::optional<RememberedChoice>> remembered;
};

TEST_F(AutoConnectTest, OneScriptByCodeSaysSoOnceWithoutAnyBox) {
    make({kTwo.toUtf8()});
    r->ReconnectRemembered(one("RMX-KTSAMPLE"));
    settle();
    EXPECT_TRUE(r->state().ZevaConnected);
    EXPECT_EQ(command1Caption, "ZEVA切断");
    EXPECT_EQ(notices, QStringList{relay::AutoConnectedNotice("RMX-KTSAMPLE", "12AB")});
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(targetsOfOneEvent(), std::vector<QByteArray>{"TargetETag: 12AB"});
    // Connecting by itself never calls the remember hook.
    EXPECT_TRUE(remembered.empty()) << "connecting by itself rewrites nothing";
}

TEST_F(AutoConnectTest, AllScriptsReachEveryScriptButTheKtwOne) {
    make({"ETag: 1A,ONE\r\nETag: 2B,PE-LUNO-001\r\nETag: 3C,THREE\r\n"});
    r->ReconnectRemembered(kAll);
    settle();
    // Broadcast posts to 1A and 3C, and leaves out 2B, the PE-LUNO-001 script.
    EXPECT_EQ(targetsOfOneEvent(), (std::vector<QByteArray>{"TargetETag: 1A", "TargetETag: 3C"}));
}

TEST_F(AutoConnectTest, AHostThatIsStillStartingIsAskedAgain) {
    make({"Error:Server Connection Failure", "Error:Server Connection Failure", kTwo.toUtf8()});
    r->ReconnectRemembered(one("RMX-KTSAMPLE"));
    settle();
    // Two failures, then kTwo on the third LIST, which connects.
    EXPECT_EQ(lib->lists(), 3);
    EXPECT_TRUE(r->state().ZevaConnected);
    // The failed tries said nothing; only the connect was said.
    EXPECT_EQ(notices.size(), 1) << notices.join('\n').toStdString();
}

TEST_F(AutoConnectTest, AHostThatNeverAnswersIsAsked10TimesThenGivenUpSaidOnce) {
    make({"Error:Server Connection Failure"});
    r->ReconnectRemembered(kAll);
    settle();
    // The default number of tries is 10 against a host that always fails, with one notice at the
    // end.
    EXPECT_EQ(lib->lists(), 10);
    EXPECT_FALSE(r->state().ZevaConnected);
    EXPECT_EQ(notices, QStringList{relay::AutoConnectNoAnswerNotice()});
}

TEST_F(AutoConnectTest, TheHostStartedAgainGivesNewETagsAndTheScriptIsFoundByCode) {
    make({kTwo.toUtf8()});
    r->ReconnectRemembered(one("RMX-KTSAMPLE"));
    settle();
    ASSERT_EQ(targetsOfOneEvent(), std::vector<QByteArray>{"TargetETag: 12AB"});
    // Same code, new ETag, now listed second; the match is by code, so the target becomes 99FF.
    lib->replyNext({"ETag: 77EE,PE-LUNO-001\r\nETag: 99FF,RMX-KTSAMPLE\r\n"});
    r->ReconnectRemembered(one("RMX-KTSAMPLE"));
    settle();
    EXPECT_EQ(targetsOfOneEvent(), std::vector<QByteArray>{"TargetETag: 99FF"});
}

TEST_F(AutoConnectTest, AScriptGoneAfterTheRestartDisconnectsAndSaysWhich) {
    make({kTwo.toUtf8()});
    r->ReconnectRemembered(one("RMX-KTSAMPLE"));
    settle();
    lib->replyNext({"ETag: 77EE,PE-LUNO-001\r\n"});
    r->ReconnectRemembered(one("RMX-KTSAMPLE"));
    settle();
    EXPECT_FALSE(r->state().ZevaConnected);
    EXPECT_EQ(command1Caption, "ZEVA接続");
    EXPECT_EQ(notices.last(), relay::AutoConnectScriptGoneNotice("RMX-KTSAMPLE"));
    // Disconnected, so the event sends no POST.
    EXPECT_TRUE(targetsOfOneEvent().empty());
}

TEST_F(AutoConnectTest, TheUsersConnectIsKeptAndTheUsersDisconnectForgetsIt) {
    make({kTwo.toUtf8()});
    r->ToggleZevaConnection(); // the dialog picks the first script
    ASSERT_TRUE(r->state().ZevaConnected);
    r->ToggleZevaConnection();
    ASSERT_EQ(remembered.size(), 2u);
    // The user's connect keeps the code and protocol 2; the disconnect after it stores nullopt.
    EXPECT_EQ(remembered[0], one("RMX-KTSAMPLE"));
    EXPECT_EQ(remembered[1], std::nullopt);
}

} // namespace
