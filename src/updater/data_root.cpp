// The data root's names and records.

#include "updater/data_root.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "support/crypto.hpp"

#include <exception>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrelin {

namespace {

bool missing(const fs::path& path) {
    return platform::examine(path, true).kind == platform::Entry::Kind::missing;
}

} // namespace

DataRoot DataRoot::in(const fs::path& parent) {
    return DataRoot(parent / platform::utf8_path(DATA_ROOT));
}

void DataRoot::create() const {
    platform::create_folders(root_);
}

fs::path DataRoot::log() const {
    return root_ / "bootstrap.log";
}

fs::path DataRoot::ready() const {
    return fs::absolute(root_) / "ready.txt";
}

fs::path DataRoot::versions() const {
    return root_ / "versions";
}

fs::path DataRoot::folder(std::string_view version) const {
    return versions() / platform::utf8_path(version);
}

fs::path DataRoot::downloads() const {
    return root_ / "downloads";
}

std::string DataRoot::partial_name(std::string_view archive) {
    return std::string(archive) + ".part";
}

fs::path DataRoot::partial(std::string_view archive) const {
    return downloads() / platform::utf8_path(partial_name(archive));
}

fs::path DataRoot::assembly(std::string_view archive) const {
    return downloads() / platform::utf8_path(std::string(archive) + ".assembly");
}

std::optional<std::string> DataRoot::active() const {
    const fs::path record = root_ / "active.json";
    if (missing(record)) return std::nullopt;
    return platform::read(record);
}

void DataRoot::activate(std::string_view content) const {
    // A durable write of the same text would wear the disk and wake every
    // scanner for nothing.
    const fs::path record = root_ / "active.json";
    try {
        if (platform::read(record) == content) return;
    } catch (const std::exception&) {
        // Missing or unreadable: written again.
    }
    platform::replace(record, root_ / "active.tmp", content);
}

Stamp DataRoot::stamp() const {
    // The entry itself: on Windows this opens nothing, so no scanner wakes.
    const platform::Entry entry = platform::examine(root_ / "active.json");
    if (entry.kind == platform::Entry::Kind::missing) return {};
    return {true, entry.size, entry.modified};
}

std::optional<Json> DataRoot::failed() const {
    const fs::path record = root_ / "failed.json";
    if (missing(record)) return std::nullopt;
    return json::parse(platform::read(record));
}

void DataRoot::fail(std::int64_t serial) const {
    // Durable like the active record: a torn one would be ignored, which costs
    // one more try of the failed release, but an empty one after a power cut
    // must not be what the next start finds when it can be avoided.
    platform::replace(root_ / "failed.json", root_ / "failed.tmp",
                      json::write(Json{{"serial", serial}}));
}

std::optional<std::string> DataRoot::release_key() const {
    const fs::path record = root_ / "release-key.json";
    if (missing(record)) return std::nullopt;
    return json::parse(platform::read(record)).at("key").get<std::string>();
}

void DataRoot::accept_key(std::string_view key) const {
    // A torn record would give the older keys back their say.
    platform::replace(root_ / "release-key.json", root_ / "release-key.tmp",
                      json::write(Json{{"key", std::string(key)}}));
}

std::vector<std::string> DataRoot::refused_programs() const {
    const fs::path record = root_ / "bootstrap-refused.json";
    if (missing(record)) return {};
    return json::parse(platform::read(record)).at("versions").get<std::vector<std::string>>();
}

void DataRoot::refuse_programs(const std::vector<std::string>& versions) const {
    platform::replace(root_ / "bootstrap-refused.json", root_ / "bootstrap-refused.tmp",
                      json::write(Json{{"versions", versions}}));
}

fs::path DataRoot::kept_document() const {
    return root_ / "stable.json";
}

std::optional<Kept> DataRoot::kept() const {
    // The record is written last: without it there is no copy to speak of.
    const fs::path record = root_ / "stable-validators.json";
    if (missing(record)) return std::nullopt;
    const Json fields = json::parse(platform::read(record));
    Kept copy{fields.at("url").get<std::string>(), platform::read(kept_document())};
    if (fields.at("bytes").get<std::uint64_t>() != copy.document.size() ||
        fields.at("sha256").get<std::string>() != crypto::sha256_hex(copy.document))
        throw std::runtime_error("the copy does not match its record");
    if (fields.contains("etag")) copy.etag = fields.at("etag").get<std::string>();
    if (fields.contains("last_modified"))
        copy.last_modified = fields.at("last_modified").get<std::string>();
    return copy;
}

void DataRoot::keep(const Kept& copy) const {
    // The document first, then the record that names its size and digest: a
    // crash between the two leaves a copy that no longer matches, which is
    // ignored, never one that answers for another document.
    Json fields{{"url", copy.url},
                {"bytes", copy.document.size()},
                {"sha256", crypto::sha256_hex(copy.document)}};
    if (copy.etag) fields["etag"] = *copy.etag;
    if (copy.last_modified) fields["last_modified"] = *copy.last_modified;
    const std::string record = json::write(fields);
    platform::replace(kept_document(), root_ / "stable.tmp", copy.document);
    platform::replace(root_ / "stable-validators.json", root_ / "stable-validators.tmp", record);
}

std::optional<std::string> DataRoot::piece_failure() const {
    const fs::path record = root_ / "pieces-failed.json";
    if (missing(record)) return std::nullopt;
    return json::parse(platform::read(record)).at("version").get<std::string>();
}

void DataRoot::record_piece_failure(const std::optional<std::string>& version) const {
    const fs::path record = root_ / "pieces-failed.json";
    if (!version) {
        if (!missing(record)) platform::remove(record);
        return;
    }
    // Torn, it is only ignored: the next start tries the pieces once more.
    platform::replace(record, root_ / "pieces-failed.tmp", json::write(Json{{"version", *version}}));
}

} // namespace ostrelin
