// Splitting a loop over the cores. A phase that runs in parallel computes
// per-item results or scans disjoint ranges; whatever depends on the order of
// the items is decided afterwards on one thread, so the result never depends
// on how many threads ran.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace obsnip {

// The CPUs this process may run on.
unsigned availableCpus();

// How many workers a loop of `count` items should use: at most `threads`
// (0: availableCpus()), and few enough that each gets `grain` items, so a
// small loop gets one worker and starts no thread.
unsigned workersFor(unsigned threads, size_t count, size_t grain);

// Calls fn(worker, begin, end) for `workers` contiguous chunks of [0, count),
// the first on the calling thread; returns when all are done. An exception
// thrown by a chunk (std::bad_alloc) is rethrown here.
template <class F> void forChunks(unsigned workers, size_t count, F&& fn) {
    if (workers <= 1) {
        fn(0u, size_t{0}, count);
        return;
    }
    auto bounds = [&](unsigned k) { return count * k / workers; };
    std::vector<std::exception_ptr> errors(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (unsigned k = 1; k < workers; ++k)
        threads.emplace_back([&, k] {
            try {
                fn(k, bounds(k), bounds(k + 1));
            } catch (...) {
                errors[k] = std::current_exception();
            }
        });
    try {
        fn(0u, size_t{0}, bounds(1));
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (std::thread& t : threads)
        t.join();
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
}

} // namespace obsnip
