#pragma once
// A certificate authority made at test time, and server certificates it signs.
#include <string>

namespace fakes {

struct ServerCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  TestCA();  // a new P-256 key and a self-signed authority certificate
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // The authority's certificate written to a file under dir (for SSL_CERT_FILE).
  std::string WriteCert(const std::string& dir) const;
  // A server certificate for "localhost" and 127.0.0.1.
  ServerCert Issue() const;

 private:
  struct Impl;
  Impl* impl_;
  std::string cert_pem_;
};

}  // namespace fakes
