/*
 * Sizes the worker count for forChunks from the thread request or CPU affinity, capped by the
 * work.
 */
#include "coff/parallel.h"

#include <algorithm>
#include <sched.h>

namespace obsnip {

namespace {
constexpr unsigned MaxWorkers = 16; // past this the memory bus, not the cores, limits
}

unsigned availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned workersFor(unsigned threads, size_t count, size_t grain) {
    const unsigned limit = std::min(threads == 0 ? availableCpus() : threads, MaxWorkers);
    // Rounds down: 2500 items at grain 1000 allow 2 workers; 900 allow 0, which the next line
    // raises to 1.
    const size_t byWork = grain == 0 ? count : count / grain;
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(limit, byWork)));
}

} // namespace obsnip
