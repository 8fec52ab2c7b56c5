// Chat events along the whole road: kavori-sim raises them on a private
// bus, the program (in-process, offscreen) shows each on the wall and, with
// the relay connected to one script, posts it through libpellum.so to
// vaziv-sim (from the relay's worker thread; a burst counts as done once
// every one of its POSTs has been answered).
//
// Throughput, against the bare stages:
//  - the same signals received by a plain QtDBus receiver, measured first,
//    before the program starts (it would take the same signals);
//  - one bare loopback TCP exchange per event with the same vaziv-sim,
//    carrying the same request bytes.
// The bare TCP exchange and the pipeline are measured in turn, pair after
// pair, so that a change in the machine's load falls on both sides of a
// pair; each pair gives the ratio pipeline / slower bare stage, and the bench
// prints the median of these ratios with their range. The aim: at least 0.9
// (the two stages run side by side, on two threads). Before the first pair
// the program handles 2,000 relayed events, so no pair pays for its start.
// The program with the relay disconnected is measured too, to tell the
// wall's share from the relay's.
//
// Through zeva-host: each pair gets a third half, the same pipeline with
// zeva-host in vaziv-sim's place, serving a script that reads every line
// (cat into a file); it counts as done once every event's line is in the
// script's file. Its ratio to the pair's pipeline through vaziv-sim is
// printed the same way (aim: at least 0.9). The two servers take turns on
// the port: vaziv-sim stops for that half, zeva-host starts, and back; the
// relay connects afresh to the script of each, found by its code.
//
// Latency: single events at a steady 100 a second, each from the moment the
// bench asks kavori-sim to raise it (one D-Bus call) to the moment its POST
// is in vaziv-sim's log. The event's number rides in its text; both time
// stamps come from the bench's steady clock, the second from a thread that
// watches the log with inotify. Median and 99th percentile.
//
// Then the process's peak memory after 100,000 more events, relayed, against
// its peak right after the program's start-up (before its first event; the
// bare stages, run earlier, are in both figures). The bursts come faster than
// vaziv-sim answers, so the relay's queue drops part of them; the count is
// printed.
//
// Binds 127.0.0.1 port 21923 through vaziv-sim: do not run it while the
// tests run. Run from the build's bin folder; libpellum.so and the stand-ins
// are found beside the executable.
// Own flags: --pairs=N (bare/pipeline pairs, default 7), --pair_seconds=S
// (least time of each measurement of a pair, default 2), --latency_events=N
// (events of the latency phase, default 1000; 0 skips it), --memory_events=N
// (events of the memory phase, default 100000; 0 skips it),
// --memory_relay=off (disconnect the relay for that phase), --zeva_host=off
// (no half through zeva-host).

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
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "MedianReporter.h"
#include "RawSignalCounter.h"
#include "SimControl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kBurst = 500;
// Relayed events the program handles before the first measured pair.
constexpr int kWarmUpEvents = 2000;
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
class VazivLogTail;
VazivLogTail* g_log = nullptr; // what vaziv-sim logged so far, read once
int g_vazivStarts = 0;
tolvane::test::SimProcess* g_zevaHost = nullptr;
QString g_scriptOut; // what zeva-host's script read

bool raiseBurst(int n, const QString& text = kText) {
    const QDBusMessage reply =
        tolvane::test::simControl(QStringLiteral("RaiseMessageEventBurst"),
                                  {n, kServer, kChannel, kNick, kAddress, QVariant::fromValue<short>(0), text});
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
    using Hook = std::function<void(const vaziv::VazivLog::Record&)>;

    explicit VazivLogTail(std::string path) : m_path(std::move(path)) {}

    // Reads what was logged since the last call; each new record also goes
    // to hook, when there is one.
    void update(const Hook& hook = {}) {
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
                if (hook)
                    hook(r);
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
    // Relays the program dropped for a full queue, since its start.
    long relaysDropped() const { return m_program.zevaRelay()->droppedCount(); }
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
                // By its code: zeva-host gives its scripts ETags of its own.
                int index = -1;
                for (int i = 0; i < choice.items().size() && index < 0; ++i)
                    if (choice.items()[i].endsWith(QLatin1Char(' ') + kScript))
                        index = i;
                choice.CboTarget_Click(index);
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

// The program, started on first use and warmed up with relayed events.
Pipeline* pipeline() {
    if (!g_pipeline && g_pipelineError.isEmpty()) {
        auto p = std::make_unique<Pipeline>();
        if (p->start(g_pipelineError)) {
            const long end = p->handled() + kWarmUpEvents;
            for (long target = p->handled(); target < end;) {
                target += kBurst;
                if (!raiseBurst(kBurst) || !drainUntil(p->handled(), target)) {
                    g_pipelineError = QStringLiteral("events lost while the program warmed up");
                    return nullptr;
                }
            }
            if (!p->relayFlushed()) {
                g_pipelineError = QStringLiteral("the relay did not send the warm-up's events");
                return nullptr;
            }
            g_pipeline = std::move(p);
        }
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

// One exchange as the library makes it, without the library: connect, send
// the request and its closing empty line, read to the server's close. With
// the program started (and idle), as it is for its pair's other half.
void BM_BareTcp(benchmark::State& state) {
    if (!pipeline()) {
        state.SkipWithError(g_pipelineError.toStdString().c_str());
        return;
    }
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

// One burst through the whole road: raised, handled by the program, and
// every request of it answered. target grows by the burst.
bool relayBurst(benchmark::State& state, Pipeline& p, long& target) {
    target += kBurst;
    if (raiseBurst(kBurst) && drainUntil(p.handled(), target) && p.relayFlushed())
        return true;
    state.SkipWithError("events lost");
    return false;
}

void BM_Pipeline(benchmark::State& state) {
    Pipeline* p = pipeline();
    if (!p || !p->connectRelay()) {
        state.SkipWithError(p ? "the relay is not connected" : g_pipelineError.toStdString().c_str());
        return;
    }
    VazivLogTail& log = *g_log;
    log.update();
    const long postsBefore = log.posts(), toTargetBefore = log.postsToTarget();
    const long start = p->handled();
    long target = start;
    for (auto _ : state) {
        if (!relayBurst(state, *p, target))
            break;
    }
    // Every handled event's request has had its reply, so its POST is in
    // the log.
    log.update();
    const long events = target - start;
    if (log.posts() - postsBefore != events || log.postsToTarget() - toTargetBefore != events)
        state.SkipWithError("vaziv-sim did not log one POST to the chosen script per event");
    state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}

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

using SteadyClock = std::chrono::steady_clock;

// The text of the latency phase's event number n; the number is read back
// from the POST that carries it.
const std::string kProbeTag = "<probe ";
QString probeText(int n) {
    return QString::fromStdString(kProbeTag) + QString::number(n) + QStringLiteral("> ") + kText;
}

// Stamps, on a thread of its own, the moment each probe's POST appears in
// vaziv-sim's log: inotify wakes it on every write.
class ProbeArrivals {
public:
    ProbeArrivals(const VazivLogTail& from, int probes) : m_tail(from), m_arrivals(std::size_t(probes)) {}
    ~ProbeArrivals() {
        stop();
        if (m_inotify >= 0)
            ::close(m_inotify);
    }

    bool start(QString& error) {
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify < 0 || ::inotify_add_watch(m_inotify, g_vazivLog.c_str(), IN_MODIFY) < 0) {
            error = QStringLiteral("cannot watch vaziv-sim's log: ") + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_thread = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    int arrived() const { return m_arrived; }
    // After stop(): when probe n was logged; none when it was not.
    const std::vector<SteadyClock::time_point>& arrivals() const { return m_arrivals; }

private:
    void run() {
        pollfd watch{m_inotify, POLLIN, 0};
        char events[4096];
        while (!m_stop) {
            // Woken by a write, or now and then to see m_stop.
            if (::poll(&watch, 1, 20) <= 0)
                continue;
            const SteadyClock::time_point now = SteadyClock::now();
            while (::read(m_inotify, events, sizeof events) > 0) {}
            m_tail.update([&](const vaziv::VazivLog::Record& r) { stamp(r, now); });
        }
    }

    void stamp(const vaziv::VazivLog::Record& r, SteadyClock::time_point now) {
        const std::size_t at = r.bytes.find(kProbeTag);
        if (r.bytes.compare(0, 5, "POST ") != 0 || at == std::string::npos)
            return;
        const long n = std::atol(r.bytes.c_str() + at + kProbeTag.size());
        if (n < 0 || std::size_t(n) >= m_arrivals.size() || m_arrivals[std::size_t(n)] != SteadyClock::time_point{})
            return;
        m_arrivals[std::size_t(n)] = now;
        ++m_arrived;
    }

    VazivLogTail m_tail;
    std::vector<SteadyClock::time_point> m_arrivals;
    std::atomic<int> m_arrived{0};
    std::atomic<bool> m_stop{false};
    int m_inotify = -1;
    std::thread m_thread;
};

// The latency phase: probes single events, paced at rate a second, through
// the program with the relay connected; each probe's delay in ms, in the
// order sent (probes that never reached the log are left out).
bool measureLatency(int probes, double rate, std::vector<double>& delaysMs, QString& error) {
    Pipeline* p = pipeline();
    if (!p || !p->connectRelay() || !p->relayFlushed()) {
        error = p ? QStringLiteral("the relay is not connected") : g_pipelineError;
        return false;
    }
    g_log->update();
    ProbeArrivals arrivals(*g_log, probes);
    if (!arrivals.start(error))
        return false;
    // Wakes the event loop often enough to keep the pace.
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.start(1);
    const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate));
    std::vector<SteadyClock::time_point> sent(static_cast<std::size_t>(probes));
    const long handledBefore = p->handled();
    const SteadyClock::time_point first = SteadyClock::now() + period;
    for (int n = 0; n < probes; ++n) {
        // Due at a fixed pace, whether or not the earlier ones have arrived.
        const SteadyClock::time_point due = first + n * period;
        while (SteadyClock::now() < due)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        sent[std::size_t(n)] = SteadyClock::now();
        if (!raiseBurst(1, probeText(n))) {
            error = QStringLiteral("kavori-sim did not raise probe %1").arg(n);
            return false;
        }
    }
    QDeadlineTimer deadline(10000);
    while (arrivals.arrived() < probes && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    arrivals.stop();
    if (p->handled() - handledBefore != probes)
        error = QStringLiteral("the program handled %1 of %2 probes").arg(p->handled() - handledBefore).arg(probes);
    g_log->update();
    delaysMs.clear();
    for (int n = 0; n < probes; ++n)
        if (const SteadyClock::time_point at = arrivals.arrivals()[std::size_t(n)]; at != SteadyClock::time_point{})
            delaysMs.push_back(std::chrono::duration<double, std::milli>(at - sent[std::size_t(n)]).count());
    return error.isEmpty();
}

// The nearest-rank percentile q (0..1) of v; 0 for no values.
double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t rank = std::size_t(std::ceil(q * double(v.size())));
    return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// vaziv-sim on the port, with a log of its own each time it starts (it
// empties its log at start).
bool startVaziv(QString& error) {
    g_vazivLog = g_dir->filePath(QStringLiteral("vaziv-%1.log").arg(++g_vazivStarts)).toStdString();
    delete g_log;
    g_log = new VazivLogTail(g_vazivLog);
    delete g_vaziv;
    g_vaziv = new tolvane::test::SimProcess;
    if (!g_vaziv->start(QStringLiteral("vaziv-sim"), {"--log", QString::fromStdString(g_vazivLog),
                                                      kETag + QLatin1Char(',') + kScript, "E2,NOTE-003"})) {
        error = g_vaziv->error();
        if (g_vaziv->process().exitCode() == 2)
            error += QStringLiteral(" (port %1 is in use: are the tests running?)").arg(kZevaPort);
        return false;
    }
    return true;
}

// zeva-host in vaziv-sim's place, with one script of the relay's code that
// reads every line into a file; or back.
bool useZevaHost(bool on, QString& error) {
    if (on) {
        g_vaziv->stop();
        const QString scripts = g_dir->filePath(QStringLiteral("scripts"));
        g_scriptOut = g_dir->filePath(QStringLiteral("script.out"));
        QDir().mkpath(scripts);
        QFile::setPermissions(scripts, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile script(scripts + QStringLiteral("/reader"));
        if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            error = QStringLiteral("cannot write the script");
            return false;
        }
        script.write(("#!/bin/sh\n# zeva-script-code: " + kScript + "\nexec cat > '" + g_scriptOut + "'\n").toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::remove(g_scriptOut);
        g_zevaHost = new tolvane::test::SimProcess;
        if (!g_zevaHost->start(QStringLiteral("zeva-host"), {"--scripts", scripts})) {
            error = g_zevaHost->error();
            return false;
        }
        // The script has opened its file once it can be counted.
        QDeadlineTimer deadline(10000);
        while (!QFile::exists(g_scriptOut) && !deadline.hasExpired())
            QThread::msleep(1);
        return QFile::exists(g_scriptOut);
    }
    delete g_zevaHost;
    g_zevaHost = nullptr;
    return startVaziv(error);
}

// The lines in the script's file.
class LineCounter {
public:
    explicit LineCounter(QString path) : m_file(std::move(path)) {}
    long lines() {
        if (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly))
            return m_lines;
        char buf[65536];
        qint64 n;
        while ((n = m_file.read(buf, sizeof buf)) > 0)
            m_lines += long(std::count(buf, buf + n, '\n'));
        return m_lines;
    }

private:
    QFile m_file;
    long m_lines = 0;
};

bool startStandIns(QString& error) {
    g_kavori = new tolvane::test::SimProcess;
    if (!g_kavori->start(QStringLiteral("kavori-sim"), {"--server", "libera:alice", "--channel", "libera:#bench"})) {
        error = g_kavori->error();
        return false;
    }
    g_owner = QDBusConnection::sessionBus().interface()->serviceOwner(QLatin1String(host::bus::Service)).value();
    if (!startVaziv(error))
        return false;
    if (!switchChatEventsOn()) {
        error = QStringLiteral("kavori-sim refused to switch chat events on");
        return false;
    }
    return true;
}

void stopAll() {
    g_pipeline.reset();
    delete g_zevaHost;
    g_zevaHost = nullptr;
    delete g_vaziv;
    g_vaziv = nullptr;
    delete g_kavori;
    g_kavori = nullptr;
    delete g_log;
    g_log = nullptr;
}

// The pipeline with zeva-host in vaziv-sim's place: done once every event's
// line has reached the script.
void BM_PipelineZevaHost(benchmark::State& state) {
    Pipeline* p = pipeline();
    QString error;
    if (!p || !useZevaHost(true, error)) {
        state.SkipWithError(p ? error.toStdString().c_str() : g_pipelineError.toStdString().c_str());
        if (p)
            useZevaHost(false, error);
        return;
    }
    p->disconnectRelay();
    if (!p->connectRelay()) {
        state.SkipWithError("the relay did not connect to zeva-host's script");
    } else {
        LineCounter lines(g_scriptOut);
        const long start = p->handled();
        long target = start;
        for (auto _ : state) {
            if (!relayBurst(state, *p, target))
                break;
            QDeadlineTimer deadline(30000);
            while (lines.lines() < target - start && !deadline.hasExpired())
                QThread::usleep(200);
            if (lines.lines() != target - start) {
                state.SkipWithError("the script did not read one line per event");
                break;
            }
        }
        state.counters["events/s"] = benchmark::Counter(double(target - start), benchmark::Counter::kIsRate);
    }
    p->disconnectRelay();
    if (!useZevaHost(false, error) || !p->connectRelay())
        state.SkipWithError("vaziv-sim did not come back");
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
    const int pairs = std::max(1, std::atoi(takeFlag(argc, argv, "pairs", "7").c_str()));
    const double pairSeconds = std::atof(takeFlag(argc, argv, "pair_seconds", "2").c_str());
    const int latencyEvents = std::atoi(takeFlag(argc, argv, "latency_events", "1000").c_str());
    const long memoryEvents = std::atol(takeFlag(argc, argv, "memory_events", "100000").c_str());
    const bool memoryRelay = takeFlag(argc, argv, "memory_relay", "on") != "off";
    const bool zevaHost = takeFlag(argc, argv, "zeva_host", "on") != "off";

    // Markers of their own, no window on the screen. In memory where the
    // system has a folder there: vaziv-sim writes every request to its log,
    // and the disk's write-back (other builds, other logs) would otherwise
    // stall both sides of a pair at random.
    const QString inMemory = QStringLiteral("/dev/shm");
    g_dir = QFileInfo(inMemory).isDir() && QFileInfo(inMemory).isWritable()
                ? new QTemporaryDir(inMemory + QStringLiteral("/bench_pipeline-XXXXXX"))
                : new QTemporaryDir;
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
    // The program loads libpellum.so from its own folder, as installed.
    const QString library = qEnvironmentVariable("TOLVANE_BIN_DIR") + QStringLiteral("/libpellum.so");
    if (!QFile::copy(library, g_dir->filePath(QStringLiteral("program/libpellum.so")))) {
        std::fprintf(stderr, "bench_pipeline: cannot copy %s\n", qPrintable(library));
        return 1;
    }
    // Before anything touches D-Bus: the session connection is cached.
    tolvane::test::ensurePrivateBus();

    // Three repetitions each, reported as medians, but for the pairs. The
    // benchmarks run in the order registered: the bare signals before the
    // program exists, then the pairs, each its bare TCP half first.
    tolvane::bench::InitializeWithDefaults(argc, argv, {"--benchmark_repetitions=3"});
    benchmark::RegisterBenchmark("BM_BareSignals", BM_BareSignals)->MinTime(1.0)->UseRealTime();
    const auto pairName = [](const char* stage, int pair) {
        return std::string(stage) + "/pair:" + std::to_string(pair);
    };
    for (int i = 1; i <= pairs; ++i) {
        benchmark::RegisterBenchmark(pairName("BM_BareTcp", i).c_str(), BM_BareTcp)
            ->MinTime(pairSeconds)
            ->UseRealTime()
            ->Repetitions(1);
        benchmark::RegisterBenchmark(pairName("BM_Pipeline", i).c_str(), BM_Pipeline)
            ->MinTime(pairSeconds)
            ->UseRealTime()
            ->Repetitions(1);
        if (zevaHost)
            benchmark::RegisterBenchmark(pairName("BM_PipelineZevaHost", i).c_str(), BM_PipelineZevaHost)
                ->MinTime(pairSeconds)
                ->UseRealTime()
                ->Repetitions(1);
    }
    benchmark::RegisterBenchmark("BM_PipelineRelayOff", BM_PipelineRelayOff)->MinTime(1.0)->UseRealTime();

    QString error;
    if (!startStandIns(error)) {
        std::fprintf(stderr, "bench_pipeline: %s\n", error.toLocal8Bit().constData());
        stopAll();
        return 1;
    }

    tolvane::bench::MedianReporter collector("events/s");
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // The pairs that ran whole, in their order.
    const double bareSignal = collector.median("BM_BareSignals");
    std::vector<double> tcps, wholes, ratios;
    for (int i = 1; i <= pairs; ++i) {
        const double tcp = collector.median(pairName("BM_BareTcp", i));
        const double whole = collector.median(pairName("BM_Pipeline", i));
        if (tcp <= 0 || whole <= 0)
            continue;
        tcps.push_back(tcp);
        wholes.push_back(whole);
        // The relay's worker sends while the window handles the next
        // events: the slower stage bounds the pipeline.
        if (bareSignal > 0)
            ratios.push_back(whole / std::min(bareSignal, tcp));
    }
    using tolvane::bench::MedianReporter;
    const double tcp = MedianReporter::medianOf(tcps), whole = MedianReporter::medianOf(wholes);
    if (bareSignal > 0)
        std::printf("bare D-Bus signal delivery:        %10.0f events/s (before the program starts)\n", bareSignal);
    if (tcp > 0)
        std::printf("bare loopback TCP exchange:        %10.0f exchanges/s (median of %zu pairs)\n", tcp, tcps.size());
    if (bareSignal > 0 && tcp > 0) {
        std::printf("bare stages, one of each in series: %9.0f events/s (for comparison)\n",
                    1.0 / (1.0 / bareSignal + 1.0 / tcp));
        std::printf("slower bare stage:                  %9.0f events/s\n", std::min(bareSignal, tcp));
    }
    if (whole > 0)
        std::printf("whole pipeline (relay, one script): %9.0f events/s (median of %zu pairs)\n", whole, wholes.size());
    if (!ratios.empty()) {
        std::printf("ratio pipeline / slower bare stage, pair by pair:");
        for (double r : ratios)
            std::printf(" %.3f", r);
        std::printf(
            "\nratio pipeline / slower bare stage: %9.3f  median of %zu pairs, range %.3f-%.3f (aim: at least 0.9)\n",
            MedianReporter::medianOf(ratios), ratios.size(), *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()));
    }
    std::vector<double> hostRatios, hosts;
    for (int i = 1; zevaHost && i <= pairs; ++i) {
        const double viaSim = collector.median(pairName("BM_Pipeline", i));
        const double viaHost = collector.median(pairName("BM_PipelineZevaHost", i));
        if (viaSim > 0 && viaHost > 0) {
            hosts.push_back(viaHost);
            hostRatios.push_back(viaHost / viaSim);
        }
    }
    if (!hostRatios.empty()) {
        std::printf("pipeline through zeva-host:         %9.0f events/s to the script's stdin (median of %zu pairs)\n",
                    MedianReporter::medianOf(hosts), hosts.size());
        std::printf("ratio zeva-host / vaziv-sim, pair by pair:");
        for (double r : hostRatios)
            std::printf(" %.3f", r);
        std::printf(
            "\nratio zeva-host / vaziv-sim:        %9.3f  median of %zu pairs, range %.3f-%.3f (aim: at least 0.9)\n",
            MedianReporter::medianOf(hostRatios), hostRatios.size(),
            *std::min_element(hostRatios.begin(), hostRatios.end()),
            *std::max_element(hostRatios.begin(), hostRatios.end()));
    }
    if (int(ratios.size()) < pairs)
        std::printf("pairs lost: %d of %d did not run whole\n", pairs - int(ratios.size()), pairs);
    if (const double off = collector.median("BM_PipelineRelayOff"); off > 0 && bareSignal > 0)
        std::printf("program, relay disconnected:        %9.0f events/s, ratio to bare signals %.3f\n", off,
                    off / bareSignal);

    if (latencyEvents > 0) {
        constexpr double kRate = 100; // events a second, a busy channel's pace
        std::vector<double> delays;
        QString latencyError;
        const bool ok = measureLatency(latencyEvents, kRate, delays, latencyError);
        if (!delays.empty())
            std::printf("latency, signal to VAziv's log:     %9.2f ms median, %.2f ms 99th percentile, %.2f ms at most "
                        "(%zu of %d events at %.0f/s)\n",
                        MedianReporter::medianOf(delays), percentile(delays, 0.99),
                        *std::max_element(delays.begin(), delays.end()), delays.size(), latencyEvents, kRate);
        if (!ok)
            std::printf("latency phase: %s\n", latencyError.toLocal8Bit().constData());
    }

    if (memoryEvents > 0) {
        Pipeline* p = pipeline();
        if (!p) {
            std::fprintf(stderr, "bench_pipeline: %s\n", g_pipelineError.toLocal8Bit().constData());
            stopAll();
            return 1;
        }
        if (!memoryRelay)
            p->disconnectRelay();
        VazivLogTail& log = *g_log;
        log.update();
        const long postsBefore = log.posts();
        const long handledBefore = p->handled(), droppedBefore = p->relaysDropped();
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
        // Bursts come faster than vaziv-sim answers: the relay's queue fills
        // and drops the rest, as it does for a user rather than wait.
        const long dropped = p->relaysDropped() - droppedBefore;
        std::printf("memory phase: %ld events in %.1f s, relay %s, %ld POSTs logged, %ld relays dropped (queue full)\n",
                    p->handled() - handledBefore, seconds,
                    p->relayConnected() ? "connected to one script" : "disconnected", log.posts() - postsBefore,
                    dropped);
        if (!ok)
            std::printf("memory phase stopped early: events lost\n");
        if (p->relayConnected() && log.posts() - postsBefore + dropped != p->handled() - handledBefore)
            std::printf("memory phase: the POSTs logged and the relays dropped do not add up to the events handled\n");
        std::printf("VmHWM after start-up: %ld kB, at the end (%ld events in all): %ld kB, ratio %.3f\n",
                    p->startHwmKb(), p->handled(), hwm, double(hwm) / double(p->startHwmKb()));
        std::printf("VmRSS after start-up: %ld kB, at the end (%ld events in all): %ld kB, ratio %.3f\n",
                    p->startRssKb(), p->handled(), rss, double(rss) / double(p->startRssKb()));
    }

    stopAll();
    delete g_dir;
    return 0;
}
