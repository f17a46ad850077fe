#include "coff/buffer.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace obsnip {

namespace {
constexpr size_t MapThreshold = size_t{1} << 20;
}

ByteBuffer::ByteBuffer(size_t size, bool zero) : size_(size) {
    if (size >= MapThreshold) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(p, size, MADV_HUGEPAGE); // advice only: fine to be refused
#endif
        bytes_ =
            std::unique_ptr<uint8_t, MappedRelease>(static_cast<uint8_t*>(p), MappedRelease{size});
        return;
    }
    void* p = zero ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    bytes_ = std::unique_ptr<uint8_t, MappedRelease>(static_cast<uint8_t*>(p), MappedRelease{0});
}

void MappedRelease::operator()(uint8_t* p) const {
    if (mapped)
        munmap(p, mapped);
    else
        std::free(p);
}

} // namespace obsnip
