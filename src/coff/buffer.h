// An owned byte buffer. Large buffers are mapped directly, zeroed by the
// system and backed by huge pages where the system allows it: objects of tens
// of megabytes are read, scanned and written whole, and 4 KiB pages would make
// page faults and TLB misses a large part of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace obsnip {

struct MappedRelease {
    size_t mapped = 0; // bytes mapped, or 0 for the heap
    void operator()(uint8_t* p) const;
};

class ByteBuffer {
  public:
    ByteBuffer() = default;

    // Contents unspecified (the input is filled by one read).
    static ByteBuffer uninitialised(size_t size) { return ByteBuffer(size, false); }
    static ByteBuffer zeroed(size_t size) { return ByteBuffer(size, true); }
    static ByteBuffer copyOf(std::span<const uint8_t> bytes) {
        ByteBuffer b = uninitialised(bytes.size());
        if (!bytes.empty())
            std::memcpy(b.data(), bytes.data(), bytes.size());
        return b;
    }

    uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<uint8_t> span() const { return {bytes_.get(), size_}; }
    void reset() {
        bytes_.reset();
        size_ = 0;
    }

  private:
    ByteBuffer(size_t size, bool zero);
    std::unique_ptr<uint8_t, MappedRelease> bytes_;
    size_t size_ = 0;
};

// Blocks for the large per-record lists of a run: a block of a megabyte or
// more is mapped on its own (in huge pages from 2 MiB, where the system
// allows), so a list of a million entries is faulted in a few times, not a
// thousand. Throws std::bad_alloc.
void* allocateBlock(size_t bytes);
void releaseBlock(void* block, size_t bytes);

template <class T> struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <class U> BlockAllocator(const BlockAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(allocateBlock(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { releaseBlock(p, n * sizeof(T)); }
    // An entry made without a value (resize) is left as the memory holds it,
    // for a list its caller writes in full, on all cores, before reading it:
    // no pass of one thread over the whole list first.
    template <class U> void construct(U* p) noexcept {
        static_assert(std::is_trivially_default_constructible_v<U>);
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U> bool operator==(const BlockAllocator<U>&) const { return true; }
};

// A list of one entry per symbol record or per string.
template <class T> using RecordList = std::vector<T, BlockAllocator<T>>;

} // namespace obsnip
