// Memory for large buffers, the CPUs and the threads on Windows.
#include "platform/platform.h"
#include "platform/windows_common.h"

#include <algorithm>
#include <bit>

namespace obsnip::platform {

// ---- Memory and CPUs ---------------------------------------------------------

uint8_t* mapPages(size_t size) {
    return static_cast<uint8_t*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void populatePages(uint8_t* pages, size_t size) {
    // Committed memory is zero-filled on the first touch of each page; large
    // pages need a privilege ordinary accounts lack. One write per page here
    // brings the range in on this thread before the workers write it.
    constexpr size_t Page = 4096;
    if (size == 0)
        return;
    const auto end = reinterpret_cast<uintptr_t>(pages) + size;
    for (auto at = reinterpret_cast<uintptr_t>(pages); at < end; at = (at | (Page - 1)) + 1) {
        volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(at);
        *byte = *byte; // the range may hold bytes read before
    }
}

void populateMappedPages(const uint8_t* pages, size_t size) {
    constexpr size_t Page = 4096;
    const auto end = reinterpret_cast<uintptr_t>(pages) + size;
    for (auto at = reinterpret_cast<uintptr_t>(pages); at < end; at = (at | (Page - 1)) + 1)
        static_cast<void>(*reinterpret_cast<const volatile uint8_t*>(at));
}

void releasePages(uint8_t* pages, size_t) {
    VirtualFree(pages, 0, MEM_RELEASE);
}

unsigned availableCpus() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return std::max<unsigned>(1, info.dwNumberOfProcessors);
}

// Console events arrive on a thread of the system's own; workers need no
// guard.
void startThreadsQuietly(const std::function<void()>& start) {
    start();
}

} // namespace obsnip::platform
