// The whole analysis and output image, in memory, on generated objects.
#include "generate.h"

#include "cli/driver.h"

#include <benchmark/benchmark.h>

#include <map>

namespace {

const std::vector<uint8_t>& object(uint32_t symbols) {
    static std::map<uint32_t, std::vector<uint8_t>> cache;
    auto [it, fresh] = cache.try_emplace(symbols);
    if (fresh)
        it->second = obsnip::bench::generateObject(symbols);
    return it->second;
}

void ProcessImage(benchmark::State& state) {
    const auto& input = object(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        obsnip::RunState run;
        run.inputImage = obsnip::ByteBuffer::copyOf(input);
        state.ResumeTiming();
        obsnip::ByteBuffer output;
        if (auto error = obsnip::processImage(run, output))
            state.SkipWithError(error->c_str());
        benchmark::DoNotOptimize(output.data());
        state.PauseTiming();
        run = obsnip::RunState{}; // freeing is not part of the job measured
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

BENCHMARK(ProcessImage)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
