#include "support/systemd_instance.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "support/read_back.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path script = fs::path(ZANTO_SOURCE_DIR) / "tests/support/systemd-instance";

// How long a power-off may take before the instance is killed.
constexpr auto powerOffLimit = 5s;

std::vector<std::string> cleanEnvironment() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
}

std::string trimmed(const std::string& text) { return std::string(trimSpace(text)); }

// The first child of `parent`: unshare's only one is the instance's PID 1.
pid_t firstChild(pid_t parent) {
  const auto id = std::to_string(parent);
  const std::string children = readText("/proc/" + id + "/task/" + id + "/children");
  try {
    return children.empty() ? -1 : static_cast<pid_t>(std::stoi(children));
  } catch (const std::exception&) {
    return -1;
  }
}

// The end of a log, enough to show what went wrong without burying it.
std::string tail(const std::string& text, std::size_t size = 6000) {
  return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

}  // namespace

std::optional<std::string> SystemdInstance::unavailableReason() {
  const auto run =
      runProgram({script.string(), "check"}, {.environment = cleanEnvironment(), .deadline = 30s});
  if (run.status == 0) return std::nullopt;
  const std::string why = trimmed(run.out.empty() ? run.err : run.out);
  return why.empty() ? "systemd-instance check failed with status " + std::to_string(run.status) : why;
}

std::vector<fs::path> SystemdInstance::projectDirectories() { return {ZANTO_SOURCE_DIR, ZANTO_BINARY_DIR}; }

SystemdInstance::SystemdInstance(std::vector<fs::path> readOnly, std::chrono::milliseconds limit) {
  static std::atomic<unsigned> serial{0};
  name_ = "zanto-systemd-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  error_ = boot(readOnly, limit);
}

std::string SystemdInstance::boot(const std::vector<fs::path>& readOnly, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Sorted, a directory is bound before those below it, which would otherwise be hidden.
  std::vector<fs::path> binds;
  for (const auto& dir : readOnly) binds.push_back(fs::absolute(dir).lexically_normal());
  std::sort(binds.begin(), binds.end());
  binds.erase(std::unique(binds.begin(), binds.end()), binds.end());

  // The parent-death signal makes unshare, and with it the whole instance, end with this thread.
  std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "--"};
  argv.insert(argv.end(), {script.string(), "boot", directory().string(), name_});
  for (const auto& dir : binds) argv.push_back(dir.string());
  try {
    unshare_.emplace(argv, directory() / "boot.log");
  } catch (const std::exception& e) {
    return failure(e.what());
  }

  // unshare's child is the set-up until it becomes systemd, in the new root by then: only from
  // that moment on does /proc/PID/root lead into the instance.
  for (;;) {
    if (pid_ < 0) {
      const pid_t child = firstChild(unshare_->pid());
      if (child > 0 && trimmed(readText("/proc/" + std::to_string(child) + "/comm")) == "systemd")
        pid_ = child;
    }
    std::error_code gone;
    if (pid_ > 0 && fs::exists(hostPath("/run/systemd/private"), gone)) break;
    if (unshare_->ended()) return failure("the instance ended while it was starting");
    if (Clock::now() >= deadline) return failure("systemd did not start within the time limit");
    std::this_thread::sleep_for(10ms);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  RunOptions wait;
  wait.deadline = std::max(left, 1000ms);
  const auto run = exec({"systemctl", "is-system-running", "--wait"}, wait);
  const std::string state = trimmed(run.out);
  if (state != "running" && state != "degraded") {
    return failure("systemd ended its start-up as \"" + state + "\"" + (run.timedOut ? " (time limit)" : "") +
                   (run.err.empty() ? "" : ": " + trimmed(run.err)));
  }
  for (const fs::path root : {"/sys/fs/cgroup", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
    if (fs::is_directory(root / name_)) cgroups_.push_back(root / name_);
  }
  return {};
}

std::string SystemdInstance::failure(const std::string& what) const {
  std::string text = "systemd instance " + name_ + ": " + what;
  const std::string log = readText(directory() / "boot.log");
  if (!log.empty()) text += "\n--- its set-up's output:\n" + tail(log);
  const std::string console = readText(directory() / "console.log");
  if (!console.empty()) text += "\n--- the end of its console:\n" + tail(console);
  return text;
}

SystemdInstance::~SystemdInstance() {
  if (!unshare_) return;
  powerOff();
  const auto run = runProgram({script.string(), "remove", name_}, {.environment = cleanEnvironment()});
  if (run.status != 0) std::cerr << run.err;
}

void SystemdInstance::powerOff() {
  if (unshare_->ended()) return;
  if (pid_ > 0) {
    // SIGRTMIN+4 is systemd's power-off request; in a container it then ends by itself.
    ::kill(pid_, SIGRTMIN + 4);
    const auto deadline = Clock::now() + powerOffLimit;
    while (!unshare_->ended() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (unshare_->ended()) return;
    // unshare reaps systemd before it ends: while unshare runs, systemd's PID is still its child's.
    if (firstChild(unshare_->pid()) == pid_) ::kill(pid_, SIGKILL);
  } else {
    ::kill(unshare_->pid(), SIGKILL);  // its child, the instance's PID 1, dies with it
  }
  unshare_->awaitEnd(powerOffLimit);
}

ProgramRun SystemdInstance::exec(const std::vector<std::string>& argv, const RunOptions& options) const {
  if (pid_ <= 0) {
    ProgramRun run;
    run.status = 127;
    run.err = "the systemd instance is not running: " + error_;
    return run;
  }
  std::vector<std::string> command = {script.string(), "exec", std::to_string(pid_)};
  command.insert(command.end(), argv.begin(), argv.end());
  RunOptions inside = options;
  if (!inside.environment) inside.environment = cleanEnvironment();
  return runProgram(command, inside);
}

fs::path SystemdInstance::hostPath(const fs::path& inside) const {
  const fs::path root = "/proc/" + std::to_string(pid_) + "/root";
  // Resolved the way the instance's kernel view would: an absolute link starts again at its root.
  fs::path resolved = "/";
  std::vector<fs::path> pending(inside.begin(), inside.end());
  std::reverse(pending.begin(), pending.end());
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = pending.back();
    pending.pop_back();
    if (part.empty() || part == "." || part == "/") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path next = resolved / part;
    std::error_code notALink;
    const fs::path target = links < 40 ? fs::read_symlink(root / next.relative_path(), notALink) : fs::path();
    if (notALink || target.empty()) {
      resolved = next;
      continue;
    }
    ++links;
    if (target.is_absolute()) resolved = "/";
    for (auto it = target.end(); it != target.begin();) pending.push_back(*--it);
  }
  return root / resolved.relative_path();
}

}  // namespace zanto::testing
