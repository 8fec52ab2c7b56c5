// What deciding the user's private group costs: the look-ups of the user and
// its group alone (the baseline), the same with the walk of the password
// database that finds other accounts with the group as their primary one,
// and Owner::current(), which keeps the answer for the process. Prints the
// ratios of the medians, all measured in this run.

#include "Trust.h"

#include "MedianReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

trust::AccountLookup withoutWalk() {
    trust::AccountLookup l = trust::AccountLookup::system();
    l.primaryOfOthers = [](gid_t, uid_t) { return trust::PrimaryUse::NoOther; };
    return l;
}

void BM_OwnerWithoutWalk(benchmark::State& state) {
    const trust::AccountLookup lookup = withoutWalk();
    for (auto _ : state)
        benchmark::DoNotOptimize(trust::Owner::of(::geteuid(), lookup));
}
BENCHMARK(BM_OwnerWithoutWalk);

void BM_OwnerWithWalk(benchmark::State& state) {
    const trust::AccountLookup lookup = trust::AccountLookup::system();
    for (auto _ : state)
        benchmark::DoNotOptimize(trust::Owner::of(::geteuid(), lookup));
}
BENCHMARK(BM_OwnerWithWalk);

void BM_OwnerCurrentKept(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(trust::Owner::current());
}
BENCHMARK(BM_OwnerCurrentKept);

} // namespace

int main(int argc, char** argv) {
    // Many short repetitions, so the medians hold against other load.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=15";
    char minTime[] = "--benchmark_min_time=0.05";
    args.insert(args.begin() + 1, {repetitions, minTime});
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    tolvane::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double without = reporter.median("BM_OwnerWithoutWalk");
    const double with = reporter.median("BM_OwnerWithWalk");
    const double kept = reporter.median("BM_OwnerCurrentKept");
    if (without > 0 && with > 0 && kept > 0) {
        std::printf("Owner look-up: without the walk %.2f us, with it %.2f us, kept %.3f us\n", without / 1000,
                    with / 1000, kept / 1000);
        std::printf("ratio with walk / without: %.2f\n", with / without);
        std::printf("ratio kept (Owner::current) / without walk: %.4f\n", kept / without);
    }
    benchmark::Shutdown();
    return 0;
}
