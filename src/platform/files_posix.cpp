/*
 * Carries out the path functions and the native calls under File with POSIX calls and
 * std::filesystem. A handle is a file descriptor widened to Handle: open() hands it out, the calls
 * in between borrow it, and close() or discard() ends it. fail() builds its error from errno, so
 * nothing that may change errno can stand between a failed call and fail(). A replaced file passes
 * through open, write, sync and close before rename() and sync_rename() make its new name last.
 */
#include "platform/files.hpp"

#include "platform/files_native.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

} // namespace

// Made absolute first, as weakly_canonical may leave a relative path relative when its first part
// does not exist.
fs::path real(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

Entry examine(const fs::path& path, bool follow) {
    struct stat info;
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        // ENOTDIR means that a part above the name is no folder, so nothing can stand at the name:
        // missing, not an error.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        fail("cannot examine", path);
    }
    // Nanoseconds in one number: 5 s and 20 ns give 5'000'000'020.
    const std::int64_t modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    // Reached only without follow, since stat reports what a link leads to.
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

bool remove(const fs::path& path) { return fs::remove(path); }

namespace native {

namespace {

int descriptor(Handle handle) { return static_cast<int>(handle); }

// A descriptor closed on the way out of open() when it is refused.
struct Opened {
    int fd;
    // A negative fd owns nothing: the open failed, or open() has handed the descriptor on.
    ~Opened() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

Handle open(const fs::path& path, File::Mode mode) {
    if (mode == File::Mode::read || mode == File::Mode::sealed) {
        // A plain read follows a link at the final name; sealed fails on one.
        const int fd = ::open(path.c_str(),
                              O_RDONLY | O_CLOEXEC | (mode == File::Mode::sealed ? O_NOFOLLOW : 0));
        if (fd < 0) fail("cannot open", path);
        return fd;
    }
    if (mode == File::Mode::create) {
        // O_EXCL makes the check for an existing name and the creation one step, so two creators
        // cannot both succeed.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) fail("cannot create", path);
        return fd;
    }
    // Not through a link planted at the name, and not held up by a FIFO that
    // has no reader. Truncated only once known to be a regular file.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (mode == File::Mode::append) flags |= O_APPEND;
    Opened opened{::open(path.c_str(), flags, 0666)};
    if (opened.fd < 0) fail("cannot open", path);
    struct stat info;
    if (::fstat(opened.fd, &info) != 0) fail("cannot examine", path);
    if (!S_ISREG(info.st_mode)) {
        // fstat succeeded and left no error to report; ENXIO is also what opening a FIFO without a
        // reader gives.
        errno = ENXIO;
        fail("cannot open, not a regular file", path);
    }
    // Sets the status flags anew: O_NONBLOCK, wanted only for the opening, goes off, and O_APPEND
    // stays if it was asked for.
    if (::fcntl(opened.fd, F_SETFL, flags & O_APPEND) != 0) fail("cannot open", path);
    if (mode == File::Mode::truncate && info.st_size > 0 && ::ftruncate(opened.fd, 0) != 0)
        fail("cannot truncate", path);
    // Leaves -1 behind, or the destructor would close the descriptor being returned.
    return std::exchange(opened.fd, -1);
}

std::size_t read(Handle handle, void* data, std::size_t size, const fs::path& path) {
    for (;;) {
        const ssize_t got = ::read(descriptor(handle), data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail("cannot read", path);
    }
}

std::size_t write(Handle handle, const void* data, std::size_t size, const fs::path& path) {
    for (;;) {
        const ssize_t done = ::write(descriptor(handle), data, size);
        // May be less than size; File::write goes on from there. size must not be 0, as a result
        // of 0 is tried again.
        if (done > 0) return static_cast<std::size_t>(done);
        if (done < 0 && errno != EINTR) fail("cannot write", path);
    }
}

std::uint64_t size(Handle handle, const fs::path& path) {
    struct stat info;
    if (::fstat(descriptor(handle), &info) != 0) fail("cannot examine", path);
    return static_cast<std::uint64_t>(info.st_size);
}

void seek(Handle handle, std::uint64_t offset, const fs::path& path) {
    if (::lseek(descriptor(handle), static_cast<off_t>(offset), SEEK_SET) < 0)
        fail("cannot seek in", path);
}

void sync(Handle handle, const fs::path& path) {
    if (::fsync(descriptor(handle)) != 0) fail("cannot sync", path);
}

void close(Handle handle, const fs::path& path) {
    // Not tried again: File::close has already given up the handle, so its destructor will not
    // close it twice either.
    if (::close(descriptor(handle)) != 0) fail("cannot close", path);
}

void discard(Handle handle) noexcept { ::close(descriptor(handle)); }

// The new name is an entry of its folder, which is synced as a file is.
void sync_rename(const fs::path& target) {
    // A bare name has an empty parent, which stands for the current folder.
    const fs::path folder = target.parent_path();
    Opened opened{
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (opened.fd < 0) fail("cannot open folder", folder);
    if (::fsync(opened.fd) != 0) fail("cannot sync folder", folder);
}

void permit_like(Handle handle, const fs::path& model, const fs::path& path) {
    struct stat info;
    if (::stat(model.c_str(), &info) != 0) fail("cannot examine", model);
    // The mask drops the file type bits and the write bits of group and others: 0664 becomes 0644.
    if (::fchmod(descriptor(handle), info.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0)
        fail("cannot set the mode of", path);
}

void rename(Handle handle, const fs::path& from, const fs::path& to) {
    struct stat held, named;
    if (::fstat(descriptor(handle), &held) != 0) fail("cannot examine", from);
    if (::lstat(from.c_str(), &named) != 0) fail("cannot examine", from);
    // Device and inode together identify a file. lstat makes a link put at the name count as
    // itself, so it does not match.
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        errno = ESTALE;
        fail("cannot rename, the name no longer names the open file", from);
    }
    platform::rename(from, to);
    sync_rename(to);
}

} // namespace native

} // namespace ostrelin::platform
