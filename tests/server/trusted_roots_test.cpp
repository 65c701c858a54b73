// Where the trusted roots are found, and the one store loaded from them.
#include "server/trusted_roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "support/made_certificates.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface; its header does not come with every compiler.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zanto {
namespace {

using ::testing::HasSubstr;
using testing::MadeCertificate;

// The heap in use, as the allocator counts it: under a sanitizer, its own.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 heap = ::mallinfo2();
  return heap.uordblks + heap.hblkhd;
#endif
}

std::size_t storedObjects(X509_STORE* store) {
  X509_STORE_lock(store);
  const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  X509_STORE_unlock(store);
  return static_cast<std::size_t>(count);
}

// X509_verify_cert's verdict on `leaf`, sent with `intermediates`, against `store`.
int verdict(X509_STORE* store, const MadeCertificate& leaf,
            const std::vector<const MadeCertificate*>& intermediates) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const MadeCertificate* intermediate : intermediates)
    sk_X509_push(untrusted, intermediate->certificate());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  int result = X509_V_ERR_UNSPECIFIED;
  if (context != nullptr && X509_STORE_CTX_init(context, store, leaf.certificate(), untrusted) == 1) {
    result = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
  }
  X509_STORE_CTX_free(context);
  sk_X509_free(untrusted);
  return result;
}

// Roots that sign nothing of the tests', each after a comment line as some distributions' bundles have.
std::string decoys(int count, const std::string& prefix = "Decoy") {
  std::string pem;
  for (int i = 0; i < count; ++i) {
    pem += "# " + prefix + " " + std::to_string(i) + "\n" +
           MadeCertificate::authority(prefix + " " + std::to_string(i)).pem();
  }
  return pem;
}

std::string trustedPem(const MadeCertificate& certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_AUX(bio, certificate.certificate());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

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
  EXPECT_EQ(storedObjects(store.value().get()), 0U);  // parsed only when a verification asks

  // A directory is looked into when a chain needs it; one that is missing holds no roots.
  EXPECT_TRUE(loadTrustedRoots({"", scratch.path().string()}).ok());
  EXPECT_TRUE(loadTrustedRoots({"", (scratch.path() / "missing").string()}).ok());
  EXPECT_TRUE(loadTrustedRoots({}).ok());
}

TEST_F(LoadTrustedRoots, ABundleThatCannotBeReadIsAnErrorNamingIt) {
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const auto fifo = scratch.path() / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::filesystem::path> bad{
      scratch.path() / "missing.pem",
      write("empty.pem", ""),
      write("garbage.pem", garbage),
      write("only-text.pem", "# no certificate here\n"),
      // Checked whole at start, not left for a connection to stumble on.
      write("garbage-last.pem", decoys(3) + garbage),
      write("cut-short.pem", decoys(2) + "-----BEGIN CERTIFICATE-----\nMIIB\n"),
      fifo,  // never waited on for a writer
      scratch.path(),
  };
  for (const auto& path : bad) {
    const auto store = loadTrustedRoots({path.string(), ""});
    ASSERT_FALSE(store.ok()) << path;
    EXPECT_THAT(store.error().message, HasSubstr(path.string()));
  }
}

// The store of a distribution's bundle, 144 roots, costs at start what the
// store of one root does, plus its index: a root is parsed when a
// verification asks for its subject.
TEST_F(LoadTrustedRoots, ManyRootsCostNoMoreHeapAtStartThanOne) {
  constexpr std::size_t roots = 144;
  const auto one = write("one.pem", decoys(1));
  const auto many = write("many.pem", decoys(roots));
  const auto startHeap = [](const std::filesystem::path& bundle) {
    const std::size_t before = heapInUse();
    auto store = loadTrustedRoots({bundle.string(), ""});
    const std::size_t after = heapInUse();
    EXPECT_TRUE(store.ok()) << bundle;
    return after > before ? after - before : 0;
  };
  (void)startHeap(one);  // OpenSSL's own first-use set-up is not the store's
  const std::size_t oneRoot = startHeap(one);
  const std::size_t manyRoots = startHeap(many);
  EXPECT_LE(manyRoots, oneRoot + roots * 128)
      << "one root: " << oneRoot << " bytes, " << roots << ": " << manyRoots;
}

TEST_F(LoadTrustedRoots, FindsEveryRootOfASubjectWhereverItLies) {
  const MadeCertificate root = MadeCertificate::authority("Test Root");
  const MadeCertificate intermediate = MadeCertificate::authority("Test Intermediate", &root);
  const MadeCertificate leaf = MadeCertificate::server(intermediate);
  // Another root of the same name and key of its own, as a cross-signed root's other certificate.
  const MadeCertificate namesake = MadeCertificate::authority("Test Root");
  const std::string before = decoys(71, "Before"), after = decoys(72, "After");  // 144 with the root
  const std::string few = decoys(3, "Few");
  struct Case {
    const char* name;
    std::string bundle;
    int verdict;
    std::size_t kept;  // certificates parsed into the store by the verification
  };
  const std::vector<Case> cases{
      {"the first of 144", root.pem() + before + after, X509_V_OK, 1},
      {"the middle of 144", before + root.pem() + after, X509_V_OK, 1},
      {"the last of 144", before + after + root.pem(), X509_V_OK, 1},
      {"after a namesake that signed nothing", few + namesake.pem() + few + root.pem(), X509_V_OK, 2},
      {"before a namesake", root.pem() + few + namesake.pem(), X509_V_OK, 2},
      {"as a trusted certificate", few + trustedPem(root), X509_V_OK, 1},
      {"the intermediate alone, a partial chain", few + intermediate.pem(), X509_V_OK, 1},
      {"only a namesake", few + namesake.pem() + few, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1},
      {"not there", few, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
  };
  for (const Case& c : cases) {
    auto store = loadTrustedRoots({write("bundle.pem", c.bundle).string(), ""});
    ASSERT_TRUE(store.ok()) << c.name << ": " << store.error().message;
    for (int round = 0; round < 2; ++round) {  // the second finds what the first kept
      EXPECT_EQ(verdict(store.value().get(), leaf, {&intermediate}), c.verdict) << c.name;
      EXPECT_EQ(storedObjects(store.value().get()), c.kept) << c.name;
    }
  }
}

// Connections to two servers verify at once: both find the root, which the store keeps once.
TEST_F(LoadTrustedRoots, RootsAskedForAtOnceByManyThreadsAreKeptOnce) {
  const MadeCertificate root = MadeCertificate::authority("Shared Root");
  // Each its own, as each connection parses the certificate its server sent.
  std::vector<MadeCertificate> leaves;
  for (int i = 0; i < 8; ++i) leaves.push_back(MadeCertificate::server(root));
  auto store = loadTrustedRoots({write("bundle.pem", decoys(16) + root.pem()).string(), ""});
  ASSERT_TRUE(store.ok()) << store.error().message;
  std::vector<int> verdicts(leaves.size(), X509_V_ERR_UNSPECIFIED);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    threads.emplace_back([&, i] { verdicts[i] = verdict(store.value().get(), leaves[i], {}); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(verdicts, ::testing::Each(X509_V_OK));
  EXPECT_EQ(storedObjects(store.value().get()), 1U);
}

class TrustedStoreTest : public LoadTrustedRoots {
 protected:
  // Writes the bundle apart and renames it into place, as package managers do.
  void replace(const std::string& text) {
    const auto apart = write("bundle.pem.new", text);
    std::filesystem::rename(apart, bundle);
  }
  void append(const std::string& text) { std::ofstream(bundle, std::ios::app) << text; }
  int verdictNow(TrustedStore& trusted, const MadeCertificate& leaf) {
    const CertificateStore store = trusted.current();
    return store ? verdict(store.get(), leaf, {}) : X509_V_ERR_UNSPECIFIED;
  }

  const MadeCertificate first = MadeCertificate::authority("First Root");
  const MadeCertificate second = MadeCertificate::authority("Second Root");
  const MadeCertificate firstLeaf = MadeCertificate::server(first);
  const MadeCertificate secondLeaf = MadeCertificate::server(second);
  std::filesystem::path bundle = scratch.path() / "bundle.pem";
};

TEST_F(TrustedStoreTest, AChangedBundleBringsANewStoreAndAnUnreadableOneKeepsTheLast) {
  const std::string others = decoys(4);
  replace(others + first.pem());
  auto loaded = TrustedStore::load({bundle.string(), ""});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  TrustedStore& trusted = *loaded.value();
  const CertificateStore unchanged = trusted.current();
  EXPECT_EQ(trusted.current().get(), unchanged.get());  // nothing loaded again while the file is the same
  EXPECT_EQ(verdictNow(trusted, firstLeaf), X509_V_OK);
  EXPECT_NE(verdictNow(trusted, secondLeaf), X509_V_OK);

  append(second.pem());
  EXPECT_EQ(verdictNow(trusted, secondLeaf), X509_V_OK) << "appended";
  EXPECT_NE(trusted.current().get(), unchanged.get());

  replace(others + second.pem());
  EXPECT_NE(verdictNow(trusted, firstLeaf), X509_V_OK) << "taken out by a rename";
  EXPECT_EQ(verdictNow(trusted, secondLeaf), X509_V_OK);
  // The store a connection already holds still verifies as it did.
  EXPECT_EQ(verdict(unchanged.get(), firstLeaf, {}), X509_V_OK);

  // A broken or missing bundle takes nothing away.
  for (const char* broken : {"garbage", "gone"}) {
    if (std::string(broken) == "garbage") {
      replace("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    } else {
      std::filesystem::remove(bundle);
    }
    EXPECT_EQ(verdictNow(trusted, secondLeaf), X509_V_OK) << broken;
    EXPECT_NE(verdictNow(trusted, firstLeaf), X509_V_OK) << broken;
  }
  replace(first.pem());
  EXPECT_EQ(verdictNow(trusted, firstLeaf), X509_V_OK) << "readable again";
  EXPECT_NE(verdictNow(trusted, secondLeaf), X509_V_OK) << "readable again";
}

}  // namespace
}  // namespace zanto
