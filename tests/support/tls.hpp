#pragma once
// Test certificates: a throw-away certificate authority and a server
// certificate for 127.0.0.1 and localhost that it signed.

#include <filesystem>

namespace ostrelin::test {

struct Certificates {
    std::filesystem::path ca;          // ca.pem: the authority's certificate
    std::filesystem::path certificate; // server.pem: the server's certificate
    std::filesystem::path key;         // server.key: the server's private key (PKCS#8 PEM)
};

// Makes a fresh authority and server certificate (P-256 keys, valid from a day
// ago for ten years) and writes ca.pem, server.pem and server.key into folder,
// which is created when missing.
Certificates make_certificates(const std::filesystem::path& folder);

// The certificates of this test process, made on first use in a temporary
// folder that lasts until the process ends. The first call also points
// SSL_CERT_FILE at their authority, so that the HTTP client of this process,
// and the programs it starts, trust the test servers.
const Certificates& certificates();

} // namespace ostrelin::test
