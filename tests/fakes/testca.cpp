/*
 * Creates a certificate authority that lives only as long as the test. The constructor generates a
 * P-256 key and a self-signed authority certificate, keeps both in Impl and keeps the certificate
 * as PEM. Issue signs new localhost server certificates with the authority's key. The helpers fill
 * the common certificate fields, add extensions with the authority as issuer context, and turn
 * certificates and keys into PEM text; every OpenSSL call passed to check throws a runtime_error
 * when it fails.
 */
#include "tests/fakes/testca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace fakes {
namespace {

// OpenSSL reports success as a positive value, so both zero and negative results throw.
void check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(std::string("test CA: ") + what);
}

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(b, x), "write certificate");
  char* data = nullptr;
  // The memory BIO owns the bytes that data points to, so they are copied into the string before
  // the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With issuer and subject set, extension values that are derived from a certificate, such as the
  // subject key identifier "hash", can be computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The extension is copied into the certificate, so the local one is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn) {
  // Shared by every TestCA in the process, so issued certificates get distinct serial numbers;
  // being atomic, two concurrent callers never draw the same one.
  static std::atomic<long> serial{1};
  X509* x = X509_new();
  // The value 2 means X.509 version 3, which the extensions added later require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago until a day ahead, which allows for small clock differences and
  // outlasts a test run.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return x;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCA::TestCA() : impl_(new Impl) {
  impl_->key = EVP_EC_gen("P-256");
  check(impl_->key != nullptr, "key");
  impl_->cert = newCert(impl_->key, "korvane test authority");
  // Self-signed: the issuer equals the subject, and the signing with its own key comes after every
  // extension, since anything added later would not be covered by the signature.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()), "sign authority");
  cert_pem_ = pem(impl_->cert);
}

TestCA::~TestCA() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

std::string TestCA::WriteCert(const std::string& dir) const {
  std::string path = dir + "/test-ca.pem";
  std::ofstream(path, std::ios::binary) << cert_pem_;
  return path;
}

ServerCert TestCA::Issue() const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* x = newCert(key, "localhost");
  // Names the authority as issuer and signs with the authority's key, so a client that trusts the
  // written authority file accepts this certificate.
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  addExt(x, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(x, impl_->cert, NID_ext_key_usage, "serverAuth");
  // Covers both the host name and the loopback address, so clients connecting by either one pass
  // name verification.
  addExt(x, impl_->cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  check(X509_sign(x, impl_->key, EVP_sha256()), "sign server");
  ServerCert out{pem(x), pem(key)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace fakes
