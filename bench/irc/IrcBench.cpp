// IRC lines per second from a loopback server through kavori-irc to D-Bus
// signals, against the bare signal rate measured in the same run: the same
// MessageEvent signals raised by kavori-sim on the same private bus and
// received by the same plain QtDBus receiver. Also the median time from a
// line's arrival at kavori-irc's socket to its signal here.
// Run from the build's bin folder (or with TOLVANE_BIN_DIR set).

#include "LoopbackServer.h"
#include "MedianReporter.h"
#include "PrivateBus.h"
#include "SimProcess.h"

#include "Operations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr int kBurst = 500;

class Counter : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void onMessage(const QString&, const QString&, const QString&, const QString&, short, const QString&) { ++count; }
};

Counter* g_counter = nullptr;
tolvane::test::SimProcess* g_proc = nullptr;
QTcpSocket* g_peer = nullptr; // the server's side of kavori-irc's connection

// Delivers signals until target have arrived. A burst is waited for asleep:
// a spinning receiver would take one of the cores from kavori-irc, while the
// baseline's receiver sits in a blocking call during its burst. A single
// line is waited for by spinning, so its time holds no wake-up of ours.
enum class Wait { Sleep, Spin };

bool drainUntil(int target, Wait wait = Wait::Sleep) {
    QTimer wake; // bounds each sleep
    if (wait == Wait::Sleep)
        wake.start(50);
    QDeadlineTimer deadline(30000);
    while (g_counter->count < target && !deadline.hasExpired()) {
        if (wait == Wait::Sleep)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return g_counter->count >= target;
}

QDBusMessage call(const QString& path, const QString& iface, const QString& method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(host::bus::Service), path, iface, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
}

bool switchMessagesOn() {
    return call(QLatin1String(host::bus::Path), QLatin1String(host::bus::Interface), "Put",
                {host::op::MessageEventSwitch, QVariant::fromValue(QDBusVariant(true))})
               .type() == QDBusMessage::ReplyMessage;
}

void BM_BareSignals(benchmark::State& state) {
    int target = g_counter->count;
    int sent = 0;
    for (auto _ : state) {
        target += kBurst;
        const QDBusMessage r =
            call("/control", "KAVORI.Control", "RaiseMessageEventBurst",
                 {kBurst, "bench", "#bench", "bob", "b@h", QVariant::fromValue<short>(0), "line of chat"});
        if (r.type() != QDBusMessage::ReplyMessage || !drainUntil(target))
            state.SkipWithError("signals lost");
        sent += kBurst;
    }
    state.counters["lines/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSignals)->MinTime(2.0)->UseRealTime()->Repetitions(3);

void BM_IrcLines(benchmark::State& state) {
    // Stamped as a server with server-time stamps live lines: now, after the
    // welcome's stamp, so the lines are news and not a replay.
    const QByteArray stamp = QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toLatin1();
    QByteArray burst;
    for (int i = 0; i < kBurst; ++i)
        burst += "@time=" + stamp + " :bob!b@h PRIVMSG #bench :line of chat\r\n";
    int target = g_counter->count;
    int sent = 0;
    for (auto _ : state) {
        target += kBurst;
        g_peer->write(burst);
        g_peer->flush();
        if (!drainUntil(target))
            state.SkipWithError("lines lost");
        sent += kBurst;
    }
    state.counters["lines/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IrcLines)->MinTime(2.0)->UseRealTime()->Repetitions(3);

std::vector<double> g_latencyUs;

void BM_IrcArrivalToSignal(benchmark::State& state) {
    QElapsedTimer clock;
    for (auto _ : state) {
        const int target = g_counter->count + 1;
        clock.start();
        g_peer->write(":bob!b@h PRIVMSG #bench :one line\r\n");
        g_peer->flush();
        if (!drainUntil(target, Wait::Spin))
            state.SkipWithError("line lost");
        g_latencyUs.push_back(double(clock.nsecsElapsed()) / 1000.0);
    }
}
BENCHMARK(BM_IrcArrivalToSignal)->Iterations(300)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !tolvane::bench::runFailed(r))
                if (auto it = r.counters.find("lines/s"); it != r.counters.end())
                    rates[r.run_name.function_name].push_back(it->second.value);
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) {
        std::vector<double>& v = rates[name];
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

// The IRC server is the shared test server on a free port, which hands
// kavori-irc's connection over for the bench to write to.
bool startIrc(tolvane::test::LoopbackServer& server, QTemporaryDir& dir) {
    if (!server.listen(0))
        return false;
    const QString config = dir.filePath("kavori-irc.ini");
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("[bench]\nhost = 127.0.0.1\nport = " + QByteArray::number(server.port()) + "\nnick = me\n");
    f.close();
    g_proc = new tolvane::test::SimProcess;
    if (!g_proc->start("kavori-irc", {"--config", config}))
        return false;
    g_peer = new QTcpSocket;
    if (!g_peer->setSocketDescriptor(server.take(10000)))
        return false;
    // Stamped as a server with server-time stamps its own lines, so the
    // stamped lines after it are news by its clock, not its replay.
    const QByteArray stamp = QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toLatin1();
    g_peer->write("@time=" + stamp + " :irc.bench 001 me :Welcome\r\n");
    g_peer->flush();
    return switchMessagesOn();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tolvane::test::ensurePrivateBus();
    g_counter = new Counter;
    QDBusConnection::sessionBus().connect(QString(), QLatin1String(host::bus::Path),
                                          QLatin1String(host::bus::Interface), "MessageEvent", g_counter,
                                          SLOT(onMessage(QString, QString, QString, QString, short, QString)));
    RateReporter reporter;

    // The baseline first: only one program can own the client's name.
    g_proc = new tolvane::test::SimProcess;
    if (!g_proc->start("kavori-sim", {"--server", "bench:me"}) || !switchMessagesOn()) {
        std::fprintf(stderr, "bench_irc: could not start kavori-sim on a private bus\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_BareSignals");
    delete g_proc;

    tolvane::test::LoopbackServer server;
    QTemporaryDir dir;
    if (!startIrc(server, dir)) {
        std::fprintf(stderr, "bench_irc: could not start kavori-irc against the loopback server\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_Irc");
    delete g_proc;

    const double bare = reporter.median("BM_BareSignals"), irc = reporter.median("BM_IrcLines");
    std::printf("lines/s through kavori-irc: %.0f; bare signals/s: %.0f\n", irc, bare);
    if (bare > 0)
        std::printf("ratio %-48s %.2f\n", "IRC lines/s / bare signals/s (aim >= 0.8)", irc / bare);
    if (!g_latencyUs.empty()) {
        std::sort(g_latencyUs.begin(), g_latencyUs.end());
        std::printf("median arrival-to-signal time: %.0f us (%zu lines)\n", g_latencyUs[g_latencyUs.size() / 2],
                    g_latencyUs.size());
    }
    benchmark::Shutdown();
    return 0;
}

#include "IrcBench.moc"
