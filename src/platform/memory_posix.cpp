// Memory for large buffers, the CPUs and the threads' signals on Linux and
// other POSIX systems.
#include "platform/platform.h"

#include <algorithm>
#include <csignal>
#include <sched.h>
#include <sys/mman.h>
#include <thread>

namespace obsnip::platform {

// ---- Memory and CPUs ---------------------------------------------------------

namespace {
constexpr size_t SmallPage = 4096;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_READ = 22; // Linux 5.14; older kernels refuse them
constexpr int MADV_POPULATE_WRITE = 23;
#endif
} // namespace

uint8_t* mapPages(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
#ifdef MADV_HUGEPAGE
    // One fault and one TLB entry per 2 MiB instead of per 4 KiB: objects of
    // tens of megabytes are read and scanned whole. Advice only.
    if (size >= (size_t{2} << 20))
        madvise(p, size, MADV_HUGEPAGE);
#endif
    return static_cast<uint8_t*>(p);
}

namespace {

// Brings the pages of [pages, pages + size) in with the madvise `advice`
// (whole pages: the range grows to the pages it touches, which all belong to
// the same mapping); elsewhere, or on an older kernel, calls touch(byte) on
// one byte per page.
template <class Touch>
void populateRange(const uint8_t* pages, size_t size, [[maybe_unused]] int advice, Touch&& touch) {
    if (size == 0)
        return;
    const auto end =
        (reinterpret_cast<uintptr_t>(pages) + size + SmallPage - 1) & ~(uintptr_t{SmallPage} - 1);
#ifdef __linux__
    const auto first = reinterpret_cast<uintptr_t>(pages) & ~(uintptr_t{SmallPage} - 1);
    if (madvise(reinterpret_cast<void*>(first), end - first, advice) == 0)
        return;
#endif
    for (uintptr_t at = reinterpret_cast<uintptr_t>(pages); at < end;
         at = (at | (SmallPage - 1)) + 1)
        touch(at);
}

} // namespace

void populatePages(uint8_t* pages, size_t size) {
    // Allocates every page as written to, without a zero page mapped first
    // and copied on the first write; elsewhere one write per page of the
    // byte already there (the range may hold bytes read before).
    populateRange(pages, size, MADV_POPULATE_WRITE, [](uintptr_t at) {
        volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(at);
        *byte = *byte;
    });
}

void populateMappedPages(const uint8_t* pages, size_t size) {
    // The cache's own pages, read-only: not copies.
    populateRange(pages, size, MADV_POPULATE_READ, [](uintptr_t at) {
        static_cast<void>(*reinterpret_cast<const volatile uint8_t*>(at));
    });
}

void releasePages(uint8_t* pages, size_t size) {
    munmap(pages, size);
}

unsigned availableCpus() {
#ifdef CPU_COUNT
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void startThreadsQuietly(const std::function<void()>& start) {
    // A thread starts with its creator's signal mask.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace obsnip::platform
