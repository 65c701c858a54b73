// A temporary directory of small shell scripts that stand in for real
// programs, put first on the PATH that started programs receive, and taken
// away again (PATH restored, files removed) when the fixture goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "exec/environment.h"

namespace zanto {

class FakeTools {
 public:
  FakeTools() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zanto-exec-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    dir_ = pattern;
    const auto path = childEnvironment()->find("PATH");
    originalPath_ = path.value_or("/usr/bin:/bin");
    setEnvironmentVariable("PATH", dir_.string() + ":" + originalPath_);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  ~FakeTools() {
    setEnvironmentVariable("PATH", originalPath_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& dir() const { return dir_; }

  // A program `name` whose body runs under /bin/sh.
  std::filesystem::path script(std::string_view name, std::string_view body) {
    return file(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }

  // A file `name` (a relative path under the directory) with `content` and `mode`.
  std::filesystem::path file(std::string_view name, std::string_view content, mode_t mode = 0644) {
    const auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::filesystem::path dir_;
  std::string originalPath_;
};

}  // namespace zanto
