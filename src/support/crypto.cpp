#include "support/crypto.hpp"

#include "platform/files.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace ostrelin::crypto {

namespace {

std::string openssl_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

void verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    if (public_key.size() != 32) throw SignatureError("an Ed25519 public key has 32 bytes");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
        public_key.size()));
    if (!key) throw SignatureError("unusable Ed25519 public key: " + openssl_text());
    if (signature.size() != 64) throw SignatureError("an Ed25519 signature has 64 bytes");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw SignatureError("cannot verify: " + openssl_text());
    int result = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    if (result != 1) throw SignatureError("the signature does not verify");
}

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256: " + openssl_text());
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->ctx.get(), data, size) != 1)
        throw std::runtime_error("SHA-256: " + openssl_text());
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &size) != 1)
        throw std::runtime_error("SHA-256: " + openssl_text());
    return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sha256_file(const std::filesystem::path& path) {
    platform::File file(path, platform::File::Mode::read);
    // Left uninitialised: zeroing 4 MiB for every small file costs more than hashing it.
    auto block = std::make_unique_for_overwrite<unsigned char[]>(DIGEST_BLOCK);
    Sha256 digest;
    for (;;) {
        std::size_t got = file.read(block.get(), DIGEST_BLOCK);
        if (got == 0) break;
        digest.update(block.get(), got);
    }
    return digest.hex();
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 15]);
    }
    return out;
}

} // namespace ostrelin::crypto
