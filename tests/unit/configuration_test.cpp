#include "bootstrap/configuration.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ostrelin::bootstrap::configuration;
using ostrelin::bootstrap::ConfigurationError;

const std::string KEY = ostrelin::publish::PrivateKey::generate().public_hex();

TEST(Configuration, DownloadsBaseReplacesTheBuiltInOneOnlyWhenSet) {
    struct Case {
        std::string value; // JSON text of "downloads_base"; empty: absent
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"null", std::nullopt},
        {"false", std::nullopt},
        {"0", std::nullopt},
        {"0.0", std::nullopt},
        {R"("")", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
        {R"("https://127.0.0.1:8443/downloads/")", "https://127.0.0.1:8443/downloads/"},
    };
    for (const auto& [value, base] : cases) {
        std::string text = R"({"public_key": ")" + KEY + "\"";
        if (!value.empty()) text += R"(, "downloads_base": )" + value;
        text += "}";
        auto settings = configuration(text);
        EXPECT_EQ(settings.public_key, KEY) << text;
        EXPECT_EQ(settings.downloads_base, base) << text;
    }
}

TEST(Configuration, RefusesWhatCannotBeUsed) {
    const std::string refused[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"public_key": 5})",
        R"({"public_key": null})",
        "\xEF\xBB\xBF{\"public_key\": \"" + KEY + "\"}",
        R"({"public_key": ")" + KEY + R"(", "downloads_base": true})",
        R"({"public_key": ")" + KEY + R"(", "downloads_base": ["https://x/"]})",
    };
    for (const auto& text : refused) {
        EXPECT_ANY_THROW(configuration(text)) << text;
    }
    EXPECT_THROW(configuration(std::string_view("{}")), ConfigurationError);

    // Keys that anyone can sign releases for, or that are no key at all.
    const std::string unusable[] = {
        std::string(64, '0'),                // a point of small order
        "01" + std::string(62, '0'),         // the neutral element
        "ed" + std::string(60, 'f') + "7f",  // y = p: non-canonical
        KEY.substr(0, 62),                   // too short
        KEY + "00",                          // too long
        "0x" + KEY.substr(2),                // not hexadecimal
    };
    for (const auto& key : unusable)
        EXPECT_THROW(configuration(R"({"public_key": ")" + key + "\"}"), ConfigurationError)
            << key;
}

TEST(Configuration, RefusesTheShippedPlaceholderKey) {
    // Deployments put their own key in; the one in the sources signs for anyone.
    const auto shipped = ostrelin::test::build_dir() / "src" / "bootstrap" /
                         std::string(ostrelin::bootstrap::CONFIGURATION);
    EXPECT_THROW(ostrelin::bootstrap::load(shipped), ConfigurationError);
}

} // namespace
