// Arbitrary bytes as an object file.
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    obsnip::fuzz::checkWholeJob(data, size);
    return 0;
}
