// The existence test of the input on Windows, apart from its system calls,
// so that each of its ways can be tested.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace obsnip::platform {

// `attributes`: what GetFileAttributesW gave, or nothing, with the error it
// failed with. `search`: the attributes of the entry a directory search for
// the path finds, or nothing when it finds none. Attributes decide when they
// were read; a failure that says the entry, or a folder on its path, is not
// there or that the name is no valid path means false; any other failure (a
// file held locked, access denied) leaves it to the search. A directory is
// never an input.
bool existsByAttributes(std::optional<uint32_t> attributes, uint32_t error,
                        const std::function<std::optional<uint32_t>()>& search);

} // namespace obsnip::platform
