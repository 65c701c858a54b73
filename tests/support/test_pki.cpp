#include "support/test_pki.h"

#include <fstream>
#include <stdexcept>

#include "support/program_run.h"

namespace zanto::testing {
namespace {

void openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const testing::ProgramRun run = testing::runProgram(argv);
  if (run.status != 0) throw std::runtime_error("openssl " + arguments.at(0) + " failed: " + run.err);
}

}  // namespace

TestPki::TestPki(std::filesystem::path directory)
    : directory_(std::move(directory)), caCertificate_(directory_ / "ca.crt"), caKey_(directory_ / "ca.key") {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           caKey_.string(), "-out", caCertificate_.string(), "-days", "2", "-subj", "/CN=Zanto Test CA"});
}

ServerCertificate TestPki::issue(const std::string& name, const std::vector<std::string>& altNames,
                                 int days) const {
  ServerCertificate made{directory_ / (name + ".crt"), directory_ / (name + ".key")};
  const auto request = directory_ / (name + ".csr");
  const auto extensions = directory_ / (name + ".ext");
  std::string names;
  for (const std::string& altName : altNames) names += (names.empty() ? "" : ",") + altName;
  std::ofstream(extensions) << "subjectAltName=" << names << "\n";
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           made.key.string(), "-out", request.string(), "-subj", "/CN=" + name});
  openssl({"x509", "-req", "-in", request.string(), "-CA", caCertificate_.string(), "-CAkey", caKey_.string(),
           "-CAcreateserial", "-out", made.certificate.string(), "-days", std::to_string(days), "-extfile",
           extensions.string()});
  return made;
}

}  // namespace zanto::testing
