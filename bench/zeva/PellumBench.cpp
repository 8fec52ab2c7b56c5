// One pellum_Send exchange against a loopback server, side by side with the
// same exchange written directly on POSIX sockets. Prints the ratio
// library/bare, both measured in this run.

#include "NamedMarker.h"
#include "pellum.h"

#include "MedianReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPort = 21923;
const std::string kRequest = "POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\n"
                             "Protocol: KTW/2.0\r\nMessage: KTW2:MSG\t1700000000\tnick\t#chan\thello\r\n\r\n\r\n";
constexpr char kReply[] = "200 OK\r\n";

// Answers every request with a short reply and closes, one at a time.
class ReplyServer {
public:
    bool start() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(m_fd, 64) != 0)
            return false;
        m_thread = std::thread([this] { loop(); });
        return true;
    }
    ~ReplyServer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    void loop() {
        std::string got;
        char buf[4096];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            got.clear();
            while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            ::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_Library(benchmark::State& state) {
    std::vector<char> reply(PELLUM_REPLY_MAX);
    for (auto _ : state) {
        if (pellum_Send("127.0.0.1", kRequest.c_str(), reply.data()) != 0 || std::strcmp(reply.data(), kReply) != 0) {
            state.SkipWithError(reply.data());
            break;
        }
    }
}

// The smallest correct exchange: blocking socket, one send, receive to the close.
void BM_Bare(benchmark::State& state) {
    std::vector<char> reply(PELLUM_REPLY_MAX);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        const std::string wire = kRequest + "\r\n\r\n";
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) < 0) {
            state.SkipWithError("bare exchange failed");
            break;
        }
        std::string text;
        char chunk[10000];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        std::memcpy(reply.data(), text.c_str(), text.size() + 1);
        benchmark::DoNotOptimize(reply.data());
    }
}

BENCHMARK(BM_Library)->UseRealTime();
BENCHMARK(BM_Bare)->UseRealTime();

// The VAziv test alone, as the library makes it before each exchange (the
// marker file kept open), and as a fresh open, lock and close would.
void BM_VazivTest(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(pellum_CheckVAziv());
}
void BM_VazivTestFreshOpen(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(marker::exists("TMemoManWndMutex"));
}
BENCHMARK(BM_VazivTest)->UseRealTime();
BENCHMARK(BM_VazivTestFreshOpen)->UseRealTime();


} // namespace

int main(int argc, char** argv) {
    // Defaults that make the ratio steady: many short repetitions, the two
    // benchmarks interleaved so drift hits both alike. Flags given win.
    tolvane::bench::InitializeWithDefaults(argc, argv, {"--benchmark_repetitions=12", "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2"});

    // The library talks to the server only while VAziv counts as running.
    marker::Holder vaziv;
    vaziv.acquire("TMemoManWndMutex");
    if (pellum_CheckVAziv() != 1) {
        std::fprintf(stderr, "bench_pellum: cannot hold the VAziv marker\n");
        return 1;
    }
    ReplyServer server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_pellum: port %d on 127.0.0.1 is in use\n", kPort);
        return 1;
    }
    tolvane::bench::MedianReporter collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const double library = collector.median("BM_Library");
    const double bare = collector.median("BM_Bare");
    if (library <= 0 || bare <= 0) {
        std::fprintf(stderr, "bench_pellum: no result\n");
        return 1;
    }
    std::printf("pellum_Send exchange: library %.1f us, bare sockets %.1f us (medians)\n", library / 1000.0,
                bare / 1000.0);
    std::printf("ratio library/bare: %.3f (aim: at most 1.10)\n", library / bare);
    const double kept = collector.median("BM_VazivTest"), fresh = collector.median("BM_VazivTestFreshOpen");
    if (kept > 0 && fresh > 0)
        std::printf("VAziv test before each exchange: %.2f us (marker file kept open), %.2f us (open, lock, close)\n",
                    kept / 1000.0, fresh / 1000.0);
    return 0;
}
