#include "support/dev_server.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace zanto::testing {
namespace {

const std::string binary = ZANTO_DEVSERVER_BINARY;

}  // namespace

DevServer::DevServer(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {binary, "serve", "--token", "t", "--exit-after", "300"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto log = dir_.path() / "log";
  program_.emplace(argv, log);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string text = test::fileText(log);
    if (const auto end = text.find('\n'); end != std::string::npos) {
      std::istringstream words(text.substr(0, end));
      std::string word;
      while (words >> word) {
        if (word.starts_with("agent=")) agentUrl_ = word.substr(6);
        if (word.starts_with("admin=")) adminUrl_ = word.substr(6);
      }
      if (agentUrl_.empty() || adminUrl_.empty()) error_ = "unexpected first line: " + text;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the stand-in server did not start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ProgramRun DevServer::client(const std::string& command, const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {binary, command, "--admin", adminUrl_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv);
}

}  // namespace zanto::testing
