// Working memory for the passes that run on many threads. Memory a process
// has not touched yet is brought in page by page on first touch, and when
// many threads do that at once each fault waits for the others' page-table
// locks, a page first read is mapped to the zero page and copied (and flushed
// from every CPU's TLB) when it is then written, and on a virtual machine
// every fault leaves for the host. So the passes take their memory from here:
// one mapping in huge pages, brought in on the calling thread in one step,
// kept for the rest of the thread and reused by the next pass and the next
// run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace obsnip {

// Brings [pages, pages + size) of a mapPages buffer in (populatePages, or
// populateMappedPages for a mapping of a file: `mapped`) on up to four of
// `threads` threads (0: as many as the process may run on), each taking
// whole huge pages; past four the system's own locks keep more from going
// any faster.
void bringIn(uint8_t* pages, size_t size, unsigned threads, bool mapped);

// Slices of the workspace for one pass. Made on the calling thread, before
// the workers start; the slices are valid until the next Scratch is made.
// Each take rounds up to 64 bytes, a cache line, so no two workers' slices
// share one. Its contents are unspecified: each slice is written before it
// is read.
class Scratch {
  public:
    // Room for `bytes`; room the workspace lacks is brought in on up to
    // `threads` threads, as by bringIn. Throws std::bad_alloc when the
    // system refuses the memory.
    explicit Scratch(size_t bytes, unsigned threads = 1);

    template <class T> std::span<T> take(size_t count) {
        const size_t bytes = room<T>(count);
        if (bytes > size_ - used_)
            throw std::logic_error("scratch memory overrun");
        T* p = reinterpret_cast<T*>(base_ + used_);
        used_ += bytes;
        return {p, count};
    }
    // What take(count) of T uses, for sizing the room.
    template <class T> static constexpr size_t room(size_t count) {
        return (count * sizeof(T) + 63) & ~size_t{63};
    }

  private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0;
};

} // namespace obsnip
