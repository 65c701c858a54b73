#include "support/read_back.h"

#include <fstream>
#include <iterator>

namespace zanto::testing {

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  try {
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    // libstdc++ throws when read(2) fails after the open succeeded, as it
    // does for a /proc file of a process that ended in between (ESRCH).
    return {};
  }
}

std::vector<std::string> entryNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace zanto::testing
