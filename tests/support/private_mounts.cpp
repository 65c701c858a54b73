#include "support/private_mounts.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace zanto::testing {
namespace {

// The second run knows itself by this variable, whose value is the first
// run's mount namespace: a run that only inherited the variable, still in
// that namespace, is not taken for a private one.
constexpr const char* parentVariable = "ZANTO_TEST_PARENT_MOUNT_NAMESPACE";

std::string mountNamespace() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/ns/mnt", error).string();
}

}  // namespace

bool inPrivateMountNamespace() {
  const char* parent = std::getenv(parentVariable);
  const std::string own = mountNamespace();
  return parent != nullptr && !own.empty() && own != parent;
}

int runAgainInPrivateMountNamespace() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return -1;
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return -1;
  std::vector<std::string> arguments = {
      "unshare", "--mount", "--propagation",
      "private", self,      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string marker = std::string(parentVariable) + "=" + mountNamespace();
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zanto::testing
