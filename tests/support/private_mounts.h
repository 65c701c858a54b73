// For a test that mounts file systems: its body runs again in a child, the
// same test program filtered to that one test, under unshare(1) in a mount
// namespace of its own with private propagation, so nothing it mounts ever
// reaches the machine and everything goes when the child ends. Needs root.
//
//   TEST(Suite, Name) {
//     if (!testing::inPrivateMountNamespace()) {
//       if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
//       EXPECT_EQ(testing::runAgainInPrivateMountNamespace(), 0);
//       return;
//     }
//     ... mount, then check ...
//   }
#pragma once

namespace zanto::testing {

// True in the second run, the one in the private namespace.
bool inPrivateMountNamespace();

// Runs the current test again in a private mount namespace and waits for it:
// its exit status (0 when it passed), or -1 when it could not be started.
int runAgainInPrivateMountNamespace();

}  // namespace zanto::testing
