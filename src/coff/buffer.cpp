/*
 * Gets memory from mapped pages at or above one threshold and from the heap below it, and returns
 * each block the way it came. ByteBuffer records the choice in its deleter, while plain blocks
 * rely on the size passed back.
 */
#include "coff/buffer.h"

#include "platform/platform.h"

#include <cstdlib>
#include <new>

namespace obsnip {

namespace {
constexpr size_t MapThreshold = size_t{1} << 20;
}

ByteBuffer::ByteBuffer(size_t size, bool zero) : size_(size) {
    if (size >= MapThreshold) {
        uint8_t* p = platform::mapPages(size);
        if (!p)
            throw std::bad_alloc();
        bytes_ = std::unique_ptr<uint8_t, MappedRelease>(p, MappedRelease{size});
        return;
    }
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    void* p = zero ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    bytes_ = std::unique_ptr<uint8_t, MappedRelease>(static_cast<uint8_t*>(p), MappedRelease{0});
}

void* allocateBlock(size_t bytes) {
    void* p = bytes >= MapThreshold ? platform::mapPages(bytes) : std::malloc(bytes ? bytes : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// `bytes` must equal the size given to allocateBlock, as it alone selects the release.
void releaseBlock(void* block, size_t bytes) {
    if (bytes >= MapThreshold)
        platform::releasePages(static_cast<uint8_t*>(block), bytes);
    else
        std::free(block);
}

void MappedRelease::operator()(uint8_t* p) const {
    if (mapped)
        platform::releasePages(p, mapped);
    else
        std::free(p);
}

} // namespace obsnip
