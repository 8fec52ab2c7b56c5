// Cost of the host bridge over D-Bus, against baselines measured in the same
// run on the same private bus and the same kavori-sim:
//  - one synchronous KavoriObj call against a bare Peer.Ping to the client;
//  - events per second through KavoriObj against the same signals received
//    by a plain QtDBus connection.
// Run from the build's bin folder (or with TOLVANE_BIN_DIR set).

#include "PrivateBus.h"
#include "SimProcess.h"

#include "KavoriObj.h"
#include "Operations.h"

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

QDBusMessage controlCall(const QString& method, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(host::bus::Service), QStringLiteral("/control"),
                                                       QStringLiteral("KAVORI.Control"), method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
}

bool raiseBurst(int n) {
    const QDBusMessage reply =
        controlCall(QStringLiteral("RaiseMessageEventBurst"),
                    {n, QStringLiteral("libera"), QStringLiteral("#bench"), QStringLiteral("bob"),
                     QStringLiteral("bob@host"), QVariant::fromValue<short>(0), QStringLiteral("line of chat")});
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toInt() == n;
}

// Waits until counter reaches target, delivering events meanwhile.
bool drainUntil(const int& counter, int target) {
    QDeadlineTimer deadline(30000);
    while (counter < target && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return counter >= target;
}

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

// Receives the client's chat signal straight from QtDBus.
class RawCounter : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void onMessage(const QString&, const QString&, const QString&, const QString&, short, const QString&) { ++count; }
};

void BM_EventsRawDBus(benchmark::State& state) {
    RawCounter counter;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(g_owner, QLatin1String(host::bus::Path), QLatin1String(host::bus::Interface),
                QStringLiteral("MessageEvent"), &counter,
                SLOT(onMessage(QString, QString, QString, QString, short, QString)));
    int target = 0;
    for (auto _ : state) {
        target += kBurst;
        if (!raiseBurst(kBurst) || !drainUntil(counter.count, target))
            state.SkipWithError("events lost");
    }
    bus.disconnect(g_owner, QLatin1String(host::bus::Path), QLatin1String(host::bus::Interface),
                   QStringLiteral("MessageEvent"), &counter,
                   SLOT(onMessage(QString, QString, QString, QString, short, QString)));
    state.counters["events/s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsRawDBus)->MinTime(2.0)->UseRealTime();

void BM_EventsKavoriObj(benchmark::State& state) {
    int count = 0;
    auto connection = QObject::connect(g_obj, &host::KavoriObj::MsgEvt, [&count] { ++count; });
    int target = 0;
    for (auto _ : state) {
        target += kBurst;
        if (!raiseBurst(kBurst) || !drainUntil(count, target))
            state.SkipWithError("events lost");
    }
    QObject::disconnect(connection);
    state.counters["events/s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsKavoriObj)->MinTime(2.0)->UseRealTime();

// Keeps the figures so the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    std::map<std::string, double> perIteration; // real time, ns
    std::map<std::string, double> eventsPerSecond;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.run_name.function_name;
            perIteration[name] = run.GetAdjustedRealTime();
            if (auto it = run.counters.find("events/s"); it != run.counters.end())
                eventsPerSecond[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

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

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [&](const std::map<std::string, double>& m, const char* a, const char* b, const char* what) {
        const auto ia = m.find(a), ib = m.find(b);
        if (ia != m.end() && ib != m.end() && ib->second > 0)
            std::printf("ratio %-48s %.2f\n", what, ia->second / ib->second);
    };
    ratio(reporter.perIteration, "BM_KavoriObj_FindServ", "BM_BarePing", "FindServ call / bare Ping");
    ratio(reporter.perIteration, "BM_KavoriObj_GetServList", "BM_BarePing", "GetServList call / bare Ping");
    ratio(reporter.eventsPerSecond, "BM_EventsKavoriObj", "BM_EventsRawDBus",
          "events/s through KavoriObj / raw QtDBus receiver");
    if (auto it = reporter.eventsPerSecond.find("BM_EventsKavoriObj"); it != reporter.eventsPerSecond.end())
        std::printf("events per second through KavoriObj: %.0f\n", it->second);

    benchmark::Shutdown();
    stopAll();
    return 0;
}

#include "HostBench.moc"
