// The matching rule of the wildcard expansion on Windows, apart from its
// directory search, so that it can be tested.
#pragma once

#include <cstddef>
#include <string_view>

namespace obsnip::platform {

// Where the last component of `path` begins: after its last "\" or "/", or
// after a drive ("C:*.obj"); 0 when it has neither.
size_t lastComponentStart(std::wstring_view path);

// Whether a file name matches a pattern of the last component: `*` matches
// any run of characters, `?` exactly one, other characters themselves in
// either case (as the file system compares names); a pattern that ends in
// ".*" also matches a name without a dot as what precedes it ("*.*" every
// name, "unit.*" also "unit").
bool wildcardMatches(std::wstring_view pattern, std::wstring_view name);

} // namespace obsnip::platform
