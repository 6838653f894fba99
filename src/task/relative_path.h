#pragma once
// The rule for relative paths that host documents give under a base folder (a file's "path" under the
// decompress path, a folder's "path" or an update target's "name" under the root path): the path must
// stay inside its base. Stateless; any thread.

#include <string>

namespace QZDL {

// false when the path (either separator) is absolute or climbs out of its base with "..";
// raises std::system_error for text that is not valid UTF-8.
bool StaysInsideBase(const std::string& relative_utf8);

}  // namespace QZDL
