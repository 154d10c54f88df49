#include "client/client.hpp"

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

namespace client {

void linger(const std::filesystem::path& folder) {
    // A tracee that has ended is reported to its tracer alone, and to its
    // parent only once the tracer has gone.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    pid_t self = ::getpid();
    if (::fork() == 0) {
        if (::ptrace(PTRACE_SEIZE, self, nullptr, nullptr) == 0)
            std::ofstream(folder / "held.txt") << "held\n";
        run_until_quit(folder);
        ::_exit(0);
    }
    run_until_quit(folder);
}

void list_descriptors(const std::filesystem::path& file) {
    // Listed before the file is opened, which takes a descriptor of its own.
    std::string names;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == std::to_string(::dirfd(listing))) continue;
            names += name + '\n';
        }
        ::closedir(listing);
    }
    std::ofstream(file, std::ios::trunc) << names;
}

} // namespace client

int main(int argc, char** argv) {
    return client::run(std::vector<std::string>(argv, argv + argc));
}
