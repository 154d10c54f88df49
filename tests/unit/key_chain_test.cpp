/*
 * Checks which signing keys a reader accepts when a document carries a chain of statements, each
 * made by one key to name its successor. Statements go into the envelope's "keys" member; metadata
 * starts from the trusted key, follows the chain and returns the body, while signer returns the
 * key it ends at. The last key of the chain has to be the signer, and every refusal is a
 * SignatureError. All tests share one set of generated keys.
 */
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace ostrelin;
using publish::PrivateKey;

namespace {

// K0 is the configured key; K1 and K2 its successors; X a stranger's key.
struct Keys {
    PrivateKey k0 = PrivateKey::generate(), k1 = PrivateKey::generate(),
               k2 = PrivateKey::generate(), x = PrivateKey::generate();
};

// Made once and kept until the process ends, so the references to keys in the case tables stay
// valid.
const Keys& keys() {
    static const Keys k;
    return k;
}

// Built anew on every call, and it has to come out equal each time, since the tests compare what
// metadata returns with a second call.
Json body() {
    return test::body_for({{"OstrelinClient.exe", "client"}}, 3, "2.0.0");
}

Json statement(const PrivateKey& by, const PrivateKey& successor) {
    return publish::key_statement(by, successor.public_hex());
}

// K0 -> K1 -> K2.
Json full_chain() {
    return Json::array({statement(keys().k0, keys().k1), statement(keys().k1, keys().k2)});
}

// signer takes and returns keys in this decoded form, while metadata takes the hexadecimal text.
std::string raw(const PrivateKey& key) {
    return crypto::public_key(key.public_hex());
}

} // namespace

TEST(KeyChain, DocumentVerifiesFromATrustedKeyThroughItsChain) {
    const Keys& k = keys();
    Json forged = statement(k.k0, k.k1);
    forged["key"] = k.k2.public_hex(); // K0 named K1, not K2
    // Here K0 signs the bare text of K1's key. The real key has signed the real successor, so a
    // refusal shows that a statement's signature must cover more than that text.
    Json undomained = statement(k.k0, k.k1);
    undomained["signature"] = base64::encode(k.k0.sign(k.k1.public_hex()));
    struct Case {
        const char* name;
        const PrivateKey& trusted; // the configured key, or the one the data root accepted
        const PrivateKey& signer;
        Json chain;
        bool accepted;
    };
    // Trust may start in the middle: with K1 trusted, K0 -> K1 -> K2 still leads to K2. It does
    // not run backwards, so K0 is refused once K1 is the trusted key.
    const Case cases[] = {
        {"no chain, configured key", k.k0, k.k0, Json::array(), true},
        {"one rotation", k.k0, k.k1, Json::array({statement(k.k0, k.k1)}), true},
        {"two rotations", k.k0, k.k2, full_chain(), true},
        {"from the accepted middle key", k.k1, k.k2, full_chain(), true},
        {"accepted key is the last", k.k2, k.k2, full_chain(), true},
        {"signed by a key before the last", k.k0, k.k1, full_chain(), false},
        {"signed by the anchor despite a chain", k.k0, k.k0, full_chain(), false},
        {"broken link", k.k0, k.k2, Json::array({statement(k.k0, k.k1), statement(k.x, k.k2)}),
         false},
        {"unanchored chain", k.k0, k.k1, Json::array({statement(k.x, k.k1)}), false},
        {"statement for another successor", k.k0, k.k2, Json::array({forged}), false},
        {"statement without the domain", k.k0, k.k1, Json::array({undomained}), false},
        {"old key after a rotation was accepted", k.k1, k.k0, Json::array(), false},
        {"old chain after a rotation was accepted", k.k2, k.k1,
         Json::array({statement(k.k0, k.k1)}), false},
    };
    for (const auto& c : cases) {
        const std::string doc = test::document(c.signer, body(), c.chain);
        if (c.accepted) {
            EXPECT_EQ(metadata(doc, c.trusted.public_hex()), body()) << c.name;
            EXPECT_EQ(signer(json::parse(doc), raw(c.trusted)), raw(c.signer)) << c.name;
        } else {
            // Refused as a bad signature is, with its message.
            EXPECT_THROW(metadata(doc, c.trusted.public_hex()), crypto::SignatureError) << c.name;
        }
    }
}

TEST(KeyChain, UnreadableChainsAreRefusedAsBadSignatures) {
    const Keys& k = keys();
    Json good = statement(k.k0, k.k1);
    // Spoils one member of a copy and leaves the rest of the good statement as it was.
    auto with = [&](const char* member, Json value) {
        Json s = good;
        s[member] = std::move(value);
        return Json::array({s});
    };
    Json long_chain = Json::array();
    // The <= makes MAX_CHAIN + 1 statements, one past the bound.
    for (std::size_t i = 0; i <= MAX_CHAIN; ++i)
        long_chain.push_back(good);
    const std::vector<std::pair<const char*, Json>> cases = {
        {"empty list", Json::array()},
        {"not a list", good},
        {"statement not an object", Json::array({"k"})},
        {"no signature", Json::array({Json{{"key", k.k1.public_hex()}}})},
        {"signature not base64", with("signature", "%%%")},
        {"key not hexadecimal", with("key", std::string(64, 'z'))},
        {"key too short", with("key", k.k1.public_hex().substr(2))},
        {"key of small order", with("key", "01" + std::string(62, '0'))},
        {"key a number", with("key", 7)},
        {"longer than the bound", long_chain},
    };
    for (const auto& [name, chain] : cases) {
        // The document is made without a chain and "keys" is set afterwards, so that values that
        // are not even lists can be tried. K1 signs it and K0 is trusted, so the good statement in
        // its place would have been accepted.
        Json envelope = json::parse(test::document(k.k1, body()));
        envelope["keys"] = chain;
        EXPECT_THROW(key_chain(envelope), crypto::SignatureError) << name;
        EXPECT_THROW(metadata(envelope.dump(), k.k0.public_hex()), crypto::SignatureError) << name;
    }
}

TEST(KeyChain, EnvelopeWithoutChainIsReadAsBefore) {
    const std::string doc = test::document(keys().k0, body());
    EXPECT_FALSE(json::parse(doc).contains("keys"));
    // A missing "keys" reads as an empty chain, whereas an empty list under "keys" is refused
    // above. Without a chain only the trusted key itself can be the signer.
    EXPECT_TRUE(key_chain(json::parse(doc)).empty());
    EXPECT_EQ(metadata(doc, keys().k0.public_hex()), body());
    EXPECT_THROW(metadata(doc, keys().k1.public_hex()), crypto::SignatureError);
}
