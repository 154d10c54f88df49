/*
 * Wraps OpenSSL's Ed25519 keys and builds the signed JSON that releases and key changes need. A
 * body goes through payload to its exact bytes, and envelope signs and encodes those same bytes. A
 * key change goes through rotate, which reads and checks the chain file, appends a statement
 * signed by the current last key, verifies the result and only then replaces the file. Failing
 * OpenSSL calls end in an exception carrying the library's own text.
 */
#include "signing.hpp"

#include "platform/files.hpp"
#include "release/readable.hpp"
#include "platform/utf8.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "updater/release.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrelin::publish {

namespace {

[[noreturn]] void openssl_failure(const char* what) {
    // Takes the oldest queued error, then empties the queue so that a later failure does not
    // report leftovers of this one.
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

// Sole owner of the OpenSSL key. pkey may still be null while generate or load is filling it,
// which EVP_PKEY_free accepts.
struct PrivateKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

PrivateKey::PrivateKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// Defaulted here rather than in the header, because destroying or moving the unique_ptr needs the
// complete Key.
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
    // The BIO reads text in place without copying it, so text has to outlive bio.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    auto key = std::make_unique<Key>();
    if (bio) key->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key->pkey) openssl_failure(("cannot read private key " + pem.string()).c_str());
    // PEM can hold other key types, such as RSA; public_hex and sign rely on Ed25519's fixed sizes
    // of 32 and 64 bytes.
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
    // data points into the BIO's own memory, so it is copied before bio is freed on return.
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
    // No digest is named because Ed25519 does its own hashing; it also needs the one-shot
    // EVP_DigestSign below instead of piecewise updates.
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

Json envelope(const PrivateKey& key, std::string_view payload_bytes, const Json& chain) {
    Json document = Json::object();
    document["payload"] = base64::encode(payload_bytes);
    // The signature covers the raw payload bytes, not their base64 text, so a verifier decodes
    // first and never has to serialize the JSON again.
    document["signature"] = base64::encode(key.sign(payload_bytes));
    if (!chain.empty()) document["keys"] = chain;
    return document;
}

Json key_statement(const PrivateKey& previous, std::string_view successor) {
    // Both the signed message and the "key" field come from these decoded bytes, so they cannot
    // disagree over how successor was spelled.
    const std::string raw = crypto::public_key(successor);
    const std::string message =
        ostrelin::key_statement(crypto::public_key(previous.public_hex()), raw);
    return Json{{"key", crypto::hex(raw)}, {"signature", base64::encode(previous.sign(message))}};
}

fs::path chain_file(const fs::path& out) {
    return out / "keys.json";
}

std::optional<Json> read_chain(const fs::path& out) {
    const fs::path file = chain_file(out);
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the read instead of passing for a missing chain.
    if (!fs::exists(fs::symlink_status(file))) return std::nullopt;
    try {
        Json chain = json::parse(platform::read(file));
        if (!chain.is_object() || !chain.contains("anchor") || !chain.contains("keys"))
            throw std::runtime_error("not an object with \"anchor\" and \"keys\"");
        // Called for its checks alone; the result is not used.
        key_path(chain, crypto::public_key(chain.at("anchor").get<std::string>()));
        return chain;
    } catch (const std::exception& refused) {
        throw std::runtime_error(platform::utf8(file) + ": " + readable(refused, file));
    }
}

std::string last_key(const Json& chain) {
    return crypto::hex(signer(chain, crypto::public_key(chain.at("anchor").get<std::string>())));
}

Json rotate(const PrivateKey& key, std::string_view successor, const fs::path& out) {
    Json chain = read_chain(out).value_or(Json{{"anchor", key.public_hex()}});
    const std::string raw = crypto::public_key(successor), next = crypto::hex(raw);
    // Only the chain's last key may extend it: with anchor A and one statement for B, key B can
    // name C, while A is refused.
    if (last_key(chain) != key.public_hex())
        throw std::runtime_error(platform::utf8(chain_file(out)) + ": its last key is " +
                                 last_key(chain) + ", not the one of " +
                                 platform::utf8(key.file()));
    // The anchor stands outside the statements, so it is compared separately from the links. In a
    // chain A, B, naming either A or B again is refused.
    bool named = crypto::public_key(chain.at("anchor").get<std::string>()) == raw;
    for (const KeyLink& link : key_chain(chain))
        named = named || link.key == raw;
    if (named)
        throw std::runtime_error(platform::utf8(chain_file(out)) + ": already names " + next);
    // A chain just made has no "keys" yet; the null that the index creates becomes an array on
    // push_back.
    chain["keys"].push_back(key_statement(key, next));
    // Checked as players will check it, before it replaces the old one.
    if (last_key(chain) != next) throw std::logic_error("the new statement does not verify");
    fs::create_directories(out);
    platform::replace(chain_file(out), out / "keys.tmp", chain.dump(2) + "\n");
    return chain;
}

} // namespace ostrelin::publish
