#include "client/client.hpp"

#include <fstream>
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

} // namespace client

int main(int argc, char** argv) {
    return client::run(std::vector<std::string>(argv, argv + argc));
}
