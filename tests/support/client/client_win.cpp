#include "client/client.hpp"

#include "platform/utf8.hpp"

#include <fstream>

namespace client {

// Windows ends a terminated process for its parent at once.
void linger(const std::filesystem::path& folder) {
    run_until_quit(folder);
}

void list_descriptors(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::trunc);
}

} // namespace client

// The arguments in UTF-16, as Windows passes them.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(ostrelin::platform::utf8(std::filesystem::path(argv[i])));
    return client::run(arguments);
}
