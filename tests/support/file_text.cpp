#include "support/file_text.h"

#include <fstream>
#include <iterator>

namespace zanto::testing {

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace zanto::testing
