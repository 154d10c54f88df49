// The release body behind a valid signature: the fuzzed bytes are the
// payload, signed with the fixed test key, so every input reaches the rules of
// the body (fields, sizes, paths, Windows names, names that fold alike).

#include "fuzz.hpp"

#include <algorithm>

#include "updater/pieces.hpp"
#include "updater/renewal.hpp"
#include "updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelin;
    const std::string document = fuzz::document(fuzz::bytes(data, size));
    Json body;
    try {
        body = metadata(document, fuzz::public_key());
    } catch (const UpdateError&) {
        return 0;
    } catch (const Json::parse_error&) {
        return 0; // the payload is not JSON text
    }
    // Any other refusal (a type error, an unchecked access) escapes and is a finding.
    fuzz::accepted(body);
    // A malformed "pieces" leaves the release valid; only the index is refused.
    try {
        pieces::named(body);
    } catch (const pieces::IndexError&) {
    }
    // So does a malformed "bootstrap": only the carried program is ignored.
    for (const char* system : {"windows", "linux"}) {
        try {
            if (auto program = carried(body, system))
                FUZZ_CHECK(std::any_of(body.at("files").begin(), body.at("files").end(),
                                       [&](const Json& file) { return file.at("path") == program->file.path; }));
        } catch (const UpdateError&) {
        }
    }
    FUZZ_CHECK(json::equal(body, json::parse(fuzz::bytes(data, size))));
    return 0;
}
