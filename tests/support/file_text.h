// The whole content of a file as one text, for a test to compare.
#pragma once

#include <filesystem>
#include <string>

namespace zanto::testing {

// The whole content of the file at `path`, or the empty text when it cannot be read.
std::string readText(const std::filesystem::path& path);

}  // namespace zanto::testing
