#include "signing.hpp"

#include "platform/files.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace ostrelin::publish {

namespace {

[[noreturn]] void openssl_failure(const char* what) {
    unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string(what) + ": " + text);
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

} // namespace

struct PrivateKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

PrivateKey::PrivateKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

PrivateKey PrivateKey::generate() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) openssl_failure("key generation");
    auto key = std::make_unique<Key>();
    if (EVP_PKEY_keygen(ctx.get(), &key->pkey) <= 0) openssl_failure("key generation");
    return PrivateKey(std::move(key));
}

PrivateKey PrivateKey::load(const std::filesystem::path& pem) {
    // Read through the platform layer so that any file name works on Windows too.
    std::string text = platform::read(pem);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    auto key = std::make_unique<Key>();
    if (bio) key->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key->pkey) openssl_failure(("cannot read private key " + pem.string()).c_str());
    if (EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519)
        throw std::runtime_error("not an Ed25519 private key: " + pem.string());
    PrivateKey loaded(std::move(key));
    loaded.file_ = pem;
    return loaded;
}

std::string PrivateKey::pem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_->pkey, nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1)
        openssl_failure("writing the private key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string PrivateKey::public_hex() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &size) != 1 || size != sizeof raw)
        openssl_failure("reading the public key");
    return crypto::hex(std::string_view(reinterpret_cast<const char*>(raw), size));
}

std::string PrivateKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1)
        openssl_failure("signing");
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        openssl_failure("signing");
    signature.resize(size);
    return signature;
}

std::string payload(const Json& body) {
    return body.dump();
}

Json envelope(const PrivateKey& key, std::string_view payload_bytes) {
    Json document = Json::object();
    document["payload"] = base64::encode(payload_bytes);
    document["signature"] = base64::encode(key.sign(payload_bytes));
    return document;
}

} // namespace ostrelin::publish
