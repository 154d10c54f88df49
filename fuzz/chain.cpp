// An envelope's key chain as it arrives from the network: any bytes, followed
// from the fixed test key. Seeds whose first link that key signed reach the
// later links.

#include "fuzz.hpp"

#include "support/crypto.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelin;
    Json envelope;
    std::vector<KeyLink> chain;
    std::vector<std::string> path;
    const std::string trusted = crypto::public_key(fuzz::public_key());
    try {
        envelope = json::parse(fuzz::bytes(data, size));
    } catch (const Json::parse_error&) {
        return 0;
    }
    try {
        chain = key_chain(envelope);
        path = key_path(envelope, trusted);
    } catch (const crypto::SignatureError&) {
        return 0; // refused as a bad signature, as most chains are
    }
    // Any other refusal (a type error, an unchecked access) escapes and is a finding.
    FUZZ_CHECK(chain.size() <= MAX_CHAIN);
    FUZZ_CHECK(path.front() == trusted && path.size() <= chain.size() + 1);
    // The path is the chain's tail, every link signed by the key before it.
    for (std::size_t i = 1; i < path.size(); ++i) {
        const KeyLink& link = chain[chain.size() - path.size() + i];
        FUZZ_CHECK(link.key == path[i]);
        crypto::verify(path[i - 1], key_statement(path[i - 1], path[i]), link.signature);
    }
    FUZZ_CHECK(signer(envelope, trusted) == path.back());
    return 0;
}
