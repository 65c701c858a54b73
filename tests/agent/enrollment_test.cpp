#include "agent/enrollment.h"

#include <gtest/gtest.h>

#include <string>

namespace zanto {
namespace {

TEST(IsLocal, IsAPlainSearchForTheTwoLocalNames) {
  struct Case {
    std::string url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"http://localhost/", true},
      {"https://localhost:8443/rmm", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:9000", true},
      // What follows the match is not looked at.
      {"http://127.0.0.10:9000", true},
      {"http://127.0.0.123", true},
      {"http://localhost.example.com", true},
      {"http://localhostile.example", true},
      // Nor what comes before it: the search runs over the whole text.
      {"http://rmm.example.com/?next=http://localhost", true},
      {"ftp://localhost", true},
      {"://127.0.0.1", true},
      // The rest of the loopback network, other spellings of it and letter case all miss.
      {"http://127.0.0.2", false},
      {"http://127.1", false},
      {"http://[::1]:8080", false},
      {"http://LOCALHOST", false},
      {"http://Localhost:80", false},
      {"http://0.0.0.0", false},
      {"http://user@localhost", false},
      {"http:/localhost", false},
      {"localhost", false},
      {"127.0.0.1", false},
      {"http://rmm.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocal(c.url), c.local) << c.url;
  }
}

}  // namespace
}  // namespace zanto
