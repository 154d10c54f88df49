// The data root's names and records.

#include "updater/data_root.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"

#include <exception>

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

} // namespace ostrelin
