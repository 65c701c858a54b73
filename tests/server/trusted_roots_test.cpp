// Where the trusted roots are found, and the one store loaded from them.
#include "server/trusted_roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace zanto {
namespace {

using ::testing::HasSubstr;

TEST(ChooseTrustedRoots, NamedPlacesWinElseTheFirstSystemBundleElseTheDirectory) {
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string redHat = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string redHatNew = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
  const std::string suse = "/etc/ssl/ca-bundle.pem";
  const std::string alpine = "/etc/ssl/cert.pem";
  const std::string directory = "/etc/ssl/certs";
  struct Case {
    const char* name;
    std::string caFile, caDirectory;
    std::set<std::string> existing;
    TrustedRoots chosen;
  };
  const std::vector<Case> cases{
      {"a named file alone", "/opt/roots.pem", "", {debian, directory}, {"/opt/roots.pem", ""}},
      {"a named directory alone", "", "/opt/roots", {debian, directory}, {"", "/opt/roots"}},
      {"both named", "/opt/roots.pem", "/opt/roots", {debian}, {"/opt/roots.pem", "/opt/roots"}},
      {"named but missing: still named", "/nowhere.pem", "", {debian}, {"/nowhere.pem", ""}},
      {"Debian", "", "", {debian, redHat, alpine, directory}, {debian, ""}},
      {"Red Hat before its newer place", "", "", {redHat, redHatNew, suse, directory}, {redHat, ""}},
      {"Red Hat's newer place", "", "", {redHatNew, suse, alpine}, {redHatNew, ""}},
      {"SUSE", "", "", {suse, alpine, directory}, {suse, ""}},
      {"Alpine", "", "", {alpine, directory}, {alpine, ""}},
      {"only the directory", "", "", {directory}, {"", directory}},
      {"nothing at all", "", "", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    const auto exists = [&](const std::string& path) {
      asked.push_back(path);
      return c.existing.count(path) != 0;
    };
    EXPECT_EQ(chooseTrustedRoots(c.caFile, c.caDirectory, exists), c.chosen) << c.name;
    if (!c.caFile.empty() || !c.caDirectory.empty()) {
      EXPECT_TRUE(asked.empty()) << c.name;  // named places are taken as they are
    }
  }
}

class LoadTrustedRoots : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = scratch.path() / name;
    std::ofstream(path) << text;
    return path;
  }

  testing::TempDir scratch;
};

TEST_F(LoadTrustedRoots, ReadsABundleAndADirectory) {
  const testing::TestPki pki(scratch.path());
  auto store = loadTrustedRoots({pki.caCertificate().string(), ""});
  ASSERT_TRUE(store.ok()) << store.error().message;
  ASSERT_NE(store.value(), nullptr);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.value().get())), 1);

  // A directory is looked into when a chain needs it; one that is missing holds no roots.
  EXPECT_TRUE(loadTrustedRoots({"", scratch.path().string()}).ok());
  EXPECT_TRUE(loadTrustedRoots({"", (scratch.path() / "missing").string()}).ok());
  EXPECT_TRUE(loadTrustedRoots({}).ok());
}

TEST_F(LoadTrustedRoots, ABundleThatCannotBeReadIsAnErrorNamingIt) {
  const std::vector<std::filesystem::path> bad{
      scratch.path() / "missing.pem",
      write("empty.pem", ""),
      write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"),
  };
  for (const auto& path : bad) {
    const auto store = loadTrustedRoots({path.string(), ""});
    ASSERT_FALSE(store.ok()) << path;
    EXPECT_THAT(store.error().message, HasSubstr(path.string()));
  }
}

}  // namespace
}  // namespace zanto
