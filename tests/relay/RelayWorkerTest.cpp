// The relay's worker thread, with the real libpellum.so and a loopback
// ZEVA server that answers LIST at once and holds every POST unanswered
// until the test releases it: a hung VAziv. The handler hands its requests
// over and returns at once; the requests go out in order, byte for byte; a
// failed send is said on the user-interface thread once; a full queue drops
// the event's relay (never the handler's time), counts it and says so on the
// lower pane at most once a second; requests handed over before a
// disconnect still go out; the relay's end gives the waiting requests a
// grace time while VAziv answers, gives up on a hung one at once, and counts
// what it could not deliver. A LIST reply that trickles in keeps the window
// going, and the wait can be cancelled.

#include "LoopbackServer.h"
#include "NamedMarker.h"
#include "PellumLibrary.h"
#include "QtPrinters.h"
#include "RelayMessages.h"
#include "RelayDialogs.h"
#include "ZevaRelay.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using relay::ConnectChoice;
using relay::ZevaRelay;
using tolvane::test::LoopbackServer;
using tolvane::test::ServerScript;

// The real library; a request whose payload holds "REFUSE" comes back as -1
// after its exchange, as the library answers when it cannot send at all.
class RefusingPellum final : public relay::PellumApi {
public:
    std::optional<qint32> GetList(const char* host, char* reply, QString* failure) override {
        return m_real.GetList(host, reply, failure);
    }
    std::optional<qint32> Send(const char* host, const char* request, char* reply, QString* failure) override {
        const std::optional<qint32> result = m_real.Send(host, request, reply, failure);
        if (result && std::strstr(request, "REFUSE"))
            return -1;
        return result;
    }
    bool bindSend(QString* failure) override { return m_real.bindSend(failure); }

private:
    relay::PellumLibrary m_real;
};

// Runs the event loop until the condition holds or the time is up.
template <typename F>
bool waitUntil(F condition, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

std::string post(const std::string& etag, const std::string& script, const std::string& payload) {
    return "POST ZEVA/1.3\r\nTargetETag: " + etag + "\r\nTargetScript: " + script +
           "\r\nProtocol: KTW/2.0\r\nMessage: KTW2:" + payload + "\r\n\r\n\r\n\r\n\r\n";
}

const std::string kThreeScripts =
    "ETag: A1,RMX-KTSAMPLE\r\nETag: B2,NOTE-2\r\nETag: C3,NOTE-3\r\nConnection: close\r\n";
const std::string kOneScript = "ETag: A1,RMX-KTSAMPLE\r\nConnection: close\r\n";

class WorkerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_vaziv.acquire("TMemoManWndMutex")); }

    // A relay on the real library (or the refusing wrapper), connected
    // through its own LIST request: to all scripts, or to the first one.
    void connect(const std::string& list, bool all, relay::RelayOptions options = {}, bool refusing = false) {
        m_server = std::make_unique<LoopbackServer>();
        ASSERT_TRUE(m_server->start({ServerScript::Action::Reply, {list}})) << m_server->error();
        relay::RelayHooks hooks;
        hooks.message = [this](const QString& text) {
            m_messages << text;
            m_messageThreads.push_back(QThread::currentThread());
        };
        hooks.showDialog = [all](ConnectChoice& choice) {
            if (!all)
                choice.Option4_Click();
            choice.CmdConnect_Click();
        };
        hooks.notice = [this](const QString& text) {
            m_notices << text;
            m_noticeTimes.push_back(m_clock.elapsed());
        };
        hooks.droppedTotal = [this](int n) { m_droppedAtEnd = n; };
        std::unique_ptr<relay::PellumApi> library;
        if (refusing)
            library = std::make_unique<RefusingPellum>();
        m_relay = std::make_unique<ZevaRelay>(std::move(hooks), std::move(library), options);
        m_relay->ToggleZevaConnection();
        ASSERT_TRUE(m_relay->state().ZevaConnected) << m_messages.join(" | ").toStdString();
        ASSERT_EQ(m_server->waitForRequests(1, 5000).size(), 1u);
        // From here on VAziv reads each POST and hangs before it answers.
        m_server->setScript({.action = ServerScript::Action::Reply, .chunks = {"200 OK\r\n"}, .held = true});
        m_messages.clear();
        m_messageThreads.clear();
    }

    // Every request the server has read, once it has seen each exchange
    // end: an answered request has arrived before its answer went out.
    std::vector<std::string> requests() { return m_server->waitForRequests(std::size_t(m_server->arrivals())); }

    // One event through the handler; returns what it cost this thread.
    qint64 eventNs(const QString& payload) {
        QElapsedTimer t;
        t.start();
        m_relay->RelayPayload(payload);
        return t.nsecsElapsed();
    }

    void TearDown() override {
        if (m_server)
            m_server->release();
        m_relay.reset();
        m_server.reset();
    }

    marker::Holder m_vaziv;
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<ZevaRelay> m_relay;
    QStringList m_messages;
    std::vector<QThread*> m_messageThreads;
    QStringList m_notices;
    std::vector<qint64> m_noticeTimes;
    int m_droppedAtEnd = -1;
    QElapsedTimer m_clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
};

TEST_F(WorkerTest, QueueBoundAndGraceTime) {
    EXPECT_GE(relay::SendQueue::kDefaultCapacity, 1000);
    const relay::RelayOptions defaults;
    EXPECT_EQ(defaults.queueCapacity, 1024);
    EXPECT_EQ(defaults.queueBytes, 16 * 1024 * 1024);
    EXPECT_EQ(defaults.exitGraceMs, 2000);
    EXPECT_LE(defaults.exitStallMs, 500) << "SIGTERM must end the program within a second";
    EXPECT_EQ(defaults.dropNoticeMs, 1000);
}

TEST_F(WorkerTest, HungVAzivCostsTheHandlerUnderAMillisecond) {
    connect(kThreeScripts, true);
    constexpr int kEvents = 30;
    std::vector<qint64> ns;
    for (int i = 0; i < kEvents; ++i)
        ns.push_back(eventNs(QStringLiteral("MSG\tevent %1").arg(i)));
    std::sort(ns.begin(), ns.end());
    const double medianMs = double(ns[ns.size() / 2]) / 1e6;
    const double maxMs = double(ns.back()) / 1e6;
    std::printf("with VAziv hung, one event (three scripts) cost the handler %.3f ms (median), %.3f ms (most)\n",
                medianMs, maxMs);
    EXPECT_LT(medianMs, 1.0);
    EXPECT_LT(maxMs, 250.0);
    EXPECT_TRUE(m_messages.isEmpty());

    // Only the first request has reached the server; the rest wait in order.
    EXPECT_EQ(m_server->waitForArrivals(2, 5000), 2);

    m_server->release();
    ASSERT_TRUE(m_relay->flush(30000));
    std::vector<std::string> expected{"LIST ZEVA/1.2\r\n\r\n"};
    for (int i = 0; i < kEvents; ++i) {
        const std::string payload = "MSG\tevent " + std::to_string(i);
        expected.push_back(post("A1", "RMX-KTSAMPLE", payload));
        expected.push_back(post("B2", "NOTE-2", payload));
        expected.push_back(post("C3", "NOTE-3", payload));
    }
    EXPECT_EQ(requests(), expected);
    EXPECT_TRUE(m_messages.isEmpty());
}

TEST_F(WorkerTest, FailedSendsAreSaidOnTheUserInterfaceThreadOncePerSend) {
    connect(kOneScript, false, {}, true);
    for (const char* p : {"ok 1", "REFUSE 2", "ok 3", "REFUSE 4"})
        EXPECT_LT(eventNs(QString::fromLatin1(p)), qint64(250) * 1000 * 1000);
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_messages.isEmpty()) << "VAziv has not answered yet";

    m_server->release();
    EXPECT_TRUE(waitUntil([this] { return m_messages.size() >= 2; }, 20000));
    waitUntil([] { return false; }, 300); // anything more would come now
    EXPECT_EQ(m_messages, QStringList(2, relay::CommandMissingMessage()));
    for (QThread* t : m_messageThreads)
        EXPECT_EQ(t, QCoreApplication::instance()->thread());
    ASSERT_TRUE(m_relay->flush(10000));
    EXPECT_EQ(m_messages.size(), 2);
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"LIST ZEVA/1.2\r\n\r\n", post("A1", "RMX-KTSAMPLE", "ok 1"),
                                        post("A1", "RMX-KTSAMPLE", "REFUSE 2"), post("A1", "RMX-KTSAMPLE", "ok 3"),
                                        post("A1", "RMX-KTSAMPLE", "REFUSE 4")}));
}

TEST_F(WorkerTest, FullQueueDropsTheRelayAndSaysSoAtMostOnceASecond) {
    relay::RelayOptions options;
    options.queueCapacity = 4;
    options.dropNoticeMs = 400;
    connect(kOneScript, false, options);

    EXPECT_LT(eventNs(QStringLiteral("e1")), qint64(250) * 1000 * 1000);
    ASSERT_GE(m_server->waitForArrivals(2, 5000), 2) << "the worker holds e1 in its exchange";
    for (int i = 2; i <= 5; ++i)
        eventNs(QStringLiteral("e%1").arg(i));
    // Full: each further event costs the handler no wait; its relay is
    // dropped. The first drop is said at once, the next ones gathered.
    for (int i = 6; i <= 8; ++i)
        EXPECT_LT(eventNs(QStringLiteral("e%1").arg(i)), qint64(50) * 1000 * 1000) << "e" << i;
    EXPECT_EQ(m_relay->droppedCount(), 3);
    EXPECT_EQ(m_notices, QStringList{relay::RelaysDroppedNotice(1, 1)});
    ASSERT_TRUE(waitUntil([this] { return m_notices.size() >= 2; }, 5000));
    EXPECT_EQ(m_notices.last(), relay::RelaysDroppedNotice(2, 3));
    EXPECT_GE(m_noticeTimes[1] - m_noticeTimes[0], 350);
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(m_notices.size(), 2) << "nothing more was dropped";

    m_server->release();
    ASSERT_TRUE(m_relay->flush(20000));
    std::vector<std::string> expected{"LIST ZEVA/1.2\r\n\r\n"};
    for (int i = 1; i <= 5; ++i)
        expected.push_back(post("A1", "RMX-KTSAMPLE", "e" + std::to_string(i)));
    EXPECT_EQ(requests(), expected);
    m_relay.reset();
    EXPECT_EQ(m_droppedAtEnd, 3);
}

TEST_F(WorkerTest, ABroadcastIsQueuedWholeOrNotAtAll) {
    relay::RelayOptions options;
    options.queueCapacity = 4;
    connect(kThreeScripts, true, options);
    m_relay->RelayPayload(QStringLiteral("e1")); // one in the exchange, two waiting
    ASSERT_GE(m_server->waitForArrivals(2, 5000), 2);
    m_relay->RelayPayload(QStringLiteral("e2")); // three more would make five
    EXPECT_EQ(m_relay->droppedCount(), 3);
    m_server->release();
    ASSERT_TRUE(m_relay->flush(20000));
    EXPECT_EQ(requests(), (std::vector<std::string>{"LIST ZEVA/1.2\r\n\r\n", post("A1", "RMX-KTSAMPLE", "e1"),
                                                    post("B2", "NOTE-2", "e1"), post("C3", "NOTE-3", "e1")}));
}

TEST_F(WorkerTest, HugeLinesAreBoundByTheQueuesBytes) {
    relay::RelayOptions options;
    options.queueBytes = 100 * 1000;
    connect(kOneScript, false, options);
    const QString huge(60 * 1000, QLatin1Char('x'));
    m_relay->RelayPayload(QStringLiteral("e1"));
    ASSERT_GE(m_server->waitForArrivals(2, 5000), 2);
    m_relay->RelayPayload(QStringLiteral("A") + huge); // waits
    m_relay->RelayPayload(QStringLiteral("B") + huge); // would hold 120 KB
    m_relay->RelayPayload(QStringLiteral("e4"));       // small: fits
    EXPECT_EQ(m_relay->droppedCount(), 1);
    m_server->release();
    ASSERT_TRUE(m_relay->flush(20000));
    const auto got = requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], post("A1", "RMX-KTSAMPLE", "A" + huge.toStdString())) << "the payload goes whole";
    EXPECT_EQ(got[3], post("A1", "RMX-KTSAMPLE", "e4"));
}

TEST_F(WorkerTest, TricklingListKeepsTheWindowGoingAndCanBeCancelled) {
    // VAziv sends its LIST reply a byte every 20 ms: about 0.8 s.
    m_server = std::make_unique<LoopbackServer>();
    ASSERT_TRUE(m_server->start({.action = ServerScript::Action::Trickle, .chunks = {kOneScript}, .gapMs = 20}))
        << m_server->error();
    QWidget window;
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "waited for");
        m_messages.clear();
        relay::RelayHooks hooks = relay::WidgetRelayHooks(&window);
        hooks.message = [this](const QString& text) { m_messages << text; };
        bool dialogShown = false;
        hooks.showDialog = [&](ConnectChoice& choice) {
            dialogShown = true;
            choice.CmdConnect_Click();
        };
        m_relay = std::make_unique<ZevaRelay>(std::move(hooks));

        // The user-interface thread's timer stamps, every 10 ms, while the
        // reply trickles in; the user cancels after half a second.
        QTimer tick;
        qint64 last = -1, widest = 0;
        int ticks = 0;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            if (last >= 0)
                widest = std::max(widest, now - last);
            last = now;
            ++ticks;
            if (cancel && now > 500) {
                if (auto* box = window.findChild<QWidget*>(QStringLiteral("ListWait")); box && box->isVisible())
                    QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("CmdCancel")), Qt::LeftButton);
            }
        });
        tick.start(10);
        m_relay->ToggleZevaConnection();
        tick.stop();
        const qint64 took = clock.elapsed();

        std::printf("LIST trickled for %lld ms; the widest gap between timer stamps was %lld ms (%d stamps)\n",
                    static_cast<long long>(took), static_cast<long long>(widest), ticks);
        EXPECT_LT(widest, 100) << "the window kept going";
        if (cancel) {
            EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(" | ").toStdString();
            EXPECT_LT(took, 750) << "cancelled after half a second";
            EXPECT_FALSE(dialogShown);
            EXPECT_FALSE(m_relay->state().ZevaConnected);
        } else {
            EXPECT_GT(took, 600);
            EXPECT_EQ(m_messages, QStringList{relay::ConnectedMessage({}, {})});
            EXPECT_TRUE(dialogShown);
            EXPECT_TRUE(m_relay->state().ZevaConnected);
        }
        m_relay.reset();
    }
}

TEST_F(WorkerTest, RequestsHandedOverBeforeADisconnectAreSent) {
    connect(kOneScript, false);
    m_relay->RelayPayload(QStringLiteral("before 1"));
    m_relay->RelayPayload(QStringLiteral("before 2"));
    m_relay->ToggleZevaConnection();
    EXPECT_FALSE(m_relay->state().ZevaConnected);
    m_relay->RelayPayload(QStringLiteral("after"));

    m_server->release();
    ASSERT_TRUE(m_relay->flush(20000));
    EXPECT_EQ(requests(), (std::vector<std::string>{"LIST ZEVA/1.2\r\n\r\n", post("A1", "RMX-KTSAMPLE", "before 1"),
                                                    post("A1", "RMX-KTSAMPLE", "before 2")}));
    EXPECT_EQ(m_messages, QStringList{relay::DisconnectedMessage()});
}

TEST_F(WorkerTest, EndCountsTheRequestsItCouldNotDeliver) {
    struct EndCase {
        const char* name;
        int graceMs, stallMs;
        qint64 atLeastMs, underMs;
    };
    // The grace time runs out; or, with the defaults, the end gives up on a
    // VAziv that has not answered for half a second, well within the
    // second that SIGTERM may take.
    const relay::RelayOptions defaults;
    for (const EndCase& c : {EndCase{"grace", 300, 10000, 250, 2000},
                             EndCase{"hung", defaults.exitGraceMs, defaults.exitStallMs, 400, 1000}}) {
        SCOPED_TRACE(c.name);
        relay::RelayOptions options;
        options.exitGraceMs = c.graceMs;
        options.exitStallMs = c.stallMs;
        connect(kOneScript, false, options);
        for (int i = 1; i <= 3; ++i)
            m_relay->RelayPayload(QStringLiteral("e%1").arg(i));
        ASSERT_GE(m_server->waitForArrivals(2, 5000), 2);

        testing::internal::CaptureStderr();
        QElapsedTimer took;
        took.start();
        m_relay.reset();
        const qint64 ms = took.elapsed();
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_GE(ms, c.atLeastMs);
        EXPECT_LT(ms, c.underMs) << "the end does not wait for the hung exchange";
        EXPECT_EQ(said, "tolvane: 3 relay request(s) could not be delivered to VAziv before the end\n");
        // The worker, left in its exchange, ends it on its own and sends
        // nothing more: no third request comes in the next 300 ms.
        m_server->release();
        EXPECT_EQ(m_server->waitForArrivals(3, 300), 2);
    }
}

TEST_F(WorkerTest, GraceTimeLetsTheWaitingRequestsOut) {
    relay::RelayOptions options;
    options.exitGraceMs = 10000;
    connect(kOneScript, false, options);
    for (int i = 1; i <= 3; ++i)
        m_relay->RelayPayload(QStringLiteral("e%1").arg(i));
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_server->release();
    });

    testing::internal::CaptureStderr();
    m_relay.reset();
    const std::string said = testing::internal::GetCapturedStderr();
    opener.join();

    EXPECT_EQ(said, "");
    EXPECT_EQ(requests().size(), 4u);
}

} // namespace
