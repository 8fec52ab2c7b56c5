// One pellum_Send exchange against a loopback server, side by side with the
// same exchange written directly on POSIX sockets. Prints the ratio
// library/bare, both measured in this run.

#include "LoopbackServer.h"
#include "NamedMarker.h"
#include "SocketOwner.h"
#include "pellum.h"

#include "MedianReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tolvane::test::kZevaPort;

const std::string kRequest = "POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\n"
                             "Protocol: KTW/2.0\r\nMessage: KTW2:MSG\t1700000000\tnick\t#chan\thello\r\n\r\n\r\n";
constexpr char kReply[] = "200 OK\r\n";

bool libraryExchange(std::vector<char>& reply) {
    return pellum_Send("127.0.0.1", kRequest.c_str(), reply.data()) == 0 && std::strcmp(reply.data(), kReply) == 0;
}

// The smallest correct exchange: blocking socket, one send, receive to the
// close. checked: with the library's owner check between the connect and the
// send, made as the library makes it, so that the check's cost inside an
// exchange shows.
bool bareExchange(std::vector<char>& reply, bool checked) {
    static sockowner::SocketOwners owners;
    static const uid_t user = ::geteuid();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kZevaPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string wire = kRequest + "\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        (checked && owners.ofConnectedSocket(fd, to, user) != sockowner::Verdict::Ours) ||
        ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) < 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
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
    return true;
}

void BM_Library(benchmark::State& state) {
    std::vector<char> reply(PELLUM_REPLY_MAX);
    for (auto _ : state) {
        if (!libraryExchange(reply)) {
            state.SkipWithError(reply.data());
            break;
        }
    }
}

bool bareExchange(std::vector<char>& reply) { return bareExchange(reply, false); }
bool checkedExchange(std::vector<char>& reply) { return bareExchange(reply, true); }

void BM_Bare(benchmark::State& state) {
    std::vector<char> reply(PELLUM_REPLY_MAX);
    for (auto _ : state) {
        if (!bareExchange(reply)) {
            state.SkipWithError("bare exchange failed");
            break;
        }
    }
}

void BM_BareChecked(benchmark::State& state) {
    std::vector<char> reply(PELLUM_REPLY_MAX);
    for (auto _ : state) {
        if (!checkedExchange(reply)) {
            state.SkipWithError("checked bare exchange failed");
            break;
        }
    }
}

BENCHMARK(BM_Library)->UseRealTime();
BENCHMARK(BM_Bare)->UseRealTime();
BENCHMARK(BM_BareChecked)->UseRealTime();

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

// The listener check alone, as the library makes it after each connect: who
// owns the listener and this connection's server side.
void BM_ListenerCheck(benchmark::State& state) {
    static sockowner::SocketOwners owners;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kZevaPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const uid_t user = ::geteuid();
    for (auto _ : state) {
        if (sockowner::judge(owners.ofConnection(local, to, user), user) != sockowner::Verdict::Ours) {
            state.SkipWithError("the listener is not ours");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_ListenerCheck)->UseRealTime();

// The ratio in pairs: a block of library exchanges and a block of bare ones
// right after each other (which goes first alternates), the ratio of each
// pair, and the median and range of those ratios. Load that comes and goes
// on the machine then hits both sides of a pair alike, where the medians of
// separate repetitions can each catch a different moment.
struct PairedRatio {
    double median = 0, low = 0, high = 0;
    int pairs = 0;
};

using Exchange = bool (*)(std::vector<char>&);

// The ratio of exchange `top` to exchange `bottom`.
PairedRatio pairedRatio(int pairs, int exchanges, Exchange top, Exchange bottom) {
    using Clock = std::chrono::steady_clock;
    std::vector<char> reply(PELLUM_REPLY_MAX);
    auto block = [&](Exchange exchange) {
        const auto start = Clock::now();
        for (int i = 0; i < exchanges; ++i)
            if (!exchange(reply))
                return -1.0;
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> ratios;
    for (int p = 0; p < pairs; ++p) {
        double a, b;
        if (p % 2 == 0) {
            a = block(top);
            b = block(bottom);
        } else {
            b = block(bottom);
            a = block(top);
        }
        if (a <= 0 || b <= 0)
            return {};
        ratios.push_back(a / b);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t mid = ratios.size() / 2;
    return {ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2, ratios.front(), ratios.back(),
            pairs};
}

} // namespace

int main(int argc, char** argv) {
    // Defaults that make the ratio steady: many short repetitions, the two
    // benchmarks interleaved so drift hits both alike. Flags given win.
    tolvane::bench::InitializeWithDefaults(
        argc, argv,
        {"--benchmark_repetitions=12", "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2"});

    // The library talks to the server only while VAziv counts as running.
    marker::Holder vaziv;
    vaziv.acquire("TMemoManWndMutex");
    if (pellum_CheckVAziv() != 1) {
        std::fprintf(stderr, "bench_pellum: cannot hold the VAziv marker\n");
        return 1;
    }
    // Answers every request at once; keeps no bytes over the many exchanges.
    tolvane::test::LoopbackServer server;
    if (!server.start({.action = tolvane::test::ServerScript::Action::Reply,
                       .chunks = {kReply},
                       .countOnly = true,
                       .oneAtATime = true})) {
        std::fprintf(stderr, "bench_pellum: %s\n", server.error().c_str());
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
    std::printf("pellum_Send exchange: library %.1f us, bare sockets %.1f us (medians of the repetitions, ratio "
                "%.3f)\n",
                library / 1000.0, bare / 1000.0, library / bare);
    // About 0.1 s a block: enough exchanges to smooth the scheduler out.
    const int exchanges = std::max(200, int(0.1e9 / bare));
    const PairedRatio paired = pairedRatio(15, exchanges, libraryExchange, bareExchange);
    const PairedRatio checked = pairedRatio(15, exchanges, checkedExchange, bareExchange);
    if (paired.pairs == 0 || checked.pairs == 0) {
        std::fprintf(stderr, "bench_pellum: an exchange failed in the paired run\n");
        return 1;
    }
    std::printf("ratio library/bare: %.3f (median of %d pairs, range %.3f to %.3f; aim: at most 1.10)\n", paired.median,
                paired.pairs, paired.low, paired.high);
    // The check's cost inside an exchange, as a share of the library's.
    std::printf("owner check inside an exchange: bare with the check / bare %.3f (median of %d pairs, range %.3f to "
                "%.3f), so %.1f %% of the library's exchange (aim: at most 10 %%)\n",
                checked.median, checked.pairs, checked.low, checked.high,
                100.0 * (checked.median - 1.0) / paired.median);
    const double kept = collector.median("BM_VazivTest"), fresh = collector.median("BM_VazivTestFreshOpen");
    if (kept > 0 && fresh > 0)
        std::printf("VAziv test before each exchange: %.2f us (marker file kept open), %.2f us (open, lock, close)\n",
                    kept / 1000.0, fresh / 1000.0);
    if (const double check = collector.median("BM_ListenerCheck"); check > 0)
        std::printf("listener check in each exchange (in the library's figure): %.2f us\n", check / 1000.0);
    return 0;
}
