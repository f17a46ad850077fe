#include "parallel/workspace.h"

#include "parallel/parallel.h"
#include "platform/platform.h"

#include <algorithm>
#include <new>

namespace obsnip {

namespace {

// Bringing in one byte of memory: about 0.1 ns (a huge page zeroed, or the
// system's cached pages of a file mapped).
constexpr ItemCost BringInByteCost{0.1};
constexpr unsigned BringInThreadsAtMost = 4;
constexpr uintptr_t HugePage = uintptr_t{2} << 20;

} // namespace

void bringIn(uint8_t* pages, size_t size, unsigned threads, bool mapped) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(pages), end = start + size;
    const uintptr_t base = start & ~(HugePage - 1);
    const size_t units = static_cast<size_t>((end - base + HugePage - 1) / HugePage);
    const unsigned workers =
        std::min(BringInThreadsAtMost, workersFor(threads, size, BringInByteCost));
    forChunks(workers, units, [&](unsigned, size_t from, size_t to) {
        const uintptr_t a = std::max(start, base + from * HugePage);
        const uintptr_t b = std::min(end, base + to * HugePage);
        auto* p = reinterpret_cast<uint8_t*>(a);
        if (mapped)
            platform::populateMappedPages(p, static_cast<size_t>(b - a));
        else
            platform::populatePages(p, static_cast<size_t>(b - a));
    });
}

namespace {

// A mapping, grown (never shrunk) to the largest pass of the process.
class Workspace {
  public:
    ~Workspace() {
        if (base_)
            platform::releasePages(base_, size_);
    }

    uint8_t* reserve(size_t bytes, unsigned threads) {
        if (bytes <= size_)
            return base_;
        // What is asked, and no more: all of it is brought in now, and a
        // run has one pass this large.
        const size_t size = std::max<size_t>(bytes, size_t{64} << 10);
        uint8_t* p = platform::mapPages(size);
        if (!p)
            throw std::bad_alloc();
        bringIn(p, size, threads, false);
        if (base_)
            platform::releasePages(base_, size_);
        base_ = p;
        size_ = size;
        return base_;
    }

  private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
};

// One per thread that runs passes (the tool has one; a test may run several
// objects at once), so a pass never shares its memory with another run.
Workspace& workspace() {
#ifdef __MINGW32__
    // mingw-w64's C++ runtime runs the destructors of thread_local objects
    // at a thread's end over memory its emulated thread-local storage has
    // already freed: a thread that worked one file of the many-file form
    // and ended crashed there. So on Windows a thread's workspace is kept
    // until the process ends (the many-file form's threads, one a CPU,
    // hold theirs until then anyway).
    thread_local Workspace* one = new Workspace;
    return *one;
#else
    thread_local Workspace one;
    return one;
#endif
}

} // namespace

Scratch::Scratch(size_t bytes, unsigned threads)
    : base_(workspace().reserve(bytes, threads)), size_(bytes) {}

} // namespace obsnip
