/*
 * Checks how signed update documents, public keys and file paths are accepted or refused. The body
 * tests change a valid body, sign it with one key made for the run and pass the document to
 * metadata, which tests the signature, then the head members, then the file list. Refusals of a
 * body or a path are compared as message texts, so that a case shows which rule refused it and not
 * merely that one did; refusals of signatures and keys are told by exception type. The key tests
 * build their own encodings byte by byte, since generating and signing normally would not give
 * them.
 */
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace ostrelin;

namespace {

// Made on the first call and kept for the whole run, so that documents signed in one place verify
// in another. It differs from run to run: no expected value may depend on its bytes.
const publish::PrivateKey& key() {
    static const publish::PrivateKey k = publish::PrivateKey::generate();
    return k;
}

// The starting point that the cases alter. It has to stay acceptable as it stands, or a case would
// be refused for something other than its own change. The content "a" is what gives the second
// file its size of 1.
Json valid_body() {
    return test::body_for({{"OstrelinClient.exe", "client"}, {"data/a.bin", "a"}}, 5, "1.4.12");
}

// Signs any body, valid or not: a broken one then passes the signature check and is refused by the
// rule under test.
std::string signed_doc(const Json& body) {
    return test::document(key(), body);
}

// Turns the outcome of run into text that a table can hold: the message of an UpdateError, or
// "accepted" when nothing is thrown. An exception that is not an UpdateError is not caught here
// and fails the test.
std::string message_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const UpdateError& e) {
        return e.what();
    }
    return "accepted";
}

std::string verdict(const Json& body) {
    return message_of([&] { metadata(signed_doc(body), key().public_hex()); });
}

// Compared in full with what() of the exception, so a change of wording in the program has to be
// made here too. FILE_ has its underscore because the C library already uses FILE.
const std::string HEAD = "Version de mise à jour invalide";
const std::string LIST = "Liste de fichiers invalide";
const std::string FILE_ = "Fichier de mise à jour invalide";
const std::string PATH = "Chemin de mise à jour invalide";
const std::string NAME = "Nom de fichier Windows invalide";
const std::string NO_CLIENT = "Lanceur absent de la mise à jour";

// The digest only has the right form, 64 lower-case hexadecimal digits; metadata is given no file
// contents to compare it with.
Json entry(const std::string& path, std::uint64_t bytes = 1) {
    return {{"path", path}, {"sha256", std::string(64, '0')}, {"bytes", bytes}};
}

} // namespace

TEST(Metadata, ReturnsTheVerifiedBody) {
    Json body = valid_body();
    Json got = metadata(signed_doc(body), key().public_hex());
    EXPECT_EQ(got, body);
    EXPECT_EQ(serial(got), 5);
    EXPECT_EQ(version(got), "1.4.12");
    // The list keeps the order of the body, so index 1 is the second file given to valid_body.
    ASSERT_EQ(files(got).size(), 2u);
    EXPECT_EQ(files(got)[1].path, "data/a.bin");
    EXPECT_EQ(files(got)[1].bytes, 1u);
}

TEST(Metadata, RefusesABadSignatureBeforeReadingTheBody) {
    // Not even JSON: only the signature check can have refused it.
    std::string payload = "not json at all";
    // The signature is good, but by another key than the one metadata is given. Had the payload
    // been parsed first, a JSON exception would come out instead.
    Json doc = publish::envelope(key(), payload);
    auto other = publish::PrivateKey::generate();
    EXPECT_THROW(metadata(doc.dump(), other.public_hex()), crypto::SignatureError);

    Json tampered = publish::envelope(key(), publish::payload(valid_body()));
    std::string bytes = base64::decode(tampered["payload"].get<std::string>());
    // One bit is flipped in the decoded bytes, which are then encoded again: the base64 stays
    // valid and only the signature can no longer match.
    bytes[bytes.size() / 2] ^= 1;
    tampered["payload"] = base64::encode(bytes);
    EXPECT_THROW(metadata(tampered.dump(), key().public_hex()), crypto::SignatureError);

    // Cuts the signature to 63 bytes, one less than an Ed25519 signature has. It is still valid
    // base64, so its length is what is wrong.
    Json truncated = publish::envelope(key(), publish::payload(valid_body()));
    truncated["signature"] =
        base64::encode(base64::decode(truncated["signature"].get<std::string>()).substr(0, 63));
    EXPECT_THROW(metadata(truncated.dump(), key().public_hex()), crypto::SignatureError);
}

TEST(Metadata, RefusesMalformedEnvelopes) {
    Json doc = publish::envelope(key(), publish::payload(valid_body()));
    Json no_payload = doc;
    no_payload.erase("payload");
    EXPECT_THROW(metadata(no_payload.dump(), key().public_hex()), Json::exception);
    // The decoder takes no blanks, not even a newline at the end, although the signature over the
    // decoded bytes would still match.
    Json spaced = doc;
    spaced["payload"] = doc["payload"].get<std::string>() + "\n";
    EXPECT_THROW(metadata(spaced.dump(), key().public_hex()), base64::Base64Error);
    EXPECT_THROW(metadata("[1, 2]", key().public_hex()), Json::exception);
    EXPECT_THROW(metadata("{", key().public_hex()), Json::parse_error);
    // Other members of the envelope are allowed.
    Json extra = doc;
    // The signature covers the payload alone, so a member beside it does not disturb the check.
    extra["comment"] = "kept";
    EXPECT_NO_THROW(metadata(extra.dump(), key().public_hex()));
}

namespace {

// The bytes that hexadecimal text writes, in the order written.
std::string raw(const std::string& hex) {
    std::string out;
    // Expects an even number of digits: a last one on its own would be read as a whole byte, "a"
    // as 0x0a.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The y coordinate (little-endian, 255 bits) of the eight points of small order,
// and, for y below 19, its second encoding y + p; each with both signs of x.
std::vector<std::string> small_order_keys() {
    // The field's prime p is 2^255 - 19. Written little-endian, its low byte ed comes first and
    // its high byte 7f last; p - 1 and p + 1 differ from it in the first byte only.
    const std::string p_minus_1 = "ec" + std::string(60, 'f') + "7f";
    const std::string p = "ed" + std::string(60, 'f') + "7f";
    const std::string p_plus_1 = "ee" + std::string(60, 'f') + "7f";
    const std::string ys[] = {
        "01" + std::string(62, '0'), // the neutral element (order 1)
        p_plus_1,                    // the same, y = 1 + p
        p_minus_1,                   // order 2
        std::string(64, '0'),        // order 4 (two points, by the sign of x)
        p,                           // the same, y = 0 + p
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", // order 8
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", // order 8
    };
    // Each y gives two neighbouring keys, first with the sign bit clear, then set. The y at index
    // i is thus at 2 * i, and keys[4] is p - 1, the point of order 2; a test below relies on that
    // position.
    std::vector<std::string> keys;
    for (const auto& y : ys) {
        std::string key = raw(y);
        keys.push_back(key);
        // The y takes 255 bits; the top bit of the last byte is the sign of x.
        key[31] = static_cast<char>(key[31] | 0x80);
        keys.push_back(key);
    }
    return keys;
}

// Every encoding whose y is at least p: none is canonical, whatever it encodes.
std::vector<std::string> non_canonical_keys() {
    std::vector<std::string> keys;
    // With every other bit of y set, the low byte alone decides: ed is p itself and ff is 2^255 -
    // 1. That makes 19 values, 38 keys with both signs. Those for p and p + 1 are also among the
    // small-order keys, which does no harm.
    for (int low = 0xed; low <= 0xff; ++low)
        for (int sign : {0x00, 0x80}) {
            std::string key = raw(std::string(64, 'f'));
            key[0] = static_cast<char>(low);
            key[31] = static_cast<char>(0x7f | sign);
            keys.push_back(key);
        }
    return keys;
}

// OpenSSL's Ed25519 verification alone, as the check was before.
bool openssl_accepts(const std::string& key, const std::string& message,
                     const std::string& signature) {
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // Either pointer may be null when OpenSSL fails, for instance on a key it cannot take; the
    // return below tests both before using them.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(key), key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing. Success is exactly 1: a
    // failure may be 0 or negative, and a negative number would count as true without the
    // comparison.
    return pkey && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), u(signature), signature.size(), u(message),
                            message.size()) == 1;
}

} // namespace

TEST(Keys, RefusesSmallOrderAndNonCanonicalKeysEverywhere) {
    auto keys = small_order_keys();
    for (const auto& key : non_canonical_keys())
        keys.push_back(key);
    // A valid point plus one of small order: on the curve, outside the prime-order group.
    std::string mixed(32, '\0');
    // The addition gives 0 only when both inputs are points on the curve, so this also confirms
    // that mixed holds a real point. Its second operand is the point of order 2.
    ASSERT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(mixed.data()),
                                      reinterpret_cast<const unsigned char*>(
                                          raw(key().public_hex()).data()),
                                      reinterpret_cast<const unsigned char*>(keys[4].data())),
              0);
    keys.push_back(mixed);

    const std::string doc = signed_doc(valid_body());
    const std::string message = "a message";
    // Signed before the loop, in which key names the string under test and hides the function.
    const std::string signature = key().sign(message);
    for (const auto& key : keys) {
        const std::string hex = crypto::hex(key);
        SCOPED_TRACE(hex);
        // This call and the next are given no signature, so what they refuse can only be the key
        // itself.
        EXPECT_THROW(crypto::check_key(key), crypto::SignatureError);
        EXPECT_THROW(crypto::public_key(hex), crypto::SignatureError);
        EXPECT_THROW(crypto::verify(key, message, signature), crypto::SignatureError);
        EXPECT_THROW(metadata(doc, hex), crypto::SignatureError);
    }
    // The real key passes the same checks with the same message and signature, so refusing
    // everything would not pass this test.
    EXPECT_NO_THROW(crypto::check_key(raw(key().public_hex())));
    EXPECT_NO_THROW(crypto::verify(raw(key().public_hex()), message, signature));
}

TEST(Keys, RefusesTheDocumentThatAnyoneCanMakeForTheZeroKey) {
    // R = the neutral element, S = 0: OpenSSL takes it with the all-zero key
    // whenever the payload's hash is a multiple of four.
    const std::string zero(32, '\0');
    // A signature is R, then S, 32 bytes each.
    const std::string signature = raw("01" + std::string(62, '0')) + std::string(32, '\0');
    std::string payload;
    bool forged = false;
    // Each round adds one more space after the JSON, which changes the hash but not what the
    // payload says. About one hash in four is a multiple of four, so 200 rounds are far more than
    // needed. The loop ends as soon as one is taken, and payload still holds that text.
    for (int spaces = 0; spaces < 200 && !forged; ++spaces) {
        payload = publish::payload(valid_body()) + std::string(static_cast<std::size_t>(spaces), ' ');
        forged = openssl_accepts(zero, payload, signature);
    }
    // Without a payload that OpenSSL takes, the refusals below would show nothing about the key.
    ASSERT_TRUE(forged) << "no payload that OpenSSL alone accepts";
    Json doc{{"payload", base64::encode(payload)}, {"signature", base64::encode(signature)}};
    EXPECT_THROW(crypto::verify(zero, payload, signature), crypto::SignatureError);
    EXPECT_THROW(metadata(doc.dump(), std::string(64, '0')), crypto::SignatureError);
}

TEST(Keys, RefusesSignaturesWithANonCanonicalS) {
    // S + L, the group's order, is the same scalar but not its canonical encoding.
    const std::string message = "a message";
    std::string signature = key().sign(message);
    const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // Adds the order to S, which starts at byte 32, from the lowest byte up. For example, 0x20 +
    // 0xed is 0x10d: 0x0d is stored and 1 carried into the next byte.
    for (int i = 0; i < 32; ++i) {
        unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    // S is below the order, which is below 2^253, so the sum fits in 32 bytes. A carry left over
    // would mean that it had wrapped and was no longer the same scalar.
    ASSERT_EQ(carry, 0u);
    EXPECT_THROW(crypto::verify(raw(key().public_hex()), message, signature),
                 crypto::SignatureError);
}

TEST(Metadata, ReadsThePublicKeyInEitherCaseWithBlanksBetweenPairs) {
    std::string hex = key().public_hex();
    std::string upper = hex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string spaced;
    // i counts digits in steps of two, so i % 8 is zero at every fourth pair, starting with the
    // first: a tab and a newline follow those pairs, a space the others.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        spaced += hex.substr(i, 2) + (i % 8 ? " " : "\t\n");
    std::string doc = signed_doc(valid_body());
    for (const auto& form : {hex, upper, " " + spaced + "\r\n"})
        EXPECT_NO_THROW(metadata(doc, form));

    // In order: a byte too few, a byte too many, a blank inside a pair, a prefix in place of two
    // digits, a letter that is no digit, and nothing at all.
    const std::string refused[] = {hex.substr(0, 62),
                                   hex + "00",
                                   hex.substr(0, 1) + " " + hex.substr(1),
                                   "0x" + hex.substr(2),
                                   hex.substr(0, 63) + "g",
                                   ""};
    for (const auto& form : refused)
        EXPECT_THROW(metadata(doc, form), crypto::SignatureError) << form;
}

TEST(Metadata, TestsTheHeadMembers) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string expected;
    };
    // Numbers are judged by their JSON type as well as their value: serial must be an integer, so
    // 5.0 and true fail, while bytes takes 10.0 and refuses 10.5. In an archive name, what stands
    // between "launcher-" and ".zip" must be digits or dots and not empty: "launcher-..zip" leaves
    // one dot and passes, "launcher-.zip" leaves nothing.
    const Case cases[] = {
        {"other format", [](Json& b) { b["format"] = "zr014-release-v2"; }, HEAD},
        {"no format", [](Json& b) { b.erase("format"); }, HEAD},
        {"serial 0", [](Json& b) { b["serial"] = 0; }, HEAD},
        {"serial -1", [](Json& b) { b["serial"] = -1; }, HEAD},
        {"serial 5.0", [](Json& b) { b["serial"] = 5.0; }, HEAD},
        {"serial true", [](Json& b) { b["serial"] = true; }, HEAD},
        {"serial string", [](Json& b) { b["serial"] = "5"; }, HEAD},
        {"serial huge", [](Json& b) { b["serial"] = 9223372036854775807LL; }, "accepted"},
        {"two numbers", [](Json& b) { b["version"] = "1.4"; }, HEAD},
        {"four numbers", [](Json& b) { b["version"] = "1.4.12.1"; }, HEAD},
        {"empty run", [](Json& b) { b["version"] = "1..4"; }, HEAD},
        {"suffix", [](Json& b) { b["version"] = "1.4.12-beta"; }, HEAD},
        {"Unicode digits", [](Json& b) { b["version"] = "\u0661.\u0664.\u0661\u0662"; },
         "accepted"},
        {"superscript", [](Json& b) { b["version"] = "1.4.\u00B2"; }, HEAD},
        {"upper-case ZIP", [](Json& b) { b["archive"] = "launcher-1.4.12.ZIP"; }, HEAD},
        {"archive letters", [](Json& b) { b["archive"] = "launcher-1.4a.zip"; }, HEAD},
        {"archive no digits", [](Json& b) { b["archive"] = "launcher-.zip"; }, HEAD},
        {"archive in folder", [](Json& b) { b["archive"] = "../launcher-1.zip"; }, HEAD},
        {"archive dots", [](Json& b) { b["archive"] = "launcher-..zip"; }, "accepted"},
        {"bytes max", [](Json& b) { b["bytes"] = MAX_RELEASE; }, "accepted"},
        {"bytes over max", [](Json& b) { b["bytes"] = MAX_RELEASE + 1; }, HEAD},
        {"bytes 0", [](Json& b) { b["bytes"] = 0; }, HEAD},
        {"bytes missing", [](Json& b) { b.erase("bytes"); }, HEAD},
        {"bytes true", [](Json& b) { b["bytes"] = true; }, HEAD},
        {"bytes fractional", [](Json& b) { b["bytes"] = 10.5; }, HEAD},
        {"bytes whole float", [](Json& b) { b["bytes"] = 10.0; }, "accepted"},
        {"upper-case digest", [](Json& b) { b["sha256"] = std::string(64, 'A'); }, HEAD},
        {"short digest", [](Json& b) { b["sha256"] = std::string(63, 'a'); }, HEAD},
        // Head members are tested before the file list.
        {"head before files",
         [](Json& b) {
             // Both members are wrong: an empty list alone would give LIST, so getting HEAD shows
             // which is tested first.
             b["format"] = 1;
             b["files"] = Json::array();
         },
         HEAD},
        {"body not an object", [](Json& b) { b = Json::array({1}); }, HEAD},
        {"extra member", [](Json& b) { b["notes"] = "ignored"; }, "accepted"},
    };
    for (const auto& c : cases) {
        Json body = valid_body();
        c.change(body);
        EXPECT_EQ(verdict(body), c.expected) << c.name;
    }
}

TEST(Metadata, TestsTheFileList) {
    // Replaces the whole list and leaves the head valid, so a refusal comes from the files.
    auto with_files = [](Json list) {
        Json body = valid_body();
        body["files"] = std::move(list);
        return verdict(body);
    };
    Json many = Json::array({entry("OstrelinClient.exe")});
    // The client and f1 to f2999 make 3000 entries, the most allowed; f3000 is the one too many.
    for (int i = 1; i < 3000; ++i)
        many.push_back(entry("f" + std::to_string(i)));
    EXPECT_EQ(with_files(many), "accepted");
    many.push_back(entry("f3000"));
    EXPECT_EQ(with_files(many), LIST);
    EXPECT_EQ(with_files(Json::array()), LIST);
    EXPECT_EQ(with_files(Json::object()), LIST);

    struct Case {
        const char* name;
        Json list;
        std::string expected;
    };
    // Put into the lists so that a missing client is not what refuses them.
    const Json client = entry("OstrelinClient.exe");
    // Paths are compared after case folding, where ß becomes ss, so "Straße.txt" and "STRASSE.TXT"
    // are duplicates. An entry's path is judged before its digest and size: a missing path gives
    // PATH and not FILE_, and so does "a:b" with a bad digest.
    const Case cases[] = {
        {"case-only duplicate", {client, entry("Data/A.bin"), entry("data/a.bin")}, FILE_},
        {"ß and SS", {client, entry("Straße.txt"), entry("STRASSE.TXT")}, FILE_},
        // Folding keeps them apart; Windows writes both "I": one file.
        {"dotless i and i", {client, entry("data/ı.txt"), entry("data/i.txt")}, FILE_},
        {"dotted capital I and i", {client, entry("data/İ.txt"), entry("data/i.txt")}, "accepted"},
        {"exact duplicate", {client, client}, FILE_},
        {"upper-case digest",
         {client, {{"path", "a"}, {"sha256", std::string(64, 'F')}, {"bytes", 1}}},
         FILE_},
        {"file of 0 bytes", {client, entry("empty", 0)}, "accepted"},
        {"file at max", {client, entry("big", MAX_RELEASE)}, "accepted"},
        {"file over max", {client, entry("big", MAX_RELEASE + 1)}, FILE_},
        {"negative size",
         {client, {{"path", "a"}, {"sha256", std::string(64, '0')}, {"bytes", -1}}},
         FILE_},
        {"size as string",
         {client, {{"path", "a"}, {"sha256", std::string(64, '0')}, {"bytes", "1"}}},
         FILE_},
        {"no bytes", {client, {{"path", "a"}, {"sha256", std::string(64, '0')}}}, FILE_},
        {"no digest", {client, {{"path", "a"}, {"bytes", 1}}}, FILE_},
        {"no path", {client, {{"sha256", std::string(64, '0')}, {"bytes", 1}}}, PATH},
        {"not an object", {client, "a"}, FILE_},
        {"bad path", {client, entry("a//b")}, PATH},
        {"bad name", {client, entry("a/CON")}, NAME},
        {"client only in a subfolder", {entry("bin/OstrelinClient.exe")}, NO_CLIENT},
        {"client in other case", {entry("ostrelinclient.EXE")}, "accepted"},
        {"path checked before digest",
         {client, {{"path", "a:b"}, {"sha256", "x"}, {"bytes", 1}}},
         PATH},
    };
    for (const auto& c : cases)
        EXPECT_EQ(with_files(c.list), c.expected) << c.name;
}

TEST(Metadata, ReadsDocumentsInUtf16) {
    std::string doc = signed_doc(valid_body());
    // The byte order mark of little-endian UTF-16. Following each character with a zero byte is
    // right only for ASCII, which holds here because the envelope is JSON around base64 text.
    std::string wide = "\xFF\xFE";
    for (char c : doc)
        wide += std::string{c, '\0'};
    EXPECT_EQ(metadata(wide, key().public_hex()), valid_body());
}

TEST(Relative, AppliesThePathRules) {
    struct Case {
        // A Json and not a string, so that a number and null can be cases too; both are refused
        // with PATH.
        Json path;
        std::string expected; // "accepted", PATH or NAME
    };
    // Device names are matched in any case and up to the first dot, so "nul.tar.gz" is refused.
    // COM and LPT are reserved with 1 to 9 and the superscripts ¹ ² ³, which leaves COM0, LPT10
    // and COM⁴ as ordinary names. The string with a zero byte is given its length, or it would end
    // at that byte and be just "a".
    const Case cases[] = {
        {"OstrelinClient.exe", "accepted"},
        {"data/sub/file.bin", "accepted"},
        {".config/settings", "accepted"},
        {"données/Straße.txt", "accepted"},
        {"COM0", "accepted"},
        {"LPT10", "accepted"},
        {"COM⁴", "accepted"},
        {"CONSOLE", "accepted"},
        {"a..b", "accepted"},
        {"", PATH},
        {1, PATH},
        {Json(), PATH},
        {"/etc/passwd", PATH},
        {"a\\b", PATH},
        {"C:/x", PATH},
        {"a:b", PATH},
        {"a//b", PATH},
        {"a/", PATH},
        {"./a", PATH},
        {"a/./b", PATH},
        {"../a", PATH},
        {"a/..", PATH},
        {"a/b.", NAME},
        {"a /b", NAME},
        {"CON", NAME},
        {"lpt1", NAME},
        {"Com9.log", NAME},
        {"nul.tar.gz", NAME},
        {"COM¹", NAME},
        {"com².txt", NAME},
        {"dir/LPT³.log", NAME},
        {"dir/aux", NAME},
        {"a<b", NAME},
        {"a>b", NAME},
        {"a\"b", NAME},
        {"a|b", NAME},
        {"a?b", NAME},
        {"a*b", NAME},
        {"a\tb", NAME},
        {std::string("a\0b", 3), NAME},
        {"a\x1f", NAME},
        // Whole-path rules come before segment rules.
        {"CON//x", PATH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.dump());
        EXPECT_EQ(message_of([&] { relative(c.path); }), c.expected);
    }
    // An accepted path comes back split at its slashes, one string for each segment.
    EXPECT_EQ(relative("a/b/c.txt"), (std::vector<std::string>{"a", "b", "c.txt"}));
}
