// A certificate authority made fresh for one test run: an EC P-256 root and the server
// certificates it signs, so that TLS in tests is real without trusting anything on the machine.
#pragma once

#include "testing/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pomeli::testing {

// A server's certificate and its private key, both PEM. The key is a throwaway made for
// this run only; it protects nothing but loopback traffic of one test process.
struct IssuedCertificate {
    std::string certificate_pem;
    std::string private_key_pem;
};

class ThrowawayCa {
  public:
    // Makes the root key and its self-signed certificate, valid for two days, and writes the
    // certificate to "ca.pem" in a private directory. Throws std::runtime_error when OpenSSL
    // fails: there is no test to run without it.
    ThrowawayCa();
    ThrowawayCa(const ThrowawayCa&) = delete;
    ThrowawayCa& operator=(const ThrowawayCa&) = delete;
    ~ThrowawayCa();

    // The root certificate a client adds to its trust store.
    const std::string& certificate_pem() const { return certificate_pem_; }
    const std::filesystem::path& certificate_file() const { return certificate_file_; }

    // A server certificate for `host`: an IP address (v4 or v6) becomes an IP subject
    // alternative name, anything else a DNS one.
    IssuedCertificate issue(std::string_view host) const;

  private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string certificate_pem_;
    TempDir directory_;
    std::filesystem::path certificate_file_;
};

} // namespace pomeli::testing
