#include "support/dev_server.h"

#include <sstream>
#include <thread>

#include "server/http_client.h"
#include "support/read_back.h"

namespace zanto::testing {

std::string devserverBinary() { return ZANTO_DEVSERVER_BINARY; }

DevServer::DevServer(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {devserverBinary(), "serve", "--token", "t", "--exit-after", "300"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto out = dir_.path() / "stdout";
  const auto err = dir_.path() / "stderr";
  program_.emplace(argv, out, err);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string text = readText(out);
    if (const auto end = text.find('\n'); end != std::string::npos) {
      parseFirstLine(text.substr(0, end));
      return;
    }
    if (program_->ended() || std::chrono::steady_clock::now() >= deadline) {
      error_ = "the server did not start: " + readText(err);
      program_->stop(std::chrono::milliseconds(0));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void DevServer::parseFirstLine(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  if (word != "listening") error_ = "unexpected first line: " + line;
  while (words >> word) {
    if (word.starts_with("agent=")) agentUrl_ = word.substr(6);
    if (word.starts_with("admin=")) adminUrl_ = word.substr(6);
  }
  if (agentUrl_.empty() || adminUrl_.empty()) error_ = "unexpected first line: " + line;
}

int DevServer::stop(std::chrono::milliseconds limit) { return program_->stop(limit); }

int DevServer::awaitEnd(std::chrono::milliseconds limit) { return program_->awaitEnd(limit); }

std::string DevServer::output() const { return readText(dir_.path() / "stdout"); }

ProgramRun DevServer::client(const std::string& command, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds deadline) const {
  std::vector<std::string> argv = {devserverBinary(), command, "--admin", adminUrl_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, {.environment = std::nullopt, .deadline = deadline});
}

Result<std::string> DevServer::adminPost(std::string_view path, std::string_view body) const {
  // Direct, whatever proxies the test's environment names.
  static const HttpClient client(HttpClientOptions{.network = {}});
  Result<HttpReply> reply = client.post(adminUrl_ + std::string(path), nullptr, body);
  if (!reply) return reply.error();
  if (reply.value().status != 200)
    return Error{"admin " + std::string(path) + ": " + reply.value().statusText + " " + reply.value().body};
  return std::move(reply).value().body;
}

}  // namespace zanto::testing
