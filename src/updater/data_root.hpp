#pragma once
// The data root: every name in it, and every record kept there. Nothing else
// spells a name of the data root or reads or writes a record.

#include "support/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin {

// The data root's own name, in the user's local application data.
inline constexpr std::string_view DATA_ROOT = "OstrelinFRLauncher";

// The active record as it stands on disk, taken without reading it: enough to
// notice that something else has written, replaced or deleted it.
struct Stamp {
    bool present = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const Stamp&) const = default;
};

// The last "stable.json" received whole, as it came, with where it came from
// and the validators of its answer: what a later start asks the service
// whether it still holds.
struct Kept {
    std::string url;
    std::string document;
    std::optional<std::string> etag{};
    std::optional<std::string> last_modified{};
    bool operator==(const Kept&) const = default;
};

class DataRoot {
  public:
    explicit DataRoot(std::filesystem::path root) : root_(std::move(root)) {}
    // The data root in parent, the user's local application data.
    static DataRoot in(const std::filesystem::path& parent);

    const std::filesystem::path& path() const { return root_; }
    // Creates the data root, with any missing parents.
    void create() const;

    // The bootstrap's log, "bootstrap.log".
    std::filesystem::path log() const;
    // The ready file, "ready.txt", as a full path: the client is given it.
    std::filesystem::path ready() const;
    // "versions", and the version folder of a release's "version" in it.
    std::filesystem::path versions() const;
    std::filesystem::path folder(std::string_view version) const;
    // "downloads", and the partial archive of a release's "archive" in it.
    std::filesystem::path downloads() const;
    std::filesystem::path partial(std::string_view archive) const;
    // The partial archive's name alone.
    static std::string partial_name(std::string_view archive);
    // Where an install from pieces assembles one file of that release before
    // moving it into the version folder.
    std::filesystem::path assembly(std::string_view archive) const;

    // The active record's text; none when there is none. Errors of reading
    // pass through.
    std::optional<std::string> active() const;
    // Makes content the active record in one durable step, unless it already
    // holds exactly that text.
    void activate(std::string_view content) const;
    Stamp stamp() const;

    // The failed record as parsed JSON (any value); none when there is none.
    // Errors of reading or parsing pass through.
    std::optional<Json> failed() const;
    // Records serial as the release that last failed to come up.
    void fail(std::int64_t serial) const;

    // The release key accepted last, "release-key.json", as its hexadecimal
    // text; none when there is none. Errors of reading or parsing pass through.
    std::optional<std::string> release_key() const;
    // Records key (hexadecimal) as the release key, in one durable step.
    void accept_key(std::string_view key) const;

    // The versions of carried bootstrap programs that failed their check,
    // "bootstrap-refused.json": none of them is tried again. Empty when there
    // is none; errors of reading or parsing pass through.
    std::vector<std::string> refused_programs() const;
    // Records versions as those, in one durable step.
    void refuse_programs(const std::vector<std::string>& versions) const;
    // The kept "stable.json", "stable.json" in the data root.
    std::filesystem::path kept_document() const;
    // The kept copy; none when there is none. A copy that cannot be read or
    // does not match its record (its size and digest) is an error.
    std::optional<Kept> kept() const;
    // Keeps copy in place of the last one, in durable steps.
    void keep(const Kept& copy) const;

    // The release whose install from pieces last failed without an answer
    // (a connection reset, a proxy that drops ranges), "pieces-failed.json":
    // its "version"; none when there is none. Errors of reading or parsing
    // pass through.
    std::optional<std::string> piece_failure() const;
    // Records version as that release; none deletes the record.
    void record_piece_failure(const std::optional<std::string>& version) const;

  private:
    std::filesystem::path root_;
};

} // namespace ostrelin
