// Reading back what a program left on disk, for a test to compare: a file's
// whole text and the names in a directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zanto::testing {

// The whole content of the file at `path`, or the empty text when it cannot be read.
std::string readText(const std::filesystem::path& path);

// The names of the entries in `directory`, in the order the directory lists them.
std::vector<std::string> entryNames(const std::filesystem::path& directory);

}  // namespace zanto::testing
