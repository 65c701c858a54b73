#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/read_back.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

using testing::entryNames;
using testing::readText;

struct stat statOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

constexpr ReplaceMode program{0755, ExistingFile::keepModeAndOwner};
constexpr ReplaceMode secret{0600, ExistingFile::forceModeAndRoot};

class Files : public ::testing::Test {
 protected:
  testing::ScopedUmask mask_{022};
  testing::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST_F(Files, ANewFileGetsTheModeUnderTheMask) {
  const fs::path path = root_ / "new";
  ASSERT_TRUE(replaceFile(path, "content", program).ok());
  EXPECT_EQ(readText(path), "content");
  EXPECT_EQ(statOf(path).st_mode & 07777, 0755U);

  ::umask(027);
  ASSERT_TRUE(replaceFile(root_ / "masked", "", program).ok());
  EXPECT_EQ(statOf(root_ / "masked").st_mode & 07777, 0750U);
  EXPECT_EQ(readText(root_ / "masked"), "");

  // A forced mode holds whatever the mask.
  ::umask(0277);
  ASSERT_TRUE(replaceFile(root_ / "forced", "x", secret).ok());
  EXPECT_EQ(statOf(root_ / "forced").st_mode & 07777, 0600U);
}

TEST_F(Files, AReplacedFileKeepsItsModeAndOwner) {
  const fs::path path = root_ / "unit";
  std::ofstream(path) << "old content that is longer";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  }
  const ino_t before = statOf(path).st_ino;

  ASSERT_TRUE(replaceFile(path, "new", program).ok());
  EXPECT_EQ(readText(path), "new");
  const struct stat after = statOf(path);
  EXPECT_NE(after.st_ino, before);  // a new file renamed into place, never rewritten where it stands
  EXPECT_EQ(after.st_mode & 07777, 0640U);
  if (root) {
    EXPECT_EQ(after.st_uid, 1234U);
    EXPECT_EQ(after.st_gid, 4321U);
  }
  EXPECT_EQ(entryNames(root_), std::vector<std::string>{"unit"});
}

TEST_F(Files, AForcedFileBecomesPrivateAndRoot) {
  const fs::path path = root_ / "agent.json";
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  }
  ASSERT_TRUE(replaceFile(path, "new", secret).ok());
  const struct stat after = statOf(path);
  EXPECT_EQ(after.st_mode & 07777, 0600U);
  if (::geteuid() == 0) {
    EXPECT_EQ(after.st_uid, 0U);
    EXPECT_EQ(after.st_gid, 0U);
  }
}

TEST_F(Files, FailuresLeaveTheOldFileAndNoTemporary) {
  const fs::path path = root_ / "target";
  std::ofstream(path) << "old";

  // The write itself fails: a file-size limit below the content.
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status tooLarge = replaceFile(path, "longer than four bytes", program);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  std::signal(SIGXFSZ, previousHandler);
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().message, "write " + path.string() + ": File too large");
  EXPECT_EQ(tooLarge.error().kind, ErrorKind::tooLarge);
  EXPECT_EQ(tooLarge.error().errorNumber, EFBIG);
  EXPECT_EQ(readText(path), "old");
  EXPECT_EQ(entryNames(root_), std::vector<std::string>{"target"});

  // The rename fails: a directory in the file's place.
  fs::create_directories(root_ / "busy" / "inside");
  EXPECT_EQ(replaceFile(root_ / "busy", "x", secret).error().message,
            "rename " + (root_ / "busy").string() + ": Is a directory");
  EXPECT_EQ(entryNames(root_).size(), 2U);

  // The directory is missing.
  const fs::path nowhere = root_ / "missing" / "file";
  const Status missing = replaceFile(nowhere, "x", program);
  EXPECT_EQ(missing.error().message, "open " + nowhere.string() + ": No such file or directory");
  EXPECT_EQ(missing.error().kind, ErrorKind::notFound);
}

// readWholeFile on another thread, given a few seconds: a FIFO that holds the
// open is then given a writer, so a regression fails instead of hanging.
Result<std::string> readPromptly(const fs::path& path, std::size_t maxBytes) {
  auto reading = std::async(std::launch::async, [&] { return readWholeFile(path, maxBytes); });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << path << " was still being read after 5 seconds";
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return reading.get();
}

TEST_F(Files, ReadsOnlyRegularFilesUpToTheBound) {
  const fs::path data = root_ / "data";
  std::string content(200000, 'x');
  content += std::string("\0\xFF\n", 3);
  std::ofstream(data, std::ios::binary) << content;
  std::ofstream(root_ / "sixteen", std::ios::binary) << "0123456789abcdef";
  fs::create_symlink(data, root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero");

  struct Case {
    std::string name;
    fs::path path;
    std::size_t maxBytes;
    std::string content, error;  // the error's text after "OPERATION PATH: "
    ErrorKind kind = ErrorKind::other;
  };
  const std::vector<Case> cases = {
      {"binary content", data, content.size(), content, ""},
      {"exactly the bound", root_ / "sixteen", 16, "0123456789abcdef", ""},
      {"one byte over the bound", root_ / "sixteen", 15, "", "read: file più grande di 15 byte",
       ErrorKind::tooLarge},
      {"far over the bound", data, 1000, "", "read: file più grande di 1000 byte", ErrorKind::tooLarge},
      {"a link to a regular file", root_ / "link", content.size(), content, ""},
      {"a FIFO without a writer", root_ / "fifo", 1 << 20, "", "read: non è un file regolare",
       ErrorKind::invalidInput},
      {"a link to /dev/zero", root_ / "zero", 1 << 20, "", "read: non è un file regolare",
       ErrorKind::invalidInput},
      {"a directory", root_, 1 << 20, "", "read: Is a directory", ErrorKind::io},
      {"missing", root_ / "none", 1 << 20, "", "open: No such file or directory", ErrorKind::notFound},
      // /proc sizes its files 0: the bound holds on what is read.
      {"a /proc file over the bound", "/proc/self/status", 16, "", "read: file più grande di 16 byte",
       ErrorKind::tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = readPromptly(c.path, c.maxBytes);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok() && read.value() == c.content)
          << (read.ok() ? "other content" : read.error().message);
    } else {
      const std::string operation = c.error.substr(0, c.error.find(':'));
      const std::string expected = operation + " " + c.path.string() + c.error.substr(operation.size());
      EXPECT_EQ(read.ok() ? "read " + std::to_string(read.value().size()) + " bytes" : read.error().message,
                expected);
      if (!read.ok()) {
        EXPECT_EQ(read.error().kind, c.kind);
      }
    }
  }
  const auto status = readPromptly("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(status.value().starts_with("Name:")) << status.value();
}

TEST_F(Files, MakesOnlyTheMissingDirectories) {
  ASSERT_EQ(::mkdir((root_ / "a").c_str(), 0751), 0);
  ::umask(0);
  ASSERT_TRUE(makeDirectories(root_ / "a" / "b" / "c", 0700).ok());
  EXPECT_EQ(statOf(root_ / "a").st_mode & 07777, 0751U);
  EXPECT_EQ(statOf(root_ / "a" / "b").st_mode & 07777, 0700U);
  EXPECT_EQ(statOf(root_ / "a" / "b" / "c").st_mode & 07777, 0700U);
  EXPECT_TRUE(makeDirectories(root_ / "a" / "b" / "c", 0700).ok());

  std::ofstream(root_ / "file") << "";
  EXPECT_EQ(makeDirectories(root_ / "file" / "d", 0700).error().message,
            "mkdir " + (root_ / "file").string() + ": Not a directory");
}

}  // namespace
}  // namespace zanto
