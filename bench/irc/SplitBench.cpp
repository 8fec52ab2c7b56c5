// Splitting a long text into lines, per charset, against the UTF-8 split of
// the same text in the same run: a stateful set such as ISO-2022-JP must
// cost at most a few times as much, and grow linearly with the text.

#include "IrcText.h"

#include <benchmark/benchmark.h>

namespace {

QString sample(qsizetype bytes) {
    QString text;
    for (int i = 0; text.size() * 2 < bytes; ++i)
        text += i % 3 ? QStringLiteral("日本語のテキスト ") : QStringLiteral("ascii words ");
    return text;
}

void split(benchmark::State& state, const char* charset) {
    const QString text = sample(state.range(0));
    const irc::Codec codec(QString::fromLatin1(charset));
    for (auto _ : state)
        benchmark::DoNotOptimize(irc::splitToFit(text, 400, codec));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK_CAPTURE(split, utf8, "UTF-8")->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(split, iso2022jp, "ISO-2022-JP")->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(split, shiftjis, "Shift_JIS")->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
