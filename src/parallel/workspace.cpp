#include "parallel/workspace.h"

#include "platform/platform.h"

#include <algorithm>
#include <new>

namespace obsnip {

namespace {

// A mapping, grown (never shrunk) to the largest pass of the process.
class Workspace {
  public:
    ~Workspace() {
        if (base_)
            platform::releasePages(base_, size_);
    }

    uint8_t* reserve(size_t bytes) {
        if (bytes <= size_)
            return base_;
        // What is asked, and no more: all of it is brought in now, and a
        // run has one pass this large.
        const size_t size = std::max<size_t>(bytes, size_t{64} << 10);
        uint8_t* p = platform::mapPages(size);
        if (!p)
            throw std::bad_alloc();
        platform::populatePages(p, size);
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
    thread_local Workspace one;
    return one;
}

} // namespace

Scratch::Scratch(size_t bytes) : base_(workspace().reserve(bytes)), size_(bytes) {}

} // namespace obsnip
