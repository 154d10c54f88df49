/*
 * Decodes and checks Ed25519 keys, verifies signatures and computes SHA-256 digests. A key passes
 * through check_key both when public_key decodes it and when verify uses it, and that is also
 * where libsodium gets set up, so callers need no start-up call. The file and string digests both
 * feed one Sha256 object and finish with its hex(). Failures come out as exceptions:
 * SignatureError for keys and signatures, std::runtime_error for hashing.
 */
#include "support/crypto.hpp"

#include "platform/files.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace ostrelin::crypto {

namespace {

// Takes the oldest queued error and drops the rest, since the queue belongs to the thread and a
// leftover would be blamed for a later failure.
std::string openssl_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// libsodium must be set up once before use; a function-local static makes the
// first call, from whichever thread, the only one.
void initialise() {
    // sodium_init returns 1 when the library is already set up, so only a negative status is a
    // failure. The status is kept, so after a failure every later call throws too.
    static const int status = sodium_init();
    if (status < 0) throw SignatureError("libsodium cannot be initialised");
}

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

std::string public_key(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::string raw;
    for (std::size_t i = 0; i < hex.size();) {
        if (blank(hex[i])) {
            ++i;
            continue;
        }
        int high = nibble(hex[i]);
        // A last digit without a partner gets -1 and is refused. So is a pair split by a blank:
        // "ab cd" passes, "a bcd" does not.
        int low = i + 1 < hex.size() ? nibble(hex[i + 1]) : -1;
        if (high < 0 || low < 0) throw SignatureError("the public key is not hexadecimal");
        raw.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    check_key(raw);
    return raw;
}

void check_key(std::string_view raw) {
    // The size comes first because the point check takes only a pointer and reads 32 bytes
    // whatever the view's length.
    if (raw.size() != crypto_sign_PUBLICKEYBYTES)
        throw SignatureError("an Ed25519 public key has 32 bytes");
    initialise();
    if (crypto_core_ed25519_is_valid_point(bytes(raw)) != 1)
        throw SignatureError("unusable Ed25519 public key: not a canonical encoding of a point of "
                             "the prime-order group (small order, off the curve or non-canonical)");
}

void verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    check_key(public_key);
    // libsodium is given no signature length either, so a shorter view would be read past its end.
    if (signature.size() != crypto_sign_BYTES)
        throw SignatureError("an Ed25519 signature has 64 bytes");
    if (crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                    bytes(public_key)) != 0)
        throw SignatureError("the signature does not verify");
}

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

namespace {

// The algorithm looked up once: OpenSSL otherwise looks it up among its
// providers for every digest, which costs more than hashing a small file.
const EVP_MD* sha256_algorithm() {
    static const EVP_MD* const fetched = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // A failed fetch falls back to EVP_sha256(), and its queued error must not turn up in a
        // later openssl_text().
        ERR_clear_error();
        return md ? md : EVP_sha256();
    }();
    return fetched;
}

} // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The context is null when its allocation failed. If this throws, state_ is already built and
    // frees what it holds.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), sha256_algorithm(), nullptr) != 1)
        throw std::runtime_error("SHA-256: " + openssl_text());
}

// Defined here because the unique_ptr can delete State only where the type is complete.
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
    // Qualified, since inside the class plain hex would name this member function.
    return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sha256_file(const std::filesystem::path& path, std::stop_token stop) {
    // Left uninitialised: zeroing 4 MiB for every small file costs more than hashing it.
    auto block = std::make_unique_for_overwrite<unsigned char[]>(DIGEST_BLOCK);
    return sha256_file(path, std::span(block.get(), DIGEST_BLOCK), stop);
}

std::string sha256_file(const std::filesystem::path& path, std::span<unsigned char> block,
                        std::stop_token stop) {
    platform::File file(path, platform::File::Mode::read);
    Sha256 digest;
    for (;;) {
        // Looked at before each block, so a stop waits for at most one read and its hashing, and
        // gives "" rather than the digest of a part.
        if (stop.stop_requested()) return {};
        std::size_t got = file.read(block.data(), block.size());
        if (got == 0) break;
        digest.update(block.data(), got);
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
    // Unsigned, so that the shift stays within 0 to 15: 0xAF gives "af", where a negative char
    // would index before the digits.
    for (unsigned char c : bytes) {
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 15]);
    }
    return out;
}

} // namespace ostrelin::crypto
