#pragma once
// Test certificates: a throw-away certificate authority, a server certificate
// for 127.0.0.1 and localhost that it signed, and one for another name.

#include <filesystem>

namespace ostrelin::test {

struct Certificates {
    std::filesystem::path ca;          // ca.pem: the authority's certificate
    std::filesystem::path certificate; // server.pem: the server's certificate
    std::filesystem::path key;         // server.key: the server's private key (PKCS#8 PEM)
    // elsewhere.pem, elsewhere.key: a certificate that the same authority issued
    // for another host name only (ELSEWHERE), and its key.
    std::filesystem::path elsewhere_certificate{};
    std::filesystem::path elsewhere_key{};

    // The authority with the certificate for the other name in place of the server's.
    Certificates elsewhere() const { return {ca, elsewhere_certificate, elsewhere_key}; }
};

// The only name in the certificate for another host.
inline constexpr const char* ELSEWHERE = "elsewhere.invalid";

// Makes a fresh authority, a server certificate for 127.0.0.1 and localhost,
// and one for ELSEWHERE (P-256 keys, valid from a day ago for ten years), and
// writes ca.pem, server.pem, server.key, elsewhere.pem and elsewhere.key into
// folder, which is created when missing.
Certificates make_certificates(const std::filesystem::path& folder);

// The certificates of this test process, made on first use in a temporary
// folder that lasts until the process ends. The first call also points
// SSL_CERT_FILE at their authority, so that the HTTP client of this process,
// and the programs it starts, trust the test servers.
const Certificates& certificates();

} // namespace ostrelin::test
