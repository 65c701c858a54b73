// Writing a whole text to a descriptor, through short writes and signals.
#pragma once

#include <string_view>

#include "base/result.h"

namespace zanto {

// Writes all of `bytes` to `fd`, the descriptor of the file at `path` (for
// the error only: "write PATH: text", or "write: text" without a path). A
// write that wrote nothing fails as EIO.
Status writeAll(int fd, std::string_view bytes, std::string_view path = {});

}  // namespace zanto
