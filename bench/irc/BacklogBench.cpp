// The memory of the real kavori-irc while a server stops reading and goes on
// sending PINGs: its answers pile up until the backlog bound ends the
// connection. Prints VmRSS of kavori-irc before and at the end, and their
// ratio (the baseline is the same process, registered and idle).
// Run from the build's bin folder (or with TOLVANE_BIN_DIR set).

#include "LoopbackServer.h"
#include "PrivateBus.h"
#include "SimProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

long rssKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith("VmRSS:"))
            return l.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void BM_ServerThatDoesNotRead(benchmark::State& state) {
    for (auto _ : state) {
        tolvane::test::LoopbackServer server; // the IRC server, on a free port
        if (!server.listen(0)) {
            state.SkipWithError(server.error().c_str());
            return;
        }
        QTemporaryDir dir;
        QFile f(dir.filePath("kavori-irc.ini"));
        f.open(QIODevice::WriteOnly);
        f.write("[bench]\nhost = 127.0.0.1\nport = " + QByteArray::number(server.port()) +
                "\nnick = me\nautoconnect = true\n");
        f.close();
        tolvane::test::SimProcess irc;
        if (!irc.start("kavori-irc", {"--config", f.fileName(), "--reconnect", "600000,600000"})) {
            state.SkipWithError("kavori-irc did not start");
            return;
        }
        const qint64 pid = irc.process().processId();
        // kavori-irc's connection, handed over by the server.
        QTcpSocket peer;
        if (!peer.setSocketDescriptor(server.take(10000))) {
            state.SkipWithError("no connection");
            return;
        }
        peer.setReadBufferSize(1); // reads nothing more from the kernel
        peer.write(":irc.bench 001 me :Welcome\r\n");
        peer.flush();
        QDeadlineTimer settle(300);
        while (!settle.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const long before = rssKb(pid);
        long peak = before;
        const QByteArray ping = "PING :" + QByteArray(400, 'p') + "\r\n";
        qint64 sentBytes = 0;
        // At most 200 MB of PINGs; the bound should end it after a few MB.
        QDeadlineTimer giveUp(60000);
        while (peer.state() == QAbstractSocket::ConnectedState && sentBytes < (200 << 20) && !giveUp.hasExpired()) {
            for (int i = 0; i < 100; ++i)
                peer.write(ping);
            sentBytes += 100 * ping.size();
            peer.waitForBytesWritten(50);
            peak = std::max(peak, rssKb(pid));
        }
        const bool dropped = peer.state() != QAbstractSocket::ConnectedState;
        state.counters["rss_before_kB"] = double(before);
        state.counters["rss_peak_kB"] = double(peak);
        state.counters["peak/before"] = double(peak) / double(before);
        state.counters["MB_sent"] = double(sentBytes) / (1 << 20);
        std::printf("kavori-irc VmRSS %ld kB registered, %ld kB at most while %.1f MB of PINGs went unread; "
                    "peak/before %.3f; dropped by the backlog bound: %s\n",
                    before, peak, double(sentBytes) / (1 << 20), double(peak) / double(before), dropped ? "yes" : "NO");
    }
}
BENCHMARK(BM_ServerThatDoesNotRead)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tolvane::test::ensurePrivateBus();
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
