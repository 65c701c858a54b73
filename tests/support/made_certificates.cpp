/*
 * Builds X.509 certificates and their keys in memory. authority() and server() both go through
 * make(), which fills in the fields, adds the extensions and signs; the result is moved into a
 * MadeCertificate, which can then act as the issuer of further ones. Certificates and keys are
 * held by shared pointers, so copies share one object. A step checked by require() throws when it
 * fails.
 */
#include "support/made_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace zanto::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("made certificate: ") + what);
}

// Takes over the BIO and frees it. The data pointer leads into the BIO's own memory, so the text
// is copied out first.
std::string text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

// The key identifiers are worked out from the context: "hash" from the certificate's public key,
// "keyid" from the issuer's subject key identifier. Both must be set before this is called for
// them.
void extend(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  // X509_add_ext() stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

struct Made {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

Made make(const std::string& commonName, const Made* issuer, bool authority, unsigned rsaBits = 0) {
  // Shared by all calls, so certificates of one issuer never repeat a serial number; atomic in
  // case tests make them on several threads.
  static std::atomic<long> serial{1};
  std::shared_ptr<EVP_PKEY> key(rsaBits != 0 ? EVP_RSA_gen(rsaBits) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> certificate(X509_new(), X509_free);
  require(key && certificate, "memory");
  X509* const made = certificate.get();
  // Versions count from 0: the value 2 means X.509 v3, the one that allows extensions.
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), serial++);
  X509_gmtime_adj(X509_getm_notBefore(made), -3600);
  X509_gmtime_adj(X509_getm_notAfter(made), 86400);
  X509_NAME* name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The name is copied, so the CN must already be in it; a self-signed certificate gets its own
  // subject as issuer.
  X509_set_issuer_name(made, issuer != nullptr ? X509_get_subject_name(issuer->certificate.get()) : name);
  X509_set_pubkey(made, key.get());
  X509* const signer = issuer != nullptr ? issuer->certificate.get() : made;
  extend(made, signer, NID_subject_key_identifier, "hash");
  // "always" makes this fail if the issuer has no subject key identifier, which is why every
  // certificate gets one above.
  if (issuer != nullptr) extend(made, signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    extend(made, signer, NID_basic_constraints, "critical,CA:TRUE");
    extend(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(made, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    extend(made, signer, NID_ext_key_usage, "serverAuth");
  }
  // Comes last, as the signature covers all the fields set before. X509_sign() returns the
  // signature's size, or 0 on failure.
  require(X509_sign(made, issuer != nullptr ? issuer->key.get() : key.get(), EVP_sha256()) > 0, "signature");
  return {std::move(certificate), std::move(key)};
}

}  // namespace

MadeCertificate MadeCertificate::authority(const std::string& commonName, const MadeCertificate* issuer) {
  // Copies the shared pointers, not the objects, to give make() the form it takes.
  const Made by = issuer != nullptr ? Made{issuer->certificate_, issuer->key_} : Made{};
  Made made = make(commonName, issuer != nullptr ? &by : nullptr, true);
  MadeCertificate out;
  out.certificate_ = std::move(made.certificate);
  out.key_ = std::move(made.key);
  return out;
}

MadeCertificate MadeCertificate::server(const MadeCertificate& issuer, unsigned rsaBits) {
  const Made by{issuer.certificate_, issuer.key_};
  Made made = make("localhost", &by, false, rsaBits);
  MadeCertificate out;
  out.certificate_ = std::move(made.certificate);
  out.key_ = std::move(made.key);
  return out;
}

std::string MadeCertificate::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  require(bio != nullptr && PEM_write_bio_X509(bio, certificate_.get()) == 1, "PEM");
  return text(bio);
}

std::string MadeCertificate::keyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  require(
      bio != nullptr && PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "PEM");
  return text(bio);
}

}  // namespace zanto::testing
