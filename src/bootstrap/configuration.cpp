/*
 * Turns the JSON text shipped beside the program into a checked Configuration: load reads the
 * file, configuration parses and validates it, and the caller gets either a complete result or an
 * exception.
 */
#include "bootstrap/configuration.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace ostrelin::bootstrap {

namespace {

// Null, false, zero and empty values leave the built-in setting in place.
bool empty(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    // Parsed text leaves only arrays and objects here: [] and {} count as unset, while [0] is a
    // value and is refused later as not a text.
    return value.empty();
}

} // namespace

Configuration configuration(std::string_view text) {
    Json document = json::parse_utf8(text);
    if (!document.is_object()) throw ConfigurationError("the configuration is not a JSON object");
    auto key = document.find("public_key");
    if (key == document.end() || !key->is_string())
        throw ConfigurationError("the configuration has no \"public_key\" text");

    // A key that anyone can sign for would let any server install what it likes.
    try {
        // The result is dropped; the call is made for the SignatureError it throws on an unusable
        // key.
        crypto::public_key(key->get_ref<const std::string&>());
    } catch (const crypto::SignatureError& unusable) {
        throw ConfigurationError(std::string("the configuration's \"public_key\": ") +
                                 unusable.what());
    }

    Configuration result{key->get<std::string>(), std::nullopt};
    auto base = document.find("downloads_base");
    // Emptiness is tested before the type, so 0 or false leaves downloads_base unset, whereas 5 or
    // true throws.
    if (base != document.end() && !empty(*base)) {
        if (!base->is_string())
            throw ConfigurationError("the configuration's \"downloads_base\" is not a text");
        result.downloads_base = base->get<std::string>();
    }
    return result;
}

Configuration load(const std::filesystem::path& file) {
    return configuration(platform::read(file));
}

} // namespace ostrelin::bootstrap
