#include "support/fake_tools.h"

#include <fstream>

#include "exec/environment.h"
#include "support/file_setup.h"
#include "support/read_back.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

// The runner's view of the environment, which decides what it finds on PATH
// and what its programs inherit.
std::string environmentValue(std::string_view name) {
  const auto environment = childEnvironment();
  return std::string(environment->find(name).value_or(""));
}

}  // namespace

FakeTools::FakeTools(RealPrograms real)
    : bin_(root_.path() / "bin"),
      temporary_(root_.path() / "tmp"),
      scratch_(root_.path() / "scratch"),
      calls_(root_.path() / "calls") {
  for (const auto& directory : {bin_, temporary_, scratch_}) fs::create_directory(directory);
  std::ofstream{calls_};  // empty: no call yet

  savedPath_ = environmentValue("PATH");
  savedTemporary_ = environmentValue("TMPDIR");
  const std::string realPath = savedPath_.empty() ? "/usr/bin:/bin" : savedPath_;
  setEnvironmentVariable("PATH",
                         real == RealPrograms::hidden ? bin_.string() : bin_.string() + ":" + realPath);
  setEnvironmentVariable("TMPDIR", temporary_.string());
}

FakeTools::~FakeTools() {
  setEnvironmentVariable("PATH", savedPath_);
  setEnvironmentVariable("TMPDIR", savedTemporary_);
}

void FakeTools::addScript(std::string_view name, std::string_view script) {
  std::string body = "{ printf '%s' " + shellQuoted(name) +
                     R"(; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> )" +
                     shellQuoted(calls_.string()) + "\n";
  body += script;
  file(name, "#!/bin/sh\n" + body + "\n", 0700);
}

void FakeTools::addTool(std::string_view name, std::string_view output, int status) {
  addScript(name, "printf '%s' " + shellQuoted(output) + "\nexit " + std::to_string(status));
}

void FakeTools::addLink(std::string_view name, const fs::path& target) {
  fs::create_symlink(target, bin_ / name);
}

fs::path FakeTools::script(std::string_view name, std::string_view body) {
  return file(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

fs::path FakeTools::file(std::string_view name, std::string_view content, mode_t mode) {
  const auto path = bin_ / name;
  fs::create_directories(path.parent_path());
  writeFile(path, content, mode);
  return path;
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(calls_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FakeTools::leftovers() const { return entryNames(temporary_); }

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

std::string numberedLines(std::string_view line, int count) {
  return "i=1; while [ \"$i\" -le " + std::to_string(count) + " ]; do printf '%s\\n' \"" + std::string(line) +
         "\"; i=$((i + 1)); done";
}

std::string numberedLine(std::string_view line, int number) {
  const std::string digits = std::to_string(number);
  std::string printed;
  for (auto at = line.find("$i"); at != std::string_view::npos; at = line.find("$i")) {
    printed.append(line.substr(0, at)).append(digits);
    line.remove_prefix(at + 2);
  }
  return printed.append(line);
}

}  // namespace zanto::testing
