#include "platform/instance.hpp"

#include "platform/places.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ostrelin::platform {

namespace {

// The user's runtime directory, else the data root's parent.
std::optional<fs::path> lock_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return fs::path(runtime);
    return local_data();
}

// A file name made from the guard's name: "Local\Name" -> "Local-Name.lock".
std::string lock_name(std::string_view name) {
    std::string file(name);
    for (char& c : file)
        if (c == '\\' || c == '/') c = '-';
    return file + ".lock";
}

// The descriptor that holds the lock on path, or -1; running tells whether
// another holder kept it.
int take(const fs::path& path, bool& running) {
    // Close-on-exec so that the client never holds the lock; never through a
    // link, so that nobody can redirect the lock onto another file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        running = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

Instance::Instance(std::string_view name) {
    auto folder = lock_folder();
    if (!folder) return;
    handle_ = take(*folder / lock_name(name), running_);
}

Instance::~Instance() {
    release();
}

void Instance::release() {
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

} // namespace ostrelin::platform

namespace ostrelin::platform {

Lock::Lock(const fs::path& path) {
    handle_ = take(path, running_);
}

Lock::~Lock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

} // namespace ostrelin::platform
