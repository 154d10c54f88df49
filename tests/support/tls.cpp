/*
 * Makes a certificate authority and two server certificates signed by it, and writes them as PEM
 * files for the tests. Each key is generated first, certify builds and signs the certificate for
 * it, and save writes them out. certificates() does this once per process and points SSL_CERT_FILE
 * at the authority, so that OpenSSL's default trust finds it here and in programs started later. A
 * failed OpenSSL step throws with the library's own error text.
 */
#include "support/tls.hpp"

#include "support/fixtures.hpp"
#include "support/system.hpp"

#include "platform/utf8.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace ostrelin::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
    char text[256] = "unknown error";
    // Takes the oldest error in OpenSSL's queue; the rest are cleared so that they do not turn up
    // in a later failure.
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(what + ": " + text);
}

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

Key generate() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("cannot generate a key");
    return key;
}

std::string random_hex() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fail("cannot draw random bytes");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The high half comes first: 0xa7 gives "a7", so 8 bytes make 16 digits.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// value is in OpenSSL's configuration syntax. The context lets "hash" read the public key of cert
// and "keyid" the key identifier of issuer, so both must be set before this is called.
void extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
        fail(std::string("cannot add extension ") + value);
}

// A certificate for key with the common name given, signed by issuer (itself
// when issuer is null); a server's names are in alternative_names.
Cert certify(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuer_key,
             const char* alternative_names = nullptr) {
    Cert cert(X509_new());
    if (!cert) fail("cannot create a certificate");
    Bignum serial;
    BIGNUM* raw = nullptr;
    // As raw is null, BN_hex2bn allocates the number, which serial then owns.
    if (!BN_hex2bn(&raw, random_hex().c_str())) fail("cannot make a serial number");
    serial.reset(raw);
    // Versions count from 0, so 2 means version 3, which extensions need. Validity starts a day
    // back, so a clock somewhat behind still accepts the certificate, and ends 3650 days from now.
    if (X509_set_version(cert.get(), 2) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400) ||
        X509_set_pubkey(cert.get(), key) != 1)
        fail("cannot fill in a certificate");
    // Points into the certificate: it is not freed here, and the entry added goes straight into
    // cert.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                   0) != 1)
        fail("cannot name a certificate");
    // A self-signed certificate takes its own subject as issuer, so the subject must be filled in
    // before this.
    X509* signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
        fail("cannot set the issuer");

    extend(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        extend(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        extend(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        extend(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        extend(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        extend(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        extend(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // With an issuer, alternative_names must not be null.
        extend(cert.get(), signer, NID_subject_alt_name, alternative_names);
    }
    // The signature covers the names, dates and extensions above, so they must not change after
    // it.
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
        fail("cannot sign a certificate");
    return cert;
}

Bio open(const fs::path& path) {
    Bio bio(BIO_new_file(platform::utf8(path).c_str(), "wb"));
    if (!bio) fail("cannot write " + path.string());
    return bio;
}

void save(const fs::path& path, X509* cert) {
    Bio bio = open(path);
    if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write " + path.string());
}

void save(const fs::path& path, EVP_PKEY* key) {
    Bio bio = open(path);
    // No cipher is given, so the key is written unencrypted and can be loaded without a password.
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write " + path.string());
}

} // namespace

Certificates make_certificates(const fs::path& folder) {
    fs::create_directories(folder);
    // A new tag for each call keeps the authorities of different runs from sharing a name.
    const std::string tag = random_hex();
    Key ca_key = generate();
    Cert ca = certify(ca_key.get(), "Ostrelin test CA " + tag, nullptr, nullptr);
    Key server_key = generate();
    Cert server = certify(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(),
                          "IP:127.0.0.1,DNS:localhost");
    Key elsewhere_key = generate();
    const std::string elsewhere_names = std::string("DNS:") + ELSEWHERE;
    Cert elsewhere = certify(elsewhere_key.get(), ELSEWHERE, ca.get(), ca_key.get(),
                             elsewhere_names.c_str());

    Certificates out{folder / "ca.pem",        folder / "server.pem",   folder / "server.key",
                     folder / "elsewhere.pem", folder / "elsewhere.key"};
    save(out.ca, ca.get());
    save(out.certificate, server.get());
    save(out.key, server_key.get());
    save(out.elsewhere_certificate, elsewhere.get());
    save(out.elsewhere_key, elsewhere_key.get());
    return out;
}

const Certificates& certificates() {
    struct Store {
        // Must stay before files: members are initialised in the order of declaration, and files
        // is made from this folder's path.
        TempDir folder;
        Certificates files;
        Store() : files(make_certificates(folder.path())) {
            set_variable("SSL_CERT_FILE", platform::utf8(files.ca).c_str());
        }
    };
    // Built on the first call, so a test must call this before OpenSSL loads its default trust or
    // a program that needs it starts.
    static const Store store;
    return store.files;
}

} // namespace ostrelin::test
