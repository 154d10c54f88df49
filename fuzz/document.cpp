// The release document as it arrives from the network: any bytes, verified
// with the fixed test key. Seeds signed with that key reach the body rules.

#include "fuzz.hpp"

#include "updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelin;
    Json body;
    try {
        body = metadata(fuzz::bytes(data, size), fuzz::public_key());
    } catch (const std::exception&) {
        return 0; // refused, as most inputs are
    }
    fuzz::accepted(body);
    return 0;
}
