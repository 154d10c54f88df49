#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/json.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

using namespace ostrelin;
using publish::PrivateKey;
namespace fs = std::filesystem;

namespace {

struct KeyRecord : ::testing::Test {
    PrivateKey k0 = PrivateKey::generate(), k1 = PrivateKey::generate(),
               k2 = PrivateKey::generate();
    test::TempDir dir;
    fs::path root = dir / "OstrelinFRLauncher";
    std::vector<std::string> lines;
    Updater updater{root, k0.public_hex()};

    KeyRecord() {
        updater.logging(Log([this](const std::string& line) { lines.push_back(line); }));
    }

    // A release signed by key, carrying chain, verified as the data root stands.
    Release release(const PrivateKey& key, const Json& chain, std::int64_t serial) {
        std::string doc =
            test::document(key, test::body_for({{"OstrelinClient.exe", "c"}}, serial), chain);
        return Release{json::parse(doc), metadata(doc, updater.release_key())};
    }
    Json chain(std::initializer_list<const PrivateKey*> keys) const {
        Json out = Json::array();
        for (auto previous = keys.begin(); previous + 1 != keys.end(); ++previous)
            out.push_back(publish::key_statement(**previous, previous[1]->public_hex()));
        return out;
    }
    std::int64_t active_serial() const { return updater.local()->serial(); }
};

} // namespace

TEST_F(KeyRecord, ActivatingUnderASuccessorRecordsItAndRefusesOlderKeys) {
    updater.activate(release(k0, Json::array(), 1));
    EXPECT_FALSE(fs::exists(root / "release-key.json")) << "no rotation, nothing to record";

    updater.activate(release(k1, chain({&k0, &k1}), 2));
    EXPECT_EQ(updater.data().release_key(), k1.public_hex());
    EXPECT_EQ(updater.release_key(), k1.public_hex());
    EXPECT_FALSE(fs::exists(root / "release-key.tmp"));
    EXPECT_EQ(active_serial(), 2) << "the active record keeps the chain it was verified with";

    // The configured key alone no longer signs for this data root.
    const std::string old = test::document(k0, test::body_for({{"OstrelinClient.exe", "c"}}, 3));
    EXPECT_THROW(metadata(old, updater.release_key()), crypto::SignatureError);
    updater.data().activate(old); // as if written behind the bootstrap's back
    EXPECT_THROW(updater.local(), crypto::SignatureError);

    // A further rotation, whose chain is carried whole, moves the record on.
    updater.activate(release(k2, chain({&k0, &k1, &k2}), 4));
    EXPECT_EQ(updater.data().release_key(), k2.public_hex());
    EXPECT_EQ(active_serial(), 4);
    EXPECT_THROW(release(k1, chain({&k0, &k1}), 5), crypto::SignatureError);
}

TEST_F(KeyRecord, LostOrDamagedRecordFallsBackToTheConfiguredKeyAndTheChain) {
    updater.activate(release(k2, chain({&k0, &k1, &k2}), 2));
    ASSERT_EQ(updater.data().release_key(), k2.public_hex());
    for (const char* damage : {"", "{\"key\": 5}", "{\"key\": \"00\"}", "[]"}) {
        if (*damage)
            test::write_file(root / "release-key.json", damage);
        else
            fs::remove(root / "release-key.json");
        lines.clear();
        EXPECT_EQ(updater.release_key(), k0.public_hex()) << damage;
        EXPECT_EQ(active_serial(), 2) << damage;
        EXPECT_EQ(lines.empty(), !*damage) << damage;
    }
    // Activating again records the key anew.
    fs::remove(root / "release-key.json");
    updater.activate(*updater.local());
    EXPECT_EQ(updater.data().release_key(), k2.public_hex());
}

// A record that is there but cannot be read (a folder in its place, as a file
// held past the retries or an I/O error leaves it unreadable): no document is
// verified from the configured key in its stead, so the older key's release is
// not taken; the installed release starts.
TEST_F(KeyRecord, RecordThatCannotBeReadMeansNoUpdateInThatStart) {
    test::Server server;
    Updater online{root, k0.public_hex(), {}, server.base()};
    online.logging(Log([this](const std::string& line) { lines.push_back(line.substr(25)); }));
    const Release active = release(k1, chain({&k0, &k1}), 2);
    test::write_tree(updater.folder(active.body), {{"OstrelinClient.exe", "c"}});
    updater.activate(active);
    ASSERT_EQ(updater.data().release_key(), k1.public_hex());
    server.serve("/stable.json",
                 {test::document(k0, test::body_for({{"OstrelinClient.exe", "c"}}, 3))});

    fs::remove(root / "release-key.json");
    fs::create_directory(root / "release-key.json");
    EXPECT_THROW(online.release_key(), std::system_error);
    EXPECT_THROW(online.local(), std::system_error) << "the check mode refuses as well";
    lines.clear();
    auto [current, previous] = online.prepare();
    EXPECT_EQ(current.serial(), 2);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->serial(), 2);
    EXPECT_EQ(server.count(), 0u) << "nothing is fetched that could not be verified";
    EXPECT_TRUE(test::in_order(lines, {"release key record cannot be read, no update in this start",
                                       "decision: fallback to the installed serial 2"}));

    // Readable again: the record refuses the older key's release as before.
    fs::remove(root / "release-key.json");
    online.data().accept_key(k1.public_hex());
    lines.clear();
    std::tie(current, previous) = online.prepare();
    EXPECT_EQ(current.serial(), 2);
    EXPECT_EQ(server.count(), 1u);
}
