// Keys and certificates that tests make for themselves: a certificate authority, server
// certificates signed by it, and names of any shape.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct Pkey {
    std::shared_ptr<EVP_PKEY> key;
};

struct Certificate {
    std::shared_ptr<X509> x509;
    Pkey key;
};

struct CertificateSpec {
    // Name entries in order: short name or dotted identifier, value.
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "Test"}};
    // Seconds since 1970.
    long notBefore = 1577836800;  // 2020-01-01
    long notAfter = 4102444800;   // 2100-01-01
    long serial = 1;
    bool isAuthority = false;
    // subjectAltName text such as "IP:127.0.0.1,DNS:localhost"; empty for none.
    std::string altNames;
};

// A new P-256 key.
Pkey MakeKey();
// Signed by issuer, or self-signed when issuer is null.
Certificate MakeCertificate(const CertificateSpec& spec, const Certificate* issuer = nullptr);

std::string ToPem(const Certificate& certificate);
std::string KeyToPem(const Pkey& key);
void WriteFile(const std::string& path, const std::string& text);

// A certificate authority, a server certificate it signed for 127.0.0.1, and the
// authority's certificate in a PEM file named after stem and this process (removed with
// the object), for the tests that serve TLS on the loopback address.
struct LocalAuthority {
    explicit LocalAuthority(const std::string& stem);
    ~LocalAuthority();
    LocalAuthority(const LocalAuthority&) = delete;
    LocalAuthority& operator=(const LocalAuthority&) = delete;

    Certificate ca;
    Certificate server;
    std::string caFile;
};

}  // namespace testing_support
