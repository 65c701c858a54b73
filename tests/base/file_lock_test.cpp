#include "base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

// What another process found when it tried the lock at `path`.
struct Attempt {
  bool failed = true;
  bool held = false;
  pid_t holder = 0;
};

// Record locks of one process never conflict with each other: only another
// process shows whether the lock is held. The child tries, tells through a
// pipe, and lets go as it exits.
Attempt attemptElsewhere(const fs::path& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const Result<FileLock> lock = FileLock::take(path, 0600);
    const Attempt found{!lock, lock && lock.value().held(), lock ? lock.value().holder() : 0};
    const bool told = ::write(fds[1], &found, sizeof found) == sizeof found;
    ::_exit(told ? 0 : 1);
  }
  ::close(fds[1]);
  Attempt found;
  if (child < 0 || ::read(fds[0], &found, sizeof found) != sizeof found) found = {};
  ::close(fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return found;
}

TEST(FileLock, MakesAFileOnlyItsOwnerCanReadAndHoldsItsLock) {
  const testing::TempDir dir;
  const testing::ScopedUmask mask(022);
  const fs::path path = dir.path() / "agent.lock";
  const Result<FileLock> lock = FileLock::take(path, 0600);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(lock.value().held());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(FileLock, AnotherProcessIsRefusedAndToldWhoHoldsIt) {
  const testing::TempDir dir;
  const fs::path path = dir.path() / "agent.lock";
  const Result<FileLock> lock = FileLock::take(path, 0600);
  ASSERT_TRUE(lock && lock.value().held());
  const Attempt other = attemptElsewhere(path);
  EXPECT_FALSE(other.failed);
  EXPECT_FALSE(other.held);
  EXPECT_EQ(other.holder, ::getpid());
}

// A record lock is the process's, not its descriptor's: a child that closes
// every descriptor it was given, the locked file's among them, drops nothing
// of its parent's lock.
TEST(FileLock, StaysHeldWhenAChildClosesItsDescriptors) {
  const testing::TempDir dir;
  const fs::path path = dir.path() / "agent.lock";
  const Result<FileLock> lock = FileLock::take(path, 0600);
  ASSERT_TRUE(lock && lock.value().held());
  // A descriptor of the file without O_CLOEXEC too, as a careless open elsewhere would leave one.
  const pid_t child = ::fork();
  if (child == 0) {
    const int again = ::open(path.c_str(), O_RDONLY);
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) ::close(fd);
    ::_exit(again >= 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Attempt other = attemptElsewhere(path);
  EXPECT_FALSE(other.held) << "the child's close let go of the parent's lock";
  EXPECT_EQ(other.holder, ::getpid());
}

TEST(FileLock, GoesWithItsHolderHoweverItEnds) {
  const testing::TempDir dir;
  const fs::path path = dir.path() / "agent.lock";
  {
    const Result<FileLock> lock = FileLock::take(path, 0600);
    ASSERT_TRUE(lock && lock.value().held());
  }
  EXPECT_TRUE(attemptElsewhere(path).held) << "still held once its object had gone";

  // A holder killed with SIGKILL, which runs none of its own code on the way out.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const Result<FileLock> lock = FileLock::take(path, 0600);
    const char held = lock && lock.value().held() ? 'y' : 'n';
    (void)::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');
  const Result<FileLock> refused = FileLock::take(path, 0600);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused.value().held());
  EXPECT_EQ(refused.value().holder(), holder);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  const Result<FileLock> taken = FileLock::take(path, 0600);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(taken.value().held());
}

TEST(FileLock, RefusesALinkAndAMissingDirectory) {
  const testing::TempDir dir;
  const fs::path link = dir.path() / "link.lock";
  const fs::path target = dir.path() / "elsewhere";
  fs::create_symlink(target, link);
  struct Case {
    const char* name;
    fs::path path;
    int errorNumber;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"a link, whose target is never made", link, ELOOP, errnoKind(ELOOP)},
      {"a missing directory", dir.path() / "missing" / "agent.lock", ENOENT, ErrorKind::notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<FileLock> lock = FileLock::take(c.path, 0600);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().errorNumber, c.errorNumber);
    EXPECT_EQ(lock.error().kind, c.kind);
    EXPECT_EQ(lock.error().message, "open " + c.path.string() + ": " + systemText(c.errorNumber));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

}  // namespace
}  // namespace zanto
