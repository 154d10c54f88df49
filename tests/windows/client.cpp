// The stand-in client for the end-to-end start under Wine, installed in the
// test release as "OstrelinClient.exe": it writes its arguments and working
// directory to "arguments.txt" beside itself (UTF-8, one per line), creates the
// ready file that "--ready-file" names and exits.

#include "platform/places.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    {
        std::ofstream out(ostrelin::platform::resources() / "arguments.txt", std::ios::binary);
        for (int i = 0; i < argc; ++i)
            out << utf8(argv[i]) << '\n';
        out << utf8(fs::current_path()) << '\n';
    }
    if (argc != 3 || std::wstring(argv[1]) != L"--ready-file") return 2;
    std::ofstream(fs::path(argv[2])) << "ready\n";
    return 0;
}
