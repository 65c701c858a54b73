// Whole files: reading one in a single call, and replacing one so that a
// reader sees either the old content or the new, never a part (the new
// content is written beside its place, flushed to disk and renamed over it).
// Every error is the system's, as "OPERATION PATH: text" for the path given,
// with its errno and kind (a missing file is ErrorKind::notFound).
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// The whole content of the regular file at `path` (links followed), at most
// `maxBytes` long. Nothing else is read, and nothing can block or exhaust
// memory: a FIFO, a device such as /dev/zero or a socket gives
// "read PATH: non è un file regolare" (ErrorKind::invalidInput), a directory
// the system's EISDIR text, a longer file "read PATH: file più grande di N
// byte" (ErrorKind::tooLarge).
Result<std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes);

// "OPERATION PATH: file più grande di N byte": readWholeFile's refusal of a
// long file, for a writer that refuses to write what a reader would refuse.
Error fileTooLarge(std::string_view operation, const std::filesystem::path& path, std::size_t maxBytes);

// Creates `path` and its missing parents with permission bits `mode` (before
// the file-creation mask). Directories that exist are left as they are.
Status makeDirectories(const std::filesystem::path& path, mode_t mode);

}  // namespace zanto
