// The in-memory job on generated objects, phase by phase (validate,
// catalogue, prune, cut, plan, write: laying the output out as pieces), and
// whole, on one thread and on all cores.
#include "generate.h"

#include "job/job.h"
#include "prune/prune.h"
#include "write/write.h"

#include <benchmark/benchmark.h>
#include <stdexcept>

#include <map>

namespace {

using namespace obsnip;

const std::vector<uint8_t>& object(uint32_t symbols) {
    static std::map<uint32_t, std::vector<uint8_t>> cache;
    auto [it, fresh] = cache.try_emplace(symbols);
    if (fresh)
        it->second = bench::generateObject(symbols);
    return it->second;
}

enum Phase { Validate, Catalogue, Prune, Cut, Plan, Write, Whole };

// A step on a generated object, which never fails.
void must(const Error& e) {
    if (e)
        throw std::logic_error(e.text());
}

// Brings a fresh state up to the phase before `phase`.
void prepare(RunState& run, const std::vector<uint8_t>& input, unsigned threads, Phase phase) {
    run = RunState{};
    run.image.inputImage = ByteBuffer::copyOf(input);
    run.threads = threads;
    if (phase == Validate || phase == Whole)
        return;
    must(validateImage(run.image));
    deriveRunState(run);
    if (phase == Catalogue)
        return;
    buildCatalogue(run.catalogue, run.image, threads);
    if (phase == Prune)
        return;
    pruneDuplicateSymbols(run);
    if (phase == Cut)
        return;
    must(cutModuleCode(run));
}

template <Phase phase> void Run(benchmark::State& state) {
    const auto& input = object(static_cast<uint32_t>(state.range(0)));
    const auto threads = static_cast<unsigned>(state.range(1));
    RunState run;
    OutputPlan plan;
    OutputPieces pieces;
    for (auto _ : state) {
        state.PauseTiming();
        prepare(run, input, threads, phase);
        state.ResumeTiming();
        switch (phase) {
        case Validate:
            benchmark::DoNotOptimize(validateImage(run.image));
            break;
        case Catalogue:
            buildCatalogue(run.catalogue, run.image, threads);
            break;
        case Prune:
            pruneDuplicateSymbols(run);
            break;
        case Cut:
            benchmark::DoNotOptimize(cutModuleCode(run));
            break;
        case Plan:
            benchmark::DoNotOptimize(planOutput(run, plan));
            break;
        case Write:
            benchmark::DoNotOptimize(gatherOutput(run, pieces));
            break;
        case Whole:
            if (Error error = analyseImage(run))
                state.SkipWithError(error.text().c_str());
            benchmark::DoNotOptimize(gatherOutput(run, pieces));
            break;
        }
        state.PauseTiming();
        run = RunState{}; // freeing is not part of the job measured
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// Symbols by threads: one, and every core (0).
void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t symbols : {10'000, 100'000, 1'000'000})
        for (int64_t threads : {1, 0})
            b->Args({symbols, threads});
    b->ArgNames({"symbols", "threads"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(Run<Validate>)->Name("validate")->Apply(Sizes);
BENCHMARK(Run<Catalogue>)->Name("catalogue")->Apply(Sizes);
BENCHMARK(Run<Prune>)->Name("prune")->Apply(Sizes);
BENCHMARK(Run<Cut>)->Name("cut")->Apply(Sizes);
BENCHMARK(Run<Plan>)->Name("plan")->Apply(Sizes);
BENCHMARK(Run<Write>)->Name("write")->Apply(Sizes);
BENCHMARK(Run<Whole>)->Name("whole")->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
