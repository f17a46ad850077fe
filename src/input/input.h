// The input file and the run's hold on it: opened and sized, an object read
// into an image (its raw data left in the file, a large string table mapped
// from the system's cache), a library read or mapped whole, and the output
// put over its path only while the hold shows the input unchanged.
#pragma once

#include "coff/buffer.h"
#include "coff/image.h"
#include "error/error.h"
#include "platform/platform.h"

#include <cstdint>
#include <functional>
#include <string>

namespace obsnip {

// An input opened for the run. `held` tells that the file is held off
// writers (platform::holdOffWriters): its bytes may be used where they lie,
// and the output is kept only if the hold still stands. `seen` is its state
// before any byte was read: without a hold, the output is kept only if the
// state is the same once the output is written.
struct OpenedInput {
    std::string path;
    platform::InputFile file;
    uint64_t size = 0;
    bool held = false;
    platform::FileState seen;
};

// Opens `path`, holds it off writers where the system grants that, and
// takes its state and size. A file another program has open for writing is
// not read: a ReadFailure (platform::OpenForWriting), as every failure here,
// names the path.
Error openInput(const std::string& path, OpenedInput& input);

// Reads `bytes` at `at` of the file into `into`; 0 or what failed.
Error readInputAt(const OpenedInput& input, uint8_t* into, size_t bytes, uint64_t at);

// Reads the object into `image`: the headers first, then all but the raw
// data of the sections, which stays in the file (image.rawDataInFile) for
// the writer to copy unread; `whole` reads everything. A wrong machine type
// is found from the first two bytes, before a large non-object file is
// read: `notCoff` is set then and the image is left alone.
//
// Unless `whole`, the whole pages of a large string table are not read
// either but mapped from the system's cache of the file, where they are
// already (no fresh memory is zeroed and filled for them, and the writer
// sends them from there), when the file can be held off writers first, so
// its bytes cannot change while the run uses them. Everything else read
// lands in memory that is brought in in one step, in huge pages. An object
// larger than COFF can address is a MalformedObject.
Error loadObject(OpenedInput& input, CoffImage& image, unsigned threads, bool whole, bool& notCoff);

// Reads a library whole into `bytes`. A large one held off writers is read
// where it lies: its whole pages are mapped from the system's cache of the
// file and only the last part page is read; fresh memory would be zeroed
// and then filled with a copy, which costs as much as trimming a few
// hundred members. The library stays open to the end of the run, for the
// check commitOutput makes. One larger than its index can address is a
// MalformedArchive.
Error loadLibrary(OpenedInput& input, ByteBuffer& bytes);

// Puts what `write` writes over `outputPath` (platform::replaceFile), and
// keeps it only when, once it is written, the input's hold still stands or,
// without one, its state is as it was before it was read, and its path
// still names it: then no byte of the input changed while the run used it
// (else a ReadFailure, platform::InputChanged). Over the input's own path
// the output is flushed to the disk first, being the only copy. The
// input is let go (and `release` run) before the output is put in place,
// since Windows replaces no file that is still open. An error `write`
// returns is handed on, with the input or the output named; a failed read
// names the input, a failed write the output.
Error commitOutput(OpenedInput& input, const std::string& outputPath,
                   const std::function<Error(platform::NativeFile)>& write,
                   const std::function<void()>& release = {});

} // namespace obsnip
