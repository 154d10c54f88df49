// One GET with the program's HTTP client, for the test of the root
// certificates built into the Windows program (tests/wine):
//   fetch URL OUT    writes "ok" and the body to OUT, or "error" and the reason
// Built twice: with the program's own roots, and with the test authority alone
// in their place (tests/windows/CMakeLists.txt).

#include "support/http.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    std::u8string url = fs::path(argv[1]).u8string();
    std::string result;
    try {
        ostrelin::http::Request request{std::string(url.begin(), url.end()), {},
                                        std::chrono::seconds(30)};
        result = "ok\n" + ostrelin::http::fetch(request, 1 << 16);
    } catch (const std::exception& failure) {
        result = std::string("error\n") + failure.what();
    }
    std::ofstream(fs::path(argv[2]), std::ios::binary) << result;
    return 0;
}
