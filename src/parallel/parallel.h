// Splitting a loop over the cores. A phase that runs in parallel computes
// per-item results or scans disjoint ranges; whatever depends on the order of
// the items is decided afterwards on one thread, so the result never depends
// on how many threads ran.
#pragma once

#include <cstddef>
#include <functional>

namespace obsnip {

// What one item of a loop costs on one core, in nanoseconds.
struct ItemCost {
    double nanoseconds;
};

// How many workers a loop of `count` items that cost `cost` each should use:
// at most `threads` (0: as many as the process may run on), and no more than
// pay for themselves. Each worker costs about the same to wake and hand its
// part (and, the first time, to start), so w workers take
// count * cost / w + w * WorkerCost, least at w = sqrt(count * cost /
// WorkerCost): a worker is added only while it saves more than it costs.
// The answer grows with the work and never with anything else, so a run
// given more CPUs uses the same workers or more, and is never slower for it;
// a loop too small to pay for a second worker starts no thread.
unsigned workersFor(unsigned threads, size_t count, ItemCost cost);

// The older rule, for loops whose item cost is not measured: each worker
// gets at least `grain` items, so a small loop gets one worker.
unsigned workersFor(unsigned threads, size_t count, size_t grain);

// Calls task(k) for k in [0, tasks): task 0 on the calling thread, the others
// on threads that are started the first time they are needed and then kept
// for the rest of the process, or on the calling thread when it is done
// before a worker took them. Returns when all are done; an exception thrown
// by a task (std::bad_alloc) is rethrown here.
void runTasks(unsigned tasks, const std::function<void(unsigned)>& task);

// Starts the threads that runTasks(tasks, ...) uses, without waiting for
// them to be ready: called before work of the caller's own that their start
// can overlap. Later calls start only what is missing.
void prepareWorkers(unsigned tasks);

// Calls fn(worker, begin, end) for `workers` contiguous chunks of [0, count).
template <class F> void forChunks(unsigned workers, size_t count, F&& fn) {
    if (workers <= 1) {
        fn(0u, size_t{0}, count);
        return;
    }
    runTasks(workers, [&](unsigned k) { fn(k, count * k / workers, count * (k + 1) / workers); });
}

} // namespace obsnip
