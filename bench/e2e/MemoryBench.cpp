// The memory of the real program over a long session. The program runs as
// a user starts it: its own process, from a folder of its own, against
// kavori-sim on a private bus (offscreen, so no display is needed), relay
// disconnected. The stand-in raises chat, IRC and numeric events mixed; the
// figure is the growth of the program's own VmRSS over 100,000 events after
// a warm-up of 5,000, against its size after the warm-up (the baseline of
// the same run). A second phase restarts the IRC client 20 times and reads
// the growth across those restarts.
//
// Own flags: --events=N (events after the warm-up, default 100000),
// --restarts=N (default 20; 0 skips that phase).

#include "PrivateBus.h"
#include "SimProcess.h"
#include "SimControl.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const QString kServer = QStringLiteral("libera");
const QString kText = QStringLiteral("a line of chat of ordinary length, with a few words in it");
long g_events = 100000;
int g_restarts = 20;
tolvane::test::SimProcess* g_sim = nullptr;
const QStringList kSimArgs = {"--server", "libera:me", "--channel", "libera:#bench", "--channel", "libera:#other"};

QDBusMessage control(const QString& method, const QVariantList& args = {}) {
    return tolvane::test::simControl(method, args, 60000);
}

bool logContains(const QString& what) {
    const QDBusMessage r = control(QStringLiteral("CallLog"));
    return r.type() == QDBusMessage::ReplyMessage && r.arguments().value(0).toStringList().join('\n').contains(what);
}

bool waitFor(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        QThread::msleep(10);
    }
    return false;
}

long rssKb(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// One round: 1,000 events, nine in ten chat (two channels), the rest IRC
// and numeric events, then the program's answer to an own line of chat
// tells that it has handled all of them.
bool round1000() {
    control(QStringLiteral("ClearLog"));
    for (const char* channel : {"#bench", "#other"})
        control(QStringLiteral("RaiseMessageEventBurst"),
                {450, kServer, QString::fromLatin1(channel), QStringLiteral("bob"), QStringLiteral("b@example.net"),
                 QVariant::fromValue<short>(0), kText});
    for (int i = 0; i < 50; ++i) {
        control(QStringLiteral("RaiseIRCEvent"),
                {kServer, i % 2 ? 5 : 6, QStringLiteral("carol c@example.net #bench")});
        control(QStringLiteral("RaiseNumericMessageEvent"), {kServer, 300 + i, QStringLiteral("a numeric reply")});
    }
    control(QStringLiteral("RaiseMessageEvent"), {kServer, QStringLiteral("#bench"), QString(), QString(),
                                                  QVariant::fromValue<short>(0), QStringLiteral("sync")});
    return waitFor([] { return logContains(QStringLiteral("Invoke 17")); }, 120000);
}

void BM_ProgramMemory(benchmark::State& state) {
    QTemporaryDir folder;
    QTemporaryDir runtime;
    for (const char* file : {"tolvane", "libpellum.so"})
        if (!QFile::copy(tolvane::test::binPath(file), folder.filePath(file))) {
            state.SkipWithError("cannot copy the program");
            return;
        }
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(folder.filePath("tolvane"), {});
    if (!program.waitForStarted(5000) || !waitFor([] { return logContains(QStringLiteral("Invoke 26")); }, 20000)) {
        state.SkipWithError("the program did not start");
        return;
    }
    const qint64 pid = program.processId();
    QThread::msleep(500);
    const long started = rssKb(pid);

    for (auto _ : state) {
        for (int i = 0; i < 5; ++i)
            if (!round1000()) {
                state.SkipWithError("the program stopped handling events");
                return;
            }
        const long warm = rssKb(pid);
        for (long n = 0; n < g_events; n += 1000)
            if (!round1000()) {
                state.SkipWithError("the program stopped handling events");
                return;
            }
        const long after = rssKb(pid);
        state.counters["rss_start_MB"] = started / 1024.0;
        state.counters["rss_warm_MB"] = warm / 1024.0;
        state.counters["rss_after_MB"] = after / 1024.0;
        state.counters["growth_MB"] = (after - warm) / 1024.0;
        state.counters["after_per_warm"] = double(after) / double(warm);
        std::printf("program VmRSS: %.1f MB after start-up, %.1f MB after the 5,000-event warm-up, %.1f MB after "
                    "%ld more events: growth %.2f MB (%.1f bytes an event), after/warm-up = %.3f\n",
                    started / 1024.0, warm / 1024.0, after / 1024.0, g_events, (after - warm) / 1024.0,
                    (after - warm) * 1024.0 / double(g_events), double(after) / double(warm));

        if (g_restarts > 0) {
            const long before = rssKb(pid);
            for (int r = 0; r < g_restarts; ++r) {
                g_sim->stop();
                if (!g_sim->start("kavori-sim", kSimArgs) ||
                    !waitFor([] { return logContains(QStringLiteral("Invoke 26")); }, 10000)) {
                    state.SkipWithError("the program did not attach to the restarted client");
                    return;
                }
            }
            if (!round1000()) {
                state.SkipWithError("no events after the restarts");
                return;
            }
            const long restarted = rssKb(pid);
            state.counters["restarts_growth_MB"] = (restarted - before) / 1024.0;
            std::printf("after %d restarts of the IRC client: %.1f MB against %.1f MB before (%+.2f MB)\n", g_restarts,
                        restarted / 1024.0, before / 1024.0, (restarted - before) / 1024.0);
        }
    }
    program.terminate();
    program.waitForFinished(10000);
}
BENCHMARK(BM_ProgramMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--events=", 9) == 0)
            g_events = std::atol(argv[i] + 9);
        else if (std::strncmp(argv[i], "--restarts=", 11) == 0)
            g_restarts = std::atoi(argv[i] + 11);
    }
    tolvane::test::ensurePrivateBus();
    QCoreApplication app(argc, argv);
    tolvane::test::SimProcess sim;
    g_sim = &sim;
    if (!sim.start("kavori-sim", kSimArgs)) {
        std::fprintf(stderr, "kavori-sim: %s\n", qPrintable(sim.error()));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
