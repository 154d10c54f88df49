#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", folder);
    int result = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (result != 0) fail("cannot sync folder", folder);
}

} // namespace

fs::path real(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

Entry examine(const fs::path& path, bool follow) {
    struct stat info;
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        fail("cannot examine", path);
    }
    const std::int64_t modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (S_ISLNK(info.st_mode)) return {Entry::Kind::link, 0, modified};
    if (S_ISREG(info.st_mode))
        return {Entry::Kind::regular, static_cast<std::uint64_t>(info.st_size), modified};
    if (S_ISDIR(info.st_mode)) return {Entry::Kind::folder, 0, modified};
    return {Entry::Kind::other, 0, modified};
}

void create_folders(const fs::path& path) { fs::create_directories(path); }

std::vector<fs::path> list(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path());
    return entries;
}

void rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw fs::filesystem_error("cannot rename", from, to,
                                   std::error_code(errno, std::generic_category()));
}

bool link(const fs::path& path) { return examine(path).kind == Entry::Kind::link; }

void replace(const fs::path& target, const fs::path& temporary, std::string_view content) {
    {
        File file(temporary, File::Mode::truncate);
        file.write(content.data(), content.size());
        file.sync();
        file.close();
    }
    platform::rename(temporary, target);
    sync_folder(target.parent_path());
}

void write(const fs::path& path, std::string_view content) {
    File file(path, File::Mode::truncate);
    file.write(content.data(), content.size());
    file.close();
}

bool remove(const fs::path& path) { return fs::remove(path); }

std::string read(const fs::path& path) {
    File file(path, File::Mode::read);
    std::string content;
    char block[65536];
    while (std::size_t got = file.read(block, sizeof block)) content.append(block, got);
    return content;
}

File::File(const fs::path& path, Mode mode) : path_(path) {
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::read: flags |= O_RDONLY; break;
    case Mode::truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    }
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) fail("cannot open", path);
    handle_ = fd;
}

File::~File() {
    if (handle_ >= 0) ::close(descriptor(handle_));
}

File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(descriptor(handle_));
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

std::size_t File::read(void* data, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(descriptor(handle_), data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail("cannot read", path_);
    }
}

void File::write(const void* data, std::size_t size) {
    // Large writes go to the system in pieces: one 1 MiB write costs about
    // twice the processor time of four 256 KiB writes.
    constexpr std::size_t PIECE = 262'144;
    auto at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = ::write(descriptor(handle_), at, std::min(size, PIECE));
        if (done < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path_);
        }
        at += done;
        size -= static_cast<std::size_t>(done);
    }
}

std::uint64_t File::size() const {
    struct stat info;
    if (::fstat(descriptor(handle_), &info) != 0) fail("cannot examine", path_);
    return static_cast<std::uint64_t>(info.st_size);
}

void File::seek(std::uint64_t offset) {
    if (::lseek(descriptor(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
        fail("cannot seek in", path_);
}

void File::sync() {
    if (::fsync(descriptor(handle_)) != 0) fail("cannot sync", path_);
}

void File::close() {
    int fd = descriptor(handle_);
    handle_ = -1;
    if (::close(fd) != 0) fail("cannot close", path_);
}

} // namespace ostrelin::platform
