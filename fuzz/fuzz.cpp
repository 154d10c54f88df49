/*
 * Gives the fuzz targets and the seed writer one Ed25519 key pair, a private folder, and the
 * checks an accepted body must pass. The key pair and the folder are function-local statics, made
 * on first use and then shared by the whole process. document signs through sign, which takes the
 * secret half from the same pair whose public half public_key returns, so what is signed in one
 * run verifies in another. pieces_files hashes and measures what pieces_tree returns, so list and
 * contents cannot drift apart.
 */
#include "fuzz.hpp"

#include "support/base64.hpp"
#include "support/crypto.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace ostrelin::fuzz {
namespace {

struct KeyPair {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    std::string hex;

    KeyPair() {
        // sodium_init returns 1 when the library is already running, so only a negative result is
        // a failure.
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
        // A seed fixed for good: the committed seed documents are signed with it.
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        // The bytes run 1, 8, 15 up to 218 at i = 31, so the cast cuts nothing.
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
        hex = crypto::hex(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
    }
};

const KeyPair& pair() {
    static const KeyPair keys;
    return keys;
}

struct Scratch {
    fs::path path;
    Scratch() {
        path = fs::temp_directory_path() / ("ostrelin-fuzz-" + std::to_string(::getpid()));
        // Process ids are reused: a folder left by an earlier process with this id is emptied
        // first.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch() {
        // The overload with an error code does not throw, since an exception leaving a destructor
        // would end the process.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

} // namespace

const std::string& public_key() {
    return pair().hex;
}

std::string sign(std::string_view message) {
    std::string signature(crypto_sign_BYTES, '\0');
    // The length is not asked for, as an Ed25519 signature has a fixed size.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         pair().secret.data());
    return signature;
}

std::string document(std::string_view payload) {
    Json envelope = Json::object();
    envelope["payload"] = base64::encode(payload);
    envelope["signature"] = base64::encode(sign(payload));
    return envelope.dump();
}

bool too_long(const fs::filesystem_error& error) {
    return error.code() == std::errc::filename_too_long;
}

const fs::path& scratch() {
    static const Scratch folder;
    return folder.path;
}

} // namespace ostrelin::fuzz

#include "support/unicode.hpp"
#include "updater/updater.hpp"

#include <set>

namespace ostrelin::fuzz {

void accepted(const Json& body) {
    FUZZ_CHECK(serial(body) >= 1);
    FUZZ_CHECK(!version(body).empty());
    const auto listed = files(body);
    FUZZ_CHECK(!listed.empty() && listed.size() <= MAX_FILES);
    const fs::path folder = scratch() / "versions" / "v";
    std::set<std::string> folded;
    for (const auto& file : listed) {
        FUZZ_CHECK(file.bytes <= MAX_RELEASE);
        FUZZ_CHECK(file.sha256.size() == 64);
        const auto segments = relative(Json(file.path));
        try {
            FUZZ_CHECK(inside(folder, located(folder, segments)));
        } catch (const fs::filesystem_error& error) {
            FUZZ_CHECK(too_long(error));
        }
        FUZZ_CHECK(folded.insert(unicode::fold(file.path)).second);
    }
    FUZZ_CHECK(folded.contains(unicode::fold(CLIENT)));
    FUZZ_CHECK(json::equal(json::parse_utf8(json::write(body)), body));
}

std::vector<std::pair<std::string, std::string>> pieces_tree() {
    std::string journal;
    // Stops at the first line that reaches 614400 bytes. The numbers go 0, 7919, 15838 and stay
    // below 100003; no line repeats, and i * 7919 stays well within an int.
    for (int i = 0; journal.size() < 600 * 1024; ++i)
        journal += "ligne " + std::to_string(i * 7919 % 100003) + " du journal\n";
    // The order matters: piece_indexes in the seed writer alters member 1, the journal, which must
    // be long enough for two pieces.
    return {{"OstrelinClient.exe", "client"}, {"journal.txt", journal}, {"vide", ""}};
}

std::vector<ReleaseFile> pieces_files() {
    std::vector<ReleaseFile> files;
    for (const auto& [path, content] : pieces_tree())
        files.push_back({path, crypto::sha256_hex(content), content.size()});
    return files;
}

} // namespace ostrelin::fuzz
