#pragma once
// Prints Google Benchmark's usual table and keeps every repetition's value
// per benchmark, so a bench can print medians and their ratios at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tolvane::bench {

// Whether a run ended in an error or was skipped: Google Benchmark 1.8 put
// `skipped` where 1.7 (Debian 12) had `error_occurred`.
template <typename Run>
bool runFailed(const Run& r) {
    if constexpr (requires { r.skipped; })
        return static_cast<int>(r.skipped) != 0;
    else
        return r.error_occurred;
}

class MedianReporter : public benchmark::ConsoleReporter {
public:
    // With a counter name the kept value is that counter (e.g. a rate);
    // without, the real time per iteration.
    explicit MedianReporter(std::string counter = {}) : m_counter(std::move(counter)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || runFailed(r))
                continue;
            m_times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
            if (m_counter.empty()) {
                m_values[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
            } else if (auto it = r.counters.find(m_counter); it != r.counters.end()) {
                m_values[r.run_name.function_name].push_back(it->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median of the kept value (the counter, or the real time); 0 when
    // the benchmark did not run or failed.
    double median(const std::string& name) { return medianOf(m_values[name]); }
    // The median real time per iteration, whatever the kept value.
    double medianTime(const std::string& name) { return medianOf(m_times[name]); }

    // 0 for no values.
    static double medianOf(std::vector<double> v) {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const std::size_t mid = v.size() / 2;
        return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    }

private:
    std::string m_counter;
    std::map<std::string, std::vector<double>> m_values;
    std::map<std::string, std::vector<double>> m_times;
};

// benchmark::Initialize with default flags ("--name=value") for those the
// command line does not give: flags given win.
inline void InitializeWithDefaults(int argc, char** argv, std::initializer_list<const char*> defaults) {
    std::vector<std::string> added;
    for (const char* d : defaults) {
        const std::size_t nameLength = std::strchr(d, '=') ? std::size_t(std::strchr(d, '=') - d) : std::strlen(d);
        const bool given =
            std::any_of(argv + 1, argv + argc, [&](const char* a) { return std::strncmp(a, d, nameLength) == 0; });
        if (!given)
            added.emplace_back(d);
    }
    std::vector<char*> args(argv, argv + argc);
    for (std::string& a : added)
        args.push_back(a.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
}

} // namespace tolvane::bench
