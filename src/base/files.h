// Whole files: reading one in a single call, and replacing one so that a
// reader sees either the old content or the new, never a part (the new
// content is written beside its place, flushed to disk and renamed over it).
// Every error is the system's, as "OPERATION PATH: text" for the path given.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zanto {

enum class ExistingFile {
  keepModeAndOwner,  // a replaced file keeps its permission bits and owner
  forceModeAndRoot,  // every save leaves `mode` and, when run as root, owner root
};

struct ReplaceMode {
  mode_t mode;  // permission bits of a new file, before the file-creation mask
  ExistingFile existing;
};

// Replaces the file at `path` (created when missing) with `content`. On any
// failure the file is left as it was and no temporary file remains.
Status replaceFile(const std::filesystem::path& path, std::string_view content, ReplaceMode mode);

// The whole content of the file at `path`.
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Creates `path` and its missing parents with permission bits `mode` (before
// the file-creation mask). Directories that exist are left as they are.
Status makeDirectories(const std::filesystem::path& path, mode_t mode);

}  // namespace zanto
