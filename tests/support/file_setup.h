// Files a test sets up, each step checked: a failure throws
// std::runtime_error naming the path, so that no test runs on half a fixture.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace zanto::testing {

// Sets the permission bits of `path` to `mode`, exactly (no umask).
void setMode(const std::filesystem::path& path, mode_t mode);

// Writes `content` as the whole of the file at `path` (made or truncated; the
// parent must exist) and sets its mode to `mode`, exactly.
void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

}  // namespace zanto::testing
