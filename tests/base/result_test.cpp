// Errors: a failed system call becomes one Error with the call, the system's
// words, the errno and its kind; a text alone is an Error of kind `other`.
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace zanto {
namespace {

TEST(SystemError, NamesTheCallAndPathAndKeepsTheErrnoAndItsKind) {
  struct Case {
    int errorNumber;
    ErrorKind kind;
  };
  for (const Case& c :
       {Case{ENOENT, ErrorKind::notFound}, Case{EACCES, ErrorKind::permission},
        Case{EPERM, ErrorKind::permission}, Case{ETIMEDOUT, ErrorKind::timeout},
        Case{ECONNREFUSED, ErrorKind::connectionRefused}, Case{EHOSTUNREACH, ErrorKind::unreachable},
        Case{EFBIG, ErrorKind::tooLarge}, Case{EINVAL, ErrorKind::invalidInput}, Case{EIO, ErrorKind::io},
        Case{ENOSPC, ErrorKind::io}}) {
    const Error onPath = systemError("open", "/etc/x", c.errorNumber);
    EXPECT_EQ(onPath.message, "open /etc/x: " + systemText(c.errorNumber));
    EXPECT_EQ(onPath.kind, c.kind) << onPath.message;
    EXPECT_EQ(onPath.errorNumber, c.errorNumber);

    const Error bare = systemError("pipe", c.errorNumber);
    EXPECT_EQ(bare.message, "pipe: " + systemText(c.errorNumber));
    EXPECT_EQ(bare.kind, c.kind);
    EXPECT_EQ(bare.errorNumber, c.errorNumber);
  }
}

TEST(Error, ATextAloneIsOfNoKindAndNoErrno) {
  const Status failed = Error{"qualcosa non va"};
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "qualcosa non va");
  EXPECT_EQ(failed.error().kind, ErrorKind::other);
  EXPECT_EQ(failed.error().errorNumber, 0);
}

}  // namespace
}  // namespace zanto
