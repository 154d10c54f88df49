// Preparation and download through a transport of the test's own: a service
// held in memory that answers single ranges and can fail at any byte.

#include "release/pack.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <stdexcept>

using namespace ostrelin;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MIB = 1'048'576;

class Memory final : public Fetcher {
  public:
    // What the service holds, by URL.
    std::map<std::string, std::string> files;
    // The answer to the next archive request breaks once this many bytes of
    // its body have gone out.
    mutable std::optional<std::size_t> break_after;
    mutable std::vector<http::Request> seen;

    http::Response get(const http::Request& request, const http::ResponseFn& on_response,
                       const http::BodyFn& on_body) const override {
        seen.push_back(request);
        auto file = files.find(request.url);
        if (file == files.end()) throw http::HttpError("not found", 404);
        std::size_t from = 0;
        http::Response response{200, {}};
        for (const auto& [name, value] : request.headers)
            if (name == "Range") {
                from = std::stoul(value.substr(6));
                response = {206,
                            {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                   std::to_string(file->second.size() - 1) + "/" +
                                                   std::to_string(file->second.size())}}};
            }
        if (on_response) on_response(response);
        std::string_view rest = std::string_view(file->second).substr(from);
        std::optional<std::size_t> limit;
        if (!request.url.ends_with("stable.json")) limit = std::exchange(break_after, std::nullopt);
        // In odd pieces, as a network delivers them.
        for (std::size_t sent = 0; sent < rest.size();) {
            std::size_t piece = std::min<std::size_t>(rest.size() - sent, 77'777);
            if (limit && sent + piece > *limit) {
                on_body(rest.substr(sent, *limit - sent));
                throw http::HttpError("Connection reset by peer");
            }
            if (!on_body(rest.substr(sent, piece))) break;
            sent += piece;
        }
        return response;
    }
};

// Bytes that do not compress, so that the archive is as large as they are.
std::string noise(std::size_t size) {
    std::mt19937_64 random(7);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(random());
    return out;
}

std::string range_of(const http::Request& request) {
    for (const auto& [name, value] : request.headers)
        if (name == "Range") return value;
    return "";
}

} // namespace

TEST(Transport, APreparationGoesThroughTheFetcherItIsGiven) {
    test::TempDir dir;
    auto key = publish::PrivateKey::generate();
    test::write_tree(dir / "source",
                     {{"OstrelinClient.exe", "client"}, {"data/big.bin", noise(3 * MIB + 12345)}});
    auto packed = publish::pack(key, 1, "1.0.0", dir / "source", dir / "out", true);
    const std::string base = "https://service.invalid/downloads/";
    const std::string archive = test::read_file(packed.archive);
    auto memory = std::make_shared<Memory>();
    memory->files = {{base + "stable.json", test::read_file(packed.document)},
                     {base + "launcher-1.0.0.zip", archive}};
    Updater updater(dir / "data", key.public_hex(), {}, base, memory);

    // Broken inside the third block: the two whole blocks stay.
    memory->break_after = 2 * MIB + 1000;
    EXPECT_THROW(updater.prepare(), http::HttpError);
    EXPECT_EQ(fs::file_size(updater.data().partial("launcher-1.0.0.zip")), 2 * MIB);

    auto [current, previous] = updater.prepare();
    EXPECT_EQ(current.body, packed.body);
    EXPECT_FALSE(previous);
    EXPECT_TRUE(updater.checked(current.body));
    // The index was asked for, and missing; the part of the archive that came
    // is resumed rather than the index asked for again.
    ASSERT_EQ(memory->seen.size(), 5u);
    EXPECT_EQ(memory->seen[0].url, base + "stable.json");
    EXPECT_EQ(memory->seen[1].url, base + "launcher-1.0.0.pieces");
    EXPECT_EQ(range_of(memory->seen[2]), "");
    EXPECT_EQ(memory->seen[3].url, base + "stable.json");
    EXPECT_EQ(range_of(memory->seen[4]), "bytes=" + std::to_string(2 * MIB) + "-");
}
