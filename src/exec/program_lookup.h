// Finding the file that runs for a program name. A name without "/" is
// searched in the directories of PATH, in order, and the first executable
// regular file of that name wins; directories and files without execute
// permission are passed over. A name with "/" is the path itself.
//
// Only absolute PATH entries are searched. An empty entry (which a POSIX
// shell reads as the working directory) and a relative one are skipped: the
// agent runs as root, and what its working directory holds must never decide
// which program it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zanto {

// The file for `program` under the PATH of the environment that started
// programs receive. A name not found gives the error text
// `exec: "NAME": executable file not found in $PATH`; a path that is not an
// executable file gives `exec: "PATH": ` and the system's description.
Result<std::string> lookPath(std::string_view program);

// Whether lookPath finds `program`. Runs nothing.
bool onPath(std::string_view program);

// lookPath against the given PATH value; no value searches nothing.
Result<std::string> findExecutable(std::string_view program, std::optional<std::string_view> searchPath);

// The error text for a program that cannot be started, as lookPath words it.
Error startError(std::string_view program, int errorNumber);

}  // namespace zanto
