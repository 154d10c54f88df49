#include "bootstrap/configuration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ostrelin::bootstrap::configuration;
using ostrelin::bootstrap::ConfigurationError;

const std::string KEY(64, 'a');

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
}

} // namespace
