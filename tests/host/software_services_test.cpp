#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/text.h"
#include "host/fake_host.h"
#include "host/services.h"
#include "host/software.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"

namespace zanto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseSoftware, CutsEachLineAtItsFirstTab) {
  const auto list = parseSoftware(
      "adduser\t3.134\n"
      "libc6\t2.36-9+deb12u4\n"
      "epoch\t1:2.0-1\n"
      "half\t\n"              // ends after the tab: empty version
      "\tnameless\n"          // empty name
      "two\ttabs\there\n"     // further tabs stay in the version
      "  spaced \t 1.0 \r\n"  // nothing is trimmed
      "no tab here\n"
      "\n");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(SoftwareEntry{"adduser", "3.134"}, SoftwareEntry{"libc6", "2.36-9+deb12u4"},
                                 SoftwareEntry{"epoch", "1:2.0-1"}, SoftwareEntry{"half", ""},
                                 SoftwareEntry{"", "nameless"}, SoftwareEntry{"two", "tabs\there"},
                                 SoftwareEntry{"  spaced ", " 1.0 \r"}));
  EXPECT_EQ(json::encode(SoftwareEntry{"a", "1"}).value(), R"({"name":"a","version":"1"})");
}

TEST(ParseSoftware, RunnerNoticesYieldNothing) {
  // The truncation marker, a cut first line, and the time-limit notice.
  const auto list = parseSoftware(
      "\xE2\x80\xA6(output troncato)\xE2\x80\xA6\n"
      "bc-common\t1.0\n"
      "zlib1g\t1:1.2.13\n"
      "Timeout: comando interrotto");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(SoftwareEntry{"bc-common", "1.0"}, SoftwareEntry{"zlib1g", "1:1.2.13"}));
  EXPECT_FALSE(parseSoftware("dpkg-query: error: no packages found\n"));
  EXPECT_FALSE(parseSoftware(""));
}

TEST(ParseServices, BuildsEntriesFromTheColumns) {
  const auto list = parseServices(
      "example.service loaded active running Example  Service\n"
      "example.service.service loaded active running Doubled\n"
      "oneshot.service loaded active exited One   shot\tjob\n"
      "broken.service not-found inactive dead\n"
      "crash.service loaded failed failed Crashed\n"
      "plain loaded active running No suffix\n"
      "   \n"
      "too few fields\n"
      "Timeout: comando interrotto\n"
      "\xE2\x80\xA6(output troncato)\xE2\x80\xA6\n");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(ServiceEntry{"example", "Example Service", "In esecuzione", "loaded"},
                                 ServiceEntry{"example.service", "Doubled", "In esecuzione", "loaded"},
                                 ServiceEntry{"oneshot", "One shot job", "Fermo", "loaded"},
                                 ServiceEntry{"broken", "", "Fermo", "not-found"},
                                 ServiceEntry{"crash", "Crashed", "Fermo", "loaded"},
                                 ServiceEntry{"plain", "No suffix", "In esecuzione", "loaded"}));
  EXPECT_EQ(json::encode((*list)[0]).value(),
            R"({"display":"Example Service","name":"example","start":"loaded","status":"In esecuzione"})");
  EXPECT_FALSE(parseServices("Failed to connect\n"));
  // An error text of four words or more reads like a unit line.
  EXPECT_THAT(parseServices("Failed to connect to bus: No such file or directory").value(),
              ElementsAre(ServiceEntry{"Failed", "bus: No such file or directory", "Fermo", "to"}));
}

// However long the listing, a list keeps its first entries up to its bound,
// and says once how many more there were.
TEST(ParseLists, KeepTheFirstEntriesUpToTheirBound) {
  std::string packages;
  std::string units;
  for (int i = 1; i <= 7; ++i) {
    packages += "p" + std::to_string(i) + "\t" + std::to_string(i) + "\nno tab\n";
    units += "u" + std::to_string(i) + ".service loaded active running U\nfew fields\n";
  }
  testing::LogCapture log;
  EXPECT_THAT(parseSoftware(packages, {"rpm", 2}).value(),
              ElementsAre(SoftwareEntry{"p1", "1"}, SoftwareEntry{"p2", "2"}));
  EXPECT_THAT(parseServices(units, {"systemctl", 1}).value(),
              ElementsAre(ServiceEntry{"u1", "U", "In esecuzione", "loaded"}));
  EXPECT_EQ(parseSoftware(packages, {"rpm", 7}).value().size(), 7U);  // the bound exactly: none dropped
  const std::string text = log.finish();
  const auto logged = splitLines(text);
  ASSERT_EQ(logged.size(), 3U);  // two lines, and the empty one after the last line feed
  EXPECT_THAT(logged[0], ::testing::EndsWith(" elenco di rpm limitato a 2 voci: scartate 5"));
  EXPECT_THAT(logged[1], ::testing::EndsWith(" elenco di systemctl limitato a 1 voci: scartate 6"));
}

// The collectors run the stand-ins alone on PATH: what a test adds is all there is.
class Software : public testing::FakeToolsTest {};
class Services : public testing::FakeToolsTest {};

TEST_F(Software, PrefersDpkgQueryWhenBothToolsArePresent) {
  addTool("dpkg-query", "bash\t5.2.15-2+b2");
  addTool("rpm", "bash\t5.2.15-1.fc38");
  const auto list = software();
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(SoftwareEntry{"bash", "5.2.15-2+b2"}));
  EXPECT_EQ(calls(), testing::callLines({testing::dpkgCall}));
}

TEST_F(Software, NeverFallsBackOnceDpkgQueryIsPresent) {
  addTool("rpm", "bash\t5.2.15-1.fc38");
  // dpkg-query's complaint, whether it exits 0 or with its own status, lists nothing.
  for (const int status : {0, 1}) {
    SCOPED_TRACE(status);
    testing::FakeTools dpkg;  // first on PATH, before the one with rpm
    dpkg.addTool("dpkg-query", "dpkg-query: no packages found matching", status);
    EXPECT_FALSE(software());
    EXPECT_EQ(dpkg.calls(), testing::callLines({testing::dpkgCall}));
  }
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(Software, UsesRpmWithoutDpkgQueryAndNothingWithoutEither) {
  EXPECT_FALSE(software());
  EXPECT_THAT(calls(), IsEmpty());

  addTool("rpm", "bash\t5.2.15-1.fc38\nkernel\t6.5.6-300.fc39");
  const auto list = software();
  ASSERT_TRUE(list);
  EXPECT_THAT(*list,
              ElementsAre(SoftwareEntry{"bash", "5.2.15-1.fc38"}, SoftwareEntry{"kernel", "6.5.6-300.fc39"}));
  EXPECT_EQ(calls(), testing::callLines({testing::rpmCall}));
}

TEST_F(Services, ListsThroughSystemctlWhenItIsPresent) {
  EXPECT_FALSE(services());
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(json::encode(services()).value(), "null");

  addTool("systemctl", "");
  EXPECT_FALSE(services());

  addTool("systemctl", "ssh.service loaded active running OpenBSD Secure Shell server");
  const auto list = services();
  ASSERT_TRUE(list);
  EXPECT_THAT(*list,
              ElementsAre(ServiceEntry{"ssh", "OpenBSD Secure Shell server", "In esecuzione", "loaded"}));
  EXPECT_EQ(calls(), testing::callLines({testing::listCall, testing::listCall}));
}

}  // namespace
}  // namespace zanto
