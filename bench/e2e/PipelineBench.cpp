// Chat events per second along the whole road: kavori-sim raises them on a
// private bus, the program (in-process, offscreen) shows each on the wall
// and, with the relay connected to one script, posts it through
// libpellum.so to vaziv-sim (from the relay's worker thread; a burst counts
// as done once every one of its POSTs has been answered). Against the bare
// stages, measured in the same run before the program starts:
//  - the same signals received by a plain QtDBus receiver;
//  - one bare loopback TCP exchange per event with the same vaziv-sim,
//    carrying the same request bytes.
// The aim: the pipeline at least 0.9 x the slower of the two bare stages
// (the two stages run side by side, on two threads).
// The program with the relay disconnected is measured too, to tell the
// wall's share from the relay's.
// Then the process's peak memory after 100,000 more events, relayed, against
// its peak right after the program's start-up (before its first event; the
// bare stages, run earlier, are in both figures).
//
// Binds 127.0.0.1 port 21923 through vaziv-sim: do not run it while the
// tests run. Run from the build's bin folder; libpellum.so and the stand-ins
// are found beside the executable.
// Own flags: --memory_events=N (events of the memory phase, default 100000;
// 0 skips it), --memory_relay=off (disconnect the relay for that phase).

#include "PrivateBus.h"
#include "SimProcess.h"
#include "VazivLog.h"

#include "Clock.h"
#include "KavoriObj.h"
#include "Constants.h"
#include "Operations.h"
#include "PayloadLines.h"
#include "PostRequest.h"
#include "Program.h"
#include "SettingsApply.h"
#include "ZevaRelay.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "MedianReporter.h"
#include "RawSignalCounter.h"
#include "SimControl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kBurst = 500;
using tolvane::kZevaPort;
const QString kServer = QStringLiteral("libera");
const QString kChannel = QStringLiteral("#bench");
const QString kNick = QStringLiteral("bob");
const QString kAddress = QStringLiteral("bob@example.net");
const QString kText = QStringLiteral("a line of chat of ordinary length, with a few words in it");
const QString kETag = QStringLiteral("E1");
const QString kScript = QStringLiteral("RMX-KTSAMPLE");

QTemporaryDir* g_dir = nullptr;
tolvane::test::SimProcess* g_kavori = nullptr;
tolvane::test::SimProcess* g_vaziv = nullptr;
QString g_owner;
std::string g_vazivLog;

bool raiseBurst(int n) {
    const QDBusMessage reply =
        tolvane::test::simControl(QStringLiteral("RaiseMessageEventBurst"),
                                  {n, kServer, kChannel, kNick, kAddress, QVariant::fromValue<short>(0), kText});
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toInt() == n;
}

// The client raises chat events only while their switch is on; the program
// turns it on itself, the bare receiver needs it turned on for it.
bool switchChatEventsOn() {
    QDBusMessage put = QDBusMessage::createMethodCall(QLatin1String(host::bus::Service), QLatin1String(host::bus::Path),
                                                      QLatin1String(host::bus::Interface), QStringLiteral("Put"));
    put.setArguments({host::op::MessageEventSwitch, QVariant::fromValue(QDBusVariant(true))});
    return QDBusConnection::sessionBus().call(put, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

// Delivers events until counter reaches target. Sleeps while nothing is due
// (a spinning wait would take a core from the stand-ins); the timer bounds
// each sleep.
// The program handles a burst in well under this.
bool drainUntil(const long& counter, long target) { return tolvane::bench::drainUntil(counter, target, 120000); }

long procStatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Reads vaziv-sim's request log as it grows, counting what was logged. Reads
// in pieces, so the count itself hardly adds to the memory measured.
class VazivLogTail {
public:
    explicit VazivLogTail(std::string path) : m_path(std::move(path)) {}

    void update() {
        std::ifstream in(m_path, std::ios::binary);
        if (!in)
            return;
        std::size_t piece = 256 * 1024;
        std::string text;
        for (;;) {
            in.clear();
            in.seekg(std::streamoff(m_offset));
            text.resize(piece);
            in.read(text.data(), std::streamsize(piece));
            text.resize(std::size_t(in.gcount()));
            if (text.empty())
                return;
            std::size_t used = 0;
            for (const vaziv::VazivLog::Record& r : vaziv::VazivLog::parse(text)) {
                used += vaziv::VazivLog::format(r.number, r.bytes).size();
                count(r);
            }
            m_offset += used;
            if (text.size() < piece)
                return; // the rest is a record still being written
            if (used == 0)
                piece *= 2; // one record longer than a piece
        }
    }
    long records() const { return m_records; }
    long posts() const { return m_posts; }
    long postsToTarget() const { return m_postsToTarget; }

private:
    void count(const vaziv::VazivLog::Record& r) {
        ++m_records;
        if (r.bytes.compare(0, 5, "POST ") == 0) {
            ++m_posts;
            if (r.bytes.find("\r\nTargetScript: RMX-KTSAMPLE\r\n") != std::string::npos)
                ++m_postsToTarget;
        }
    }

    std::string m_path;
    std::size_t m_offset = 0;
    long m_records = 0;
    long m_posts = 0;
    long m_postsToTarget = 0;
};

// The program as it runs for a user, with the relay connected to one script
// through its own connect flow; the dialog's choice is made here.
class Pipeline {
public:
    Pipeline() : m_program(hooks()) {}
    ~Pipeline() {
        if (m_started)
            m_program.ShutDown();
    }

    bool start(QString& error) {
        if (m_program.StartUp() != app::Program::Start::Running) {
            error = QStringLiteral("the program did not start: ") + m_messages.join(QStringLiteral(" / "));
            return false;
        }
        m_started = true;
        // Connected after the wall's handler, so it counts handled events.
        QObject::connect(m_program.cobj(), &host::KavoriObj::MsgEvt, [this] { ++m_handled; });
        if (!connectRelay()) {
            error = QStringLiteral("the relay did not connect to %1: %2").arg(kScript, m_messages.join(" / "));
            return false;
        }
        m_startHwmKb = procStatusKb("VmHWM");
        m_startRssKb = procStatusKb("VmRSS");
        return true;
    }

    void disconnectRelay() {
        if (m_program.zevaRelay()->state().ZevaConnected)
            m_program.zevaRelay()->ToggleZevaConnection();
    }
    bool connectRelay() {
        if (!m_program.zevaRelay()->state().ZevaConnected)
            m_program.zevaRelay()->ToggleZevaConnection();
        const relay::RelayState& s = m_program.zevaRelay()->state();
        return s.ZevaConnected && s.singleMode() && s.TargetScript == kScript;
    }
    bool relayConnected() const { return m_program.zevaRelay()->state().ZevaConnected; }
    // Waits until the relay's worker has sent every request handed over.
    bool relayFlushed() { return m_program.zevaRelay()->flush(120000); }

    const long& handled() const { return m_handled; }
    long startHwmKb() const { return m_startHwmKb; }
    long startRssKb() const { return m_startRssKb; }

private:
    app::ProgramHooks hooks() {
        app::ProgramHooks h;
        h.programDir = g_dir->filePath(QStringLiteral("program"));
        h.errorBox = [this](const QString&, const QString& text) { m_messages << text; };
        h.exit = [](int) {};
        h.relayHooks = [this](relay::RelayHooks& r) {
            r.message = [this](const QString& text) { m_messages << text; };
            r.showDialog = [](relay::ConnectChoice& choice) {
                choice.Option4_Click(); // one script
                choice.CboTarget_Click(int(choice.items().indexOf(kETag + QLatin1Char(' ') + kScript)));
                choice.CmdConnect_Click();
            };
        };
        return h;
    }

    QStringList m_messages;
    long m_handled = 0;
    long m_startHwmKb = -1;
    long m_startRssKb = -1;
    bool m_started = false;
    app::Program m_program;
};

std::unique_ptr<Pipeline> g_pipeline;
QString g_pipelineError;

Pipeline* pipeline() {
    if (!g_pipeline && g_pipelineError.isEmpty()) {
        auto p = std::make_unique<Pipeline>();
        if (p->start(g_pipelineError))
            g_pipeline = std::move(p);
    }
    return g_pipeline.get();
}

void BM_BareSignals(benchmark::State& state) {
    if (g_pipeline) {
        state.SkipWithError("runs only before the program starts: the program would take the same signals");
        return;
    }
    tolvane::bench::RawSignalCounter counter(g_owner);
    long target = 0;
    for (auto _ : state) {
        target += kBurst;
        if (!raiseBurst(kBurst) || !drainUntil(counter.count(), target)) {
            state.SkipWithError("signals lost");
            break;
        }
    }
    state.counters["events/s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSignals)->MinTime(2.0)->UseRealTime();

// One exchange as the library makes it, without the library: connect, send
// the request and its closing empty line, read to the server's close.
void BM_BareTcp(benchmark::State& state) {
    const QString payload = relay::BuildMsgLine(base::systemClock(), kServer, kChannel, kNick, kText);
    const std::string wire =
        relay::BuildPostRequest(2, kETag, kScript, payload).toLocal8Bit().toStdString() + "\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kZevaPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    char chunk[4096];
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != ssize_t(wire.size())) {
            if (fd >= 0)
                ::close(fd);
            state.SkipWithError("bare exchange failed");
            break;
        }
        reply.clear();
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            reply.append(chunk, std::size_t(n));
        ::close(fd);
        benchmark::DoNotOptimize(reply.data());
    }
    if (state.iterations() > 0 && reply.compare(0, 6, "200 OK") != 0)
        state.SkipWithError("vaziv-sim did not answer 200 OK");
    state.counters["events/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareTcp)->MinTime(2.0)->UseRealTime();

void BM_Pipeline(benchmark::State& state) {
    Pipeline* p = pipeline();
    if (!p || !p->connectRelay()) {
        state.SkipWithError(p ? "the relay is not connected" : g_pipelineError.toStdString().c_str());
        return;
    }
    VazivLogTail log(g_vazivLog);
    log.update();
    const long postsBefore = log.posts(), toTargetBefore = log.postsToTarget();
    const long start = p->handled();
    long target = start;
    for (auto _ : state) {
        target += kBurst;
        if (!raiseBurst(kBurst) || !drainUntil(p->handled(), target) || !p->relayFlushed()) {
            state.SkipWithError("events lost");
            break;
        }
    }
    // Every handled event's request has had its reply, so its POST is in
    // the log.
    log.update();
    const long events = target - start;
    if (log.posts() - postsBefore != events || log.postsToTarget() - toTargetBefore != events)
        state.SkipWithError("vaziv-sim did not log one POST to the chosen script per event");
    state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pipeline)->MinTime(4.0)->UseRealTime();

// The same with the relay disconnected: what the wall and its window cost
// without the exchange with vaziv-sim.
void BM_PipelineRelayOff(benchmark::State& state) {
    Pipeline* p = pipeline();
    if (!p) {
        state.SkipWithError(g_pipelineError.toStdString().c_str());
        return;
    }
    p->disconnectRelay();
    const long start = p->handled();
    long target = start;
    for (auto _ : state) {
        target += kBurst;
        if (!raiseBurst(kBurst) || !drainUntil(p->handled(), target)) {
            state.SkipWithError("events lost");
            break;
        }
    }
    if (!p->connectRelay())
        state.SkipWithError("the relay did not connect again");
    state.counters["events/s"] = benchmark::Counter(double(target - start), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipelineRelayOff)->MinTime(2.0)->UseRealTime();

bool startStandIns(QString& error) {
    g_kavori = new tolvane::test::SimProcess;
    if (!g_kavori->start(QStringLiteral("kavori-sim"), {"--server", "libera:alice", "--channel", "libera:#bench"})) {
        error = g_kavori->error();
        return false;
    }
    g_owner = QDBusConnection::sessionBus().interface()->serviceOwner(QLatin1String(host::bus::Service)).value();
    g_vazivLog = g_dir->filePath(QStringLiteral("vaziv.log")).toStdString();
    g_vaziv = new tolvane::test::SimProcess;
    if (!g_vaziv->start(QStringLiteral("vaziv-sim"), {"--log", QString::fromStdString(g_vazivLog),
                                                      kETag + QLatin1Char(',') + kScript, "E2,NOTE-003"})) {
        error = g_vaziv->error();
        if (g_vaziv->process().exitCode() == 2)
            error += QStringLiteral(" (port %1 is in use: are the tests running?)").arg(kZevaPort);
        return false;
    }
    if (!switchChatEventsOn()) {
        error = QStringLiteral("kavori-sim refused to switch chat events on");
        return false;
    }
    return true;
}

void stopAll() {
    g_pipeline.reset();
    delete g_vaziv;
    g_vaziv = nullptr;
    delete g_kavori;
    g_kavori = nullptr;
}

// Takes "--NAME=VALUE" out of the arguments; returns VALUE or fallback.
std::string takeFlag(int& argc, char** argv, const char* name, const std::string& fallback) {
    const std::string prefix = std::string("--") + name + "=";
    std::string value = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            value = argv[i] + prefix.size();
        else
            argv[out++] = argv[i];
    }
    argc = out;
    argv[argc] = nullptr;
    return value;
}

} // namespace

int main(int argc, char** argv) {
    const long memoryEvents = std::atol(takeFlag(argc, argv, "memory_events", "100000").c_str());
    const bool memoryRelay = takeFlag(argc, argv, "memory_relay", "on") != "off";

    // Markers of their own, no window on the screen.
    g_dir = new QTemporaryDir;
    if (!g_dir->isValid() || !QDir(g_dir->path()).mkdir(QStringLiteral("program")) ||
        !QDir(g_dir->path()).mkdir(QStringLiteral("runtime"))) {
        std::fprintf(stderr, "bench_pipeline: no temporary folder\n");
        return 1;
    }
    QFile::setPermissions(g_dir->filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", g_dir->filePath(QStringLiteral("runtime")).toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    app::InstallFontSubstitutions();
    if (qEnvironmentVariableIsEmpty("TOLVANE_BIN_DIR"))
        qputenv("TOLVANE_BIN_DIR", QCoreApplication::applicationDirPath().toLocal8Bit());
    // Before anything touches D-Bus: the session connection is cached.
    tolvane::test::ensurePrivateBus();

    // Three repetitions each, reported as medians. The benchmarks run in
    // their order: the bare stages before the program exists.
    tolvane::bench::InitializeWithDefaults(argc, argv, {"--benchmark_repetitions=3"});

    QString error;
    if (!startStandIns(error)) {
        std::fprintf(stderr, "bench_pipeline: %s\n", error.toLocal8Bit().constData());
        stopAll();
        return 1;
    }

    tolvane::bench::MedianReporter collector("events/s");
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const double bareSignal = collector.median("BM_BareSignals");
    const double tcp = collector.median("BM_BareTcp");
    const double whole = collector.median("BM_Pipeline");
    if (bareSignal > 0)
        std::printf("bare D-Bus signal delivery:        %10.0f events/s\n", bareSignal);
    if (tcp > 0)
        std::printf("bare loopback TCP exchange:        %10.0f exchanges/s\n", tcp);
    double bare = 0;
    if (bareSignal > 0 && tcp > 0) {
        // The relay's worker sends while the window handles the next
        // events: the slower stage bounds the pipeline.
        bare = std::min(bareSignal, tcp);
        std::printf("bare stages, one of each in series: %9.0f events/s (for comparison)\n",
                    1.0 / (1.0 / bareSignal + 1.0 / tcp));
        std::printf("slower bare stage:                  %9.0f events/s\n", bare);
    }
    if (whole > 0)
        std::printf("whole pipeline (relay, one script): %9.0f events/s\n", whole);
    if (bare > 0 && whole > 0)
        std::printf("ratio pipeline / slower bare stage: %9.3f  (aim: at least 0.9)\n", whole / bare);
    if (const double off = collector.median("BM_PipelineRelayOff"); off > 0 && bareSignal > 0)
        std::printf("program, relay disconnected:        %9.0f events/s, ratio to bare signals %.3f\n", off,
                    off / bareSignal);

    if (memoryEvents > 0) {
        Pipeline* p = pipeline();
        if (!p) {
            std::fprintf(stderr, "bench_pipeline: %s\n", g_pipelineError.toLocal8Bit().constData());
            stopAll();
            return 1;
        }
        if (!memoryRelay)
            p->disconnectRelay();
        VazivLogTail log(g_vazivLog);
        log.update();
        const long postsBefore = log.posts();
        const long handledBefore = p->handled();
        QElapsedTimer took;
        took.start();
        bool ok = true;
        for (long target = handledBefore; ok && target < handledBefore + memoryEvents;) {
            const int n = int(std::min<long>(kBurst, handledBefore + memoryEvents - target));
            target += n;
            ok = raiseBurst(n) && drainUntil(p->handled(), target);
        }
        ok = p->relayFlushed() && ok; // the POSTs of the last events
        const double seconds = double(took.elapsed()) / 1000.0;
        const long hwm = procStatusKb("VmHWM"), rss = procStatusKb("VmRSS");
        log.update();
        std::printf("memory phase: %ld events in %.1f s, relay %s, %ld POSTs logged\n", p->handled() - handledBefore,
                    seconds, p->relayConnected() ? "connected to one script" : "disconnected",
                    log.posts() - postsBefore);
        if (!ok)
            std::printf("memory phase stopped early: events lost\n");
        if (p->relayConnected() && log.posts() - postsBefore != p->handled() - handledBefore)
            std::printf("memory phase: the POSTs logged do not match the events handled\n");
        std::printf("VmHWM after start-up: %ld kB, at the end (%ld events in all): %ld kB, ratio %.3f\n",
                    p->startHwmKb(), p->handled(), hwm, double(hwm) / double(p->startHwmKb()));
        std::printf("VmRSS after start-up: %ld kB, at the end (%ld events in all): %ld kB, ratio %.3f\n",
                    p->startRssKb(), p->handled(), rss, double(rss) / double(p->startRssKb()));
    }

    stopAll();
    delete g_dir;
    return 0;
}
