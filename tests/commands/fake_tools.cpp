#include "commands/fake_tools.h"

#include <sys/stat.h>

#include <cstdlib>  // mkdtemp
#include <fstream>
#include <sstream>

#include "exec/environment.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

// The runner's view of the environment, which decides what it finds on PATH
// and what its programs inherit; the process's own is never changed.
std::string environmentValue(std::string_view name) {
  const auto environment = childEnvironment();
  return std::string(environment->find(name).value_or(""));
}

}  // namespace

void FakeTools::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "zanto-commands-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  bin_ = root_ / "bin";
  temporary_ = root_ / "tmp";
  scratch_ = root_ / "scratch";
  for (const auto& directory : {bin_, temporary_, scratch_}) fs::create_directory(directory);
  std::ofstream calls(root_ / "calls");  // empty: no call yet

  savedPath_ = environmentValue("PATH");
  savedTemporary_ = environmentValue("TMPDIR");
  setEnvironmentVariable("PATH", bin_.string());
  setEnvironmentVariable("TMPDIR", temporary_.string());
}

void FakeTools::TearDown() {
  setEnvironmentVariable("PATH", savedPath_);
  setEnvironmentVariable("TMPDIR", savedTemporary_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void FakeTools::addScript(std::string_view name, std::string_view script) {
  const fs::path path = bin_ / name;
  {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\n"
        << "{ printf '%s' " << shellQuoted(name) << R"(; for a in "$@"; do printf ' [%s]' "$a"; done; )"
        << R"(printf '\n'; } >> )" << shellQuoted((root_ / "calls").string()) << "\n"
        << script << "\n";
  }
  fs::permissions(path, fs::perms::owner_all);
}

void FakeTools::addTool(std::string_view name, std::string_view output, int status) {
  addScript(name, "printf '%s' " + shellQuoted(output) + "\nexit " + std::to_string(status));
}

void FakeTools::addLink(std::string_view name, const fs::path& target) {
  fs::create_symlink(target, bin_ / name);
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(root_ / "calls");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FakeTools::leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temporary_)) names.push_back(entry.path().filename());
  return names;
}

std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += R"('\'')";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace zanto::testing
