// An owned byte buffer that can be allocated without touching its pages
// (the input is filled by one read, so clearing it first would be wasted work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace obsnip {

class ByteBuffer {
  public:
    ByteBuffer() = default;

    static ByteBuffer uninitialised(size_t size) {
        return ByteBuffer(std::malloc(size ? size : 1), size);
    }
    static ByteBuffer zeroed(size_t size) {
        return ByteBuffer(std::calloc(size ? size : 1, 1), size);
    }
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
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    ByteBuffer(void* p, size_t size) : bytes_(static_cast<uint8_t*>(p)), size_(size) {
        if (!p)
            throw std::bad_alloc();
    }
    std::unique_ptr<uint8_t, Free> bytes_;
    size_t size_ = 0;
};

} // namespace obsnip
