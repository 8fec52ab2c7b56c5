// Cost of the wall's event handlers, against baselines measured in the same
// run:
//  - one chat event on the selected channel through WallCore with the relay
//    disconnected, on a history ring that stays almost empty and on a full
//    one (2000 lines): full/empty shows that the cost does not grow with the
//    ring. The client is an in-process fake; a chat line with a nick makes no
//    client call, so only the handler is timed.
//  - one IRC event, whose handler re-reads the channel list (the server list,
//    then each server's channels) from kavori-sim with two server settings
//    over a private bus, against the very client calls that event makes (the
//    same operations with the same arguments, recorded from the program's
//    own binding), sent raw with QtDBus to the same kavori-sim: the ratio
//    is what the program adds to the client's own work. The same calls
//    through the program's binding alone, and one bare Peer.Ping round trip,
//    are timed too, to tell the shares apart.
// Run from the build's bin folder (or with TOLVANE_BIN_DIR set).

#include "FakeAutomation.h"
#include "PrivateBus.h"
#include "SimProcess.h"

#include "Clock.h"
#include "KavoriObj.h"
#include "Operations.h"
#include "WallCore.h"
#include "ZevaRelay.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "MedianReporter.h"
#include "SimControl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const QString kServer = QStringLiteral("libera");
const QString kChannel = QStringLiteral("#bench");
const QString kNick = QStringLiteral("bob");
const QString kAddress = QStringLiteral("bob@example.net");
const QString kText = QStringLiteral("a line of chat of ordinary length, with a few words in it");

// Lines a "small" ring holds at most before it is emptied again.
constexpr int kSmallRing = 50;

// A window that shows nothing. It keeps the selection, which the handlers
// read, and does not rebuild Text1 on a new selection, so the pane text stays
// at its steady length while the ring is emptied under it.
class QuietView : public wall::WallView {
public:
    void setPaneText(wall::Pane, const QString&, bool) override {}
    void appendPaneLine(wall::Pane, const QString&, int, const QString&, int, bool) override {}
    void setText1Caret(bool) override {}
    void setText1ToolTip(const QString&) override {}
    void clearChannelItems() override { m_selected = -1; }
    void addChannelItem(const QString&) override {}
    void selectChannelIndex(int index) override { m_selected = index; }
    int selectedChannelIndex() const override { return m_selected; }

private:
    int m_selected = -1;
};

qint16 noMember(const QString&, const QString&, const QString&) { return 0; }

// The wall on an in-process client, the relay disconnected (the real relay,
// which returns at once while no script is connected).
class ChatWall {
public:
    ChatWall() {
        m_cobj.StartInit();
        m_client->servers = {{kServer, QStringLiteral("alice"), {QString::fromLatin1(host::words::Console), kChannel}},
                             {QStringLiteral("oftc"), QStringLiteral("alice"), {QStringLiteral("#other")}}};
        resetRing();
        // Bring Text1 to the length it keeps from then on (the pane rule cuts
        // it), then start again from an empty ring.
        for (int i = 0; i < 400; ++i)
            chat();
        resetRing();
    }

    void chat() { m_core.cobj_MsgEvt(kServer, kChannel, kNick, kAddress, 0, kText); }

    void resetRing() {
        m_core.Reset();
        m_core.RefreshChannelList(); // selects #bench@libera again
        m_client->calls.clear();
    }

    bool onSelectedChannel() const {
        return m_core.SelectedChannel() == kChannel && m_core.SelectedServer() == kServer;
    }
    qint32 ringLines() const { return std::min(m_core.history().HistoryTotal(), qint32(wall::HistoryRing::kSlots)); }
    qsizetype text1Length() const { return m_core.paneText(wall::Pane::Text1).size(); }

private:
    std::shared_ptr<tolvane::test::FakeClient> m_client = std::make_shared<tolvane::test::FakeClient>();
    host::KavoriObj m_cobj{tolvane::test::fakeAutomation(m_client)};
    relay::ZevaRelay m_relay{relay::RelayHooks{}};
    QuietView m_view;
    wall::WallCore m_core{m_cobj, m_relay, base::systemClock(), noMember, m_view};
};

// Each state has a wall of its own, so the two benchmarks can be interleaved.
ChatWall& smallRingWall() {
    static ChatWall w;
    return w;
}

ChatWall& fullRingWall() {
    static ChatWall w;
    return w;
}

void BM_ChatEvent_EmptyRing(benchmark::State& state) {
    ChatWall& w = smallRingWall();
    w.resetRing();
    int sinceReset = 0;
    qint32 most = 0;
    for (auto _ : state) {
        if (++sinceReset > kSmallRing) {
            state.PauseTiming();
            most = std::max(most, w.ringLines());
            w.resetRing();
            sinceReset = 1;
            state.ResumeTiming();
        }
        w.chat();
    }
    most = std::max(most, w.ringLines());
    if (!w.onSelectedChannel())
        state.SkipWithError("the event did not land on the selected channel");
    state.counters["ring_lines_max"] = most;
    state.counters["text1_chars"] = double(w.text1Length());
}
BENCHMARK(BM_ChatEvent_EmptyRing)->UseRealTime();

void BM_ChatEvent_FullRing(benchmark::State& state) {
    ChatWall& w = fullRingWall();
    if (w.ringLines() < wall::HistoryRing::kSlots) {
        for (int i = 0; i < wall::HistoryRing::kSlots; ++i)
            w.chat();
    }
    for (auto _ : state)
        w.chat();
    if (!w.onSelectedChannel() || w.ringLines() < wall::HistoryRing::kSlots)
        state.SkipWithError("the ring is not full or the event missed the selected channel");
    state.counters["ring_lines_min"] = w.ringLines();
    state.counters["text1_chars"] = double(w.text1Length());
}
BENCHMARK(BM_ChatEvent_FullRing)->UseRealTime();

// The D-Bus side: kavori-sim on the private bus, and a wall attached to it
// through the program's own binding. The fake client in front of the
// binding records the calls of one IRC event while asked to, so the raw
// baseline can send the same calls.
struct BusWall {
    tolvane::test::SimProcess sim;
    QString owner;
    std::shared_ptr<tolvane::test::FakeClient> recorder = std::make_shared<tolvane::test::FakeClient>();
    tolvane::test::FakeAutomation* binding = nullptr; // owned by cobj
    std::vector<QDBusMessage> rawCalls;               // the calls of one IRC event
    std::unique_ptr<host::KavoriObj> cobj;
    relay::ZevaRelay relay{relay::RelayHooks{}};
    QuietView view;
    std::unique_ptr<wall::WallCore> core;
};
BusWall* g_bus = nullptr;

void BM_BarePing(benchmark::State& state) {
    const QDBusMessage ping =
        QDBusMessage::createMethodCall(g_bus->owner, QLatin1String(host::bus::Path),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    for (auto _ : state) {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(ping, QDBus::Block);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            state.SkipWithError("Ping failed");
            break;
        }
    }
}
BENCHMARK(BM_BarePing)->UseRealTime();

void BM_IrcEvent(benchmark::State& state) {
    const QString kind = QStringLiteral("JOIN_MESSAGE");
    const QString joined = QStringLiteral("carol carol@example.net #bench");
    for (auto _ : state)
        g_bus->core->cobj_IRCEvt(kServer, kind, joined);
    if (g_bus->core->channels().size() != 3)
        state.SkipWithError("the channel refresh did not list the client's three channels");
}
BENCHMARK(BM_IrcEvent)->UseRealTime();

// The same client calls as one IRC event, as plain Invoke messages, each
// waited for like the program waits for it.
void BM_RawClientCalls(benchmark::State& state) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    for (auto _ : state) {
        for (const QDBusMessage& call : g_bus->rawCalls) {
            const QDBusMessage reply = bus.call(call, QDBus::Block);
            if (reply.type() != QDBusMessage::ReplyMessage) {
                state.SkipWithError("a raw client call failed");
                return;
            }
        }
    }
    state.counters["calls"] = double(g_bus->rawCalls.size());
}
BENCHMARK(BM_RawClientCalls)->UseRealTime();

// The same calls through the program's binding alone (no KavoriObj, no
// wall): tells the binding's share from the handler's.
void BM_BindingClientCalls(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& [dispId, recorded] : std::as_const(g_bus->recorder->invoked)) {
            QVariantList args = recorded;
            benchmark::DoNotOptimize(g_bus->binding->invoke(dispId, args));
        }
    }
}
BENCHMARK(BM_BindingClientCalls)->UseRealTime();

// Client calls one IRC event makes, read from the client's own call log;
// the program's binding records the same calls for the raw baseline.
int callsPerIrcEvent() {
    tolvane::test::clearSimCallLog();
    tolvane::test::FakeClient& recorder = *g_bus->recorder;
    recorder.calls.clear();
    recorder.invoked.clear();
    recorder.recording = true;
    g_bus->core->cobj_IRCEvt(kServer, QStringLiteral("JOIN_MESSAGE"), QStringLiteral("carol carol@example.net #bench"));
    recorder.recording = false;
    g_bus->rawCalls.clear();
    for (const auto& [dispId, args] : std::as_const(recorder.invoked)) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(g_bus->owner, QLatin1String(host::bus::Path),
                                           QLatin1String(host::bus::Interface), QStringLiteral("Invoke"));
        call.setArguments({QVariant::fromValue(dispId), QVariant::fromValue(args)});
        g_bus->rawCalls.push_back(call);
    }
    const QDBusMessage log = tolvane::test::simControl(QStringLiteral("CallLog"));
    const int logged =
        log.type() == QDBusMessage::ReplyMessage ? int(log.arguments().value(0).toStringList().size()) : -1;
    return logged == int(g_bus->rawCalls.size()) ? logged : -1;
}

bool startBusWall(QString& error) {
    g_bus = new BusWall;
    if (!g_bus->sim.start(QStringLiteral("kavori-sim"),
                          {"--server", "libera:alice", "--server", "oftc:alice", "--channel", "libera:#bench",
                           "--channel", "libera:#tolvane", "--channel", "oftc:#other"})) {
        error = g_bus->sim.error();
        return false;
    }
    g_bus->owner = QDBusConnection::sessionBus().interface()->serviceOwner(QLatin1String(host::bus::Service)).value();
    g_bus->recorder->real = host::dbusAutomationFactory();
    g_bus->recorder->recording = false;
    g_bus->cobj = std::make_unique<host::KavoriObj>([]() -> std::unique_ptr<host::Automation> {
        auto binding = std::make_unique<tolvane::test::FakeAutomation>(g_bus->recorder);
        g_bus->binding = binding.get();
        return binding;
    });
    g_bus->core =
        std::make_unique<wall::WallCore>(*g_bus->cobj, g_bus->relay, base::systemClock(), noMember, g_bus->view);
    try {
        g_bus->cobj->StartInit();
    } catch (const host::HostError& e) {
        error = QString::fromUtf8(e.what());
        return false;
    }
    g_bus->core->Reset();
    g_bus->core->RefreshChannelList();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The stand-in lives beside the bench.
    if (qEnvironmentVariableIsEmpty("TOLVANE_BIN_DIR"))
        qputenv("TOLVANE_BIN_DIR", QCoreApplication::applicationDirPath().toLocal8Bit());
    // Before anything touches D-Bus: the session connection is cached.
    tolvane::test::ensurePrivateBus();

    // Defaults that make the ratios steady: many short repetitions, the
    // benchmarks interleaved so drift hits them alike. Flags given win.
    tolvane::bench::InitializeWithDefaults(
        argc, argv,
        {"--benchmark_repetitions=10", "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2"});

    QString error;
    if (!startBusWall(error)) {
        std::fprintf(stderr, "bench_wall: could not attach to kavori-sim on a private bus: %s\n",
                     error.toLocal8Bit().constData());
        delete g_bus;
        return 1;
    }
    const int calls = callsPerIrcEvent();
    if (calls <= 0) {
        std::fprintf(stderr,
                     "bench_wall: the client's log and the program's binding disagree on the calls of an IRC event\n");
        delete g_bus;
        return 1;
    }

    tolvane::bench::MedianReporter collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    auto ratio = [&](const char* a, const char* b, const char* what) {
        const double ta = collector.median(a), tb = collector.median(b);
        if (ta > 0 && tb > 0)
            std::printf("%-50s %8.2f  (%.2f us / %.2f us, medians)\n", what, ta / tb, ta / 1000.0, tb / 1000.0);
    };
    ratio("BM_ChatEvent_FullRing", "BM_ChatEvent_EmptyRing", "chat event, full ring / empty ring:");
    std::printf("client calls per IRC event (two server settings): %d\n", calls);
    ratio("BM_IrcEvent", "BM_RawClientCalls", "IRC event / its client calls sent raw (aim 1.2):");
    ratio("BM_BindingClientCalls", "BM_RawClientCalls", "those calls through the binding / raw:");
    ratio("BM_IrcEvent", "BM_BarePing", "IRC event / one bare Peer.Ping (for scale):");

    delete g_bus;
    return 0;
}
