#include "parallel/workspace.h"

#include "platform/platform.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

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
        if (leased)
            throw std::logic_error("scratch memory asked for while the workspace is leased");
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

    bool leased = false;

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

Scratch::Scratch(size_t bytes) : Slices(workspace().reserve(bytes), bytes) {}

WorkspaceLease::WorkspaceLease(size_t bytes) : Slices(workspace().reserve(bytes), bytes) {
    held_ = &workspace().leased;
    *held_ = true;
}

WorkspaceLease& WorkspaceLease::operator=(WorkspaceLease&& other) noexcept {
    if (this != &other) {
        end();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        used_ = std::exchange(other.used_, 0);
        held_ = std::exchange(other.held_, nullptr);
    }
    return *this;
}

void WorkspaceLease::end() {
    if (held_)
        *held_ = false;
    held_ = nullptr;
}

} // namespace obsnip
