// Writing a whole text to a descriptor, through short writes and signals.
#pragma once

#include <string_view>

namespace zanto {

// Writes all of `bytes` to `fd`. Returns 0, or the errno of the write that
// failed (EIO for a write that wrote nothing).
int writeAll(int fd, std::string_view bytes);

}  // namespace zanto
