// What files.hpp means the same on every system, written once over the calls
// that each system makes its own way (files_native.hpp).

#include "platform/files.hpp"

#include "platform/files_native.hpp"

#include <algorithm>
#include <utility>

namespace fs = std::filesystem;

namespace ostrelin::platform {

bool link(const fs::path& path) { return examine(path).kind == Entry::Kind::link; }

void replace(const fs::path& target, const fs::path& temporary, std::string_view content) {
    {
        File file(temporary, File::Mode::truncate);
        file.write(content.data(), content.size());
        file.sync();
        file.close();
    }
    platform::rename(temporary, target);
    native::sync_rename(target);
}

void write(const fs::path& path, std::string_view content) {
    File file(path, File::Mode::truncate);
    file.write(content.data(), content.size());
    file.close();
}

std::string read(const fs::path& path) {
    File file(path, File::Mode::read);
    std::string content;
    char block[65536];
    while (std::size_t got = file.read(block, sizeof block))
        content.append(block, got);
    return content;
}

void remove_tree(const fs::path& path) {
    // examine() knows junctions and every other redirecting entry, which the
    // standard library takes for plain folders on Windows.
    if (examine(path).kind == Entry::Kind::folder)
        for (const auto& entry : list(path))
            platform::remove_tree(entry);
    platform::remove(path);
}

File::File(const fs::path& path, Mode mode) : path_(path), handle_(native::open(path, mode)) {}

File::~File() {
    if (handle_ != native::NONE) native::discard(handle_);
}

File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, native::NONE)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != native::NONE) native::discard(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, native::NONE);
    }
    return *this;
}

std::size_t File::read(void* data, std::size_t size) {
    return native::read(handle_, data, size, path_);
}

void File::write(const void* data, std::size_t size) {
    // Large writes go to the system in pieces: one 1 MiB write costs about
    // twice the processor time of four 256 KiB writes.
    constexpr std::size_t PIECE = 262'144;
    auto at = static_cast<const char*>(data);
    while (size > 0) {
        const std::size_t done = native::write(handle_, at, std::min(size, PIECE), path_);
        at += done;
        size -= done;
    }
}

std::uint64_t File::size() const { return native::size(handle_, path_); }

void File::seek(std::uint64_t offset) { native::seek(handle_, offset, path_); }

void File::sync() { native::sync(handle_, path_); }

void File::close() { native::close(std::exchange(handle_, native::NONE), path_); }

void File::permit_like(const fs::path& model) { native::permit_like(handle_, model, path_); }

void File::rename(const fs::path& to) {
    native::rename(handle_, path_, to);
    path_ = to;
}

} // namespace ostrelin::platform
