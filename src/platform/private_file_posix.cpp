/*
 * Creates the file, sets its mode, then writes, flushes and closes it. A failure after creation
 * lands in one handler, which closes the descriptor if still open, removes the file and rethrows.
 */
#include "platform/private_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelin::platform {

namespace {

// Takes the reason from errno, so call it before anything else can change that.
[[noreturn]] void fail(const std::filesystem::path& path, const char* what) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(errno, std::generic_category()));
}

} // namespace

void create_private(const std::filesystem::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Outside the try block: a file that was already there must not reach the unlink below.
    if (fd < 0) fail(path, "cannot create");
    try {
        // The umask may only have narrowed 0600; make the mode exact.
        if (::fchmod(fd, 0600) != 0) fail(path, "cannot set the mode of");
        const char* data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            ssize_t written = ::write(fd, data, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                fail(path, "cannot write");
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        if (::fsync(fd) != 0) fail(path, "cannot flush");
        int closed = ::close(fd);
        // Cleared before the check, so that the handler does not close the same number twice.
        fd = -1;
        if (closed != 0) fail(path, "cannot close");
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
}

} // namespace ostrelin::platform
