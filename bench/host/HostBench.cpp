// Cost of the host bridge over D-Bus, against baselines measured in the same
// run on the same private bus and the same kavori-sim:
//  - one synchronous KavoriObj call against a bare Peer.Ping to the client,
//    and against the same call sent raw;
//  - events per second through KavoriObj against the same signals received
//    by a plain QtDBus connection.
// Run from the build's bin folder (or with TOLVANE_BIN_DIR set).

#include "PrivateBus.h"
#include "SimProcess.h"

#include "KavoriObj.h"
#include "Operations.h"
#include "MedianReporter.h"
#include "RawSignalCounter.h"
#include "SimControl.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kBurst = 500;

tolvane::test::SimProcess* g_sim = nullptr;
host::KavoriObj* g_obj = nullptr;
QString g_owner;

bool startSim() {
    g_sim = new tolvane::test::SimProcess;
    return g_sim->start(QStringLiteral("kavori-sim"), {"--server", "libera:alice", "--channel", "libera:#bench"});
}

void stopAll() {
    delete g_obj;
    g_obj = nullptr;
    delete g_sim; // stops the stand-in; the bus ends with the process
    g_sim = nullptr;
}

bool raiseBurst(int n) {
    const QDBusMessage reply = tolvane::test::simControl(
        QStringLiteral("RaiseMessageEventBurst"),
        {n, QStringLiteral("libera"), QStringLiteral("#bench"), QStringLiteral("bob"), QStringLiteral("bob@host"),
         QVariant::fromValue<short>(0), QStringLiteral("line of chat")});
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toInt() == n;
}

// Waits until counter reaches target, delivering events meanwhile.
using tolvane::bench::drainUntil;
constexpr int kDrainMs = 30000;

void BM_BarePing(benchmark::State& state) {
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        g_owner, QLatin1String(host::bus::Path), QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    for (auto _ : state) {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(ping, QDBus::Block);
        if (reply.type() != QDBusMessage::ReplyMessage)
            state.SkipWithError("Ping failed");
    }
}
BENCHMARK(BM_BarePing)->MinTime(1.0);

// The very call FindServ makes (Invoke of the server lookup), sent raw with
// QtDBus and its reply left unread: what the binding adds shows against it.
// A Peer.Ping is answered inside the client's D-Bus library and never
// reaches its object, so it is only the floor of a round trip.
void BM_RawFindServer(benchmark::State& state) {
    QDBusMessage call = QDBusMessage::createMethodCall(g_owner, QLatin1String(host::bus::Path),
                                                       QLatin1String(host::bus::Interface), QStringLiteral("Invoke"));
    call.setArguments(
        {QVariant::fromValue(int(host::op::FindServer)), QVariant::fromValue(QVariantList{QStringLiteral("libera")})});
    for (auto _ : state) {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block);
        if (reply.type() != QDBusMessage::ReplyMessage)
            state.SkipWithError("the raw FindServer call failed");
    }
}
BENCHMARK(BM_RawFindServer)->MinTime(1.0);

void BM_KavoriObj_FindServ(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(g_obj->FindServ(QStringLiteral("libera")));
}
BENCHMARK(BM_KavoriObj_FindServ)->MinTime(1.0);

void BM_KavoriObj_GetServList(benchmark::State& state) {
    for (auto _ : state) {
        QString list;
        qint32 count = 0;
        benchmark::DoNotOptimize(g_obj->GetServList(list, count));
    }
}
BENCHMARK(BM_KavoriObj_GetServList)->MinTime(1.0);

void BM_EventsRawDBus(benchmark::State& state) {
    tolvane::bench::RawSignalCounter counter(g_owner);
    long target = 0;
    for (auto _ : state) {
        target += kBurst;
        if (!raiseBurst(kBurst) || !drainUntil(counter.count(), target, kDrainMs))
            state.SkipWithError("events lost");
    }
    state.counters["events/s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsRawDBus)->MinTime(2.0)->UseRealTime();

void BM_EventsKavoriObj(benchmark::State& state) {
    long count = 0;
    auto connection = QObject::connect(g_obj, &host::KavoriObj::MsgEvt, [&count] { ++count; });
    long target = 0;
    for (auto _ : state) {
        target += kBurst;
        if (!raiseBurst(kBurst) || !drainUntil(count, target, kDrainMs))
            state.SkipWithError("events lost");
    }
    QObject::disconnect(connection);
    state.counters["events/s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsKavoriObj)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tolvane::test::ensurePrivateBus();
    if (!startSim()) {
        std::fprintf(stderr, "bench_host: could not start a private bus and kavori-sim\n");
        stopAll();
        return 1;
    }
    g_owner = QDBusConnection::sessionBus().interface()->serviceOwner(QLatin1String(host::bus::Service)).value();
    g_obj = new host::KavoriObj;
    try {
        g_obj->StartInit();
        g_obj->EventMessage = true;
        g_obj->SetEvent();
    } catch (const host::HostError& e) {
        std::fprintf(stderr, "bench_host: %s\n", e.what());
        stopAll();
        return 1;
    }

    tolvane::bench::MedianReporter reporter("events/s");
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [](double a, double b, const char* what) {
        if (a > 0 && b > 0)
            std::printf("ratio %-48s %.2f\n", what, a / b);
    };
    const double ping = reporter.medianTime("BM_BarePing");
    ratio(reporter.medianTime("BM_KavoriObj_FindServ"), ping, "FindServ call / bare Ping");
    ratio(reporter.medianTime("BM_KavoriObj_FindServ"), reporter.medianTime("BM_RawFindServer"),
          "FindServ call / the same call sent raw");
    ratio(reporter.medianTime("BM_KavoriObj_GetServList"), ping, "GetServList call / bare Ping");
    const double throughObj = reporter.median("BM_EventsKavoriObj");
    ratio(throughObj, reporter.median("BM_EventsRawDBus"), "events/s through KavoriObj / raw QtDBus receiver");
    if (throughObj > 0)
        std::printf("events per second through KavoriObj: %.0f\n", throughObj);

    benchmark::Shutdown();
    stopAll();
    return 0;
}
