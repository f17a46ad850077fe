// obsnip-generate SYMBOLS OUT: writes a generated unit object.
#include "generate.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SYMBOLS OUT\n", argv[0]);
        return 2;
    }
    // Text that is not a number parses as 0, which generateObject raises to its minimum.
    const auto bytes =
        obsnip::bench::generateObject(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)));
    // fclose is tested too: buffered bytes may be written only there, and fail.
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
