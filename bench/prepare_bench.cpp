// The up-to-date start: the offered release is the active one and its folder
// is intact, so prepare fetches "stable.json" and checks every installed file.
// Compared with sha256sum over the same files and with the bound that
// `openssl speed -evp sha256` gives for the same number of bytes.
//   prepare_bench [MiB]   (default 512, in 200 files)
// Target: prepare within 1.15x of the OpenSSL bound.

#include "measure.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using namespace ostrelin;

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Bytes per second of `openssl speed -evp sha256` at its largest block size.
double openssl_rate() {
    std::string out = run("openssl speed -seconds 2 -evp sha256 2>/dev/null | tail -1");
    // "sha256  ...  1234567.89k" : the last column, in thousands of bytes per second.
    std::istringstream fields(out);
    std::string field, last;
    while (fields >> field)
        last = field;
    return std::atof(last.c_str()) * 1000.0;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    const int count = 200;
    const std::uint64_t each = static_cast<std::uint64_t>(mib) * 1024 * 1024 / count;

    test::TempDir dir;
    test::Server server;
    auto key = publish::PrivateKey::generate();
    Updater updater(dir / "root", key.public_hex(), {}, server.base());

    Json files = Json::array();
    fs::path folder = dir / "root" / "versions" / "1.0.0";
    std::mt19937_64 random(7);
    std::string content(each, '\0');
    for (int i = 0; i < count; ++i) {
        for (auto& c : content)
            c = static_cast<char>(random());
        std::string path = i == 0 ? "OstrelinClient.exe" : "data/file" + std::to_string(i) + ".bin";
        test::write_file(folder / path, content);
        files.push_back({{"path", path}, {"sha256", crypto::sha256_hex(content)}, {"bytes", each}});
    }
    Json body = {{"format", FORMAT},   {"serial", 1},
                 {"version", "1.0.0"}, {"archive", "launcher-1.0.0.zip"},
                 {"bytes", 1},         {"sha256", std::string(64, '0')},
                 {"files", files}};
    std::string document = test::document(key, body);
    server.serve("/stable.json", {document});
    updater.activate(Release{json::parse(document), body});
    std::system(
        ("cat -- '" + folder.string() + "'/data/* > /dev/null").c_str()); // warm the page cache

    auto start = Clock::now();
    auto [current, previous] = updater.prepare();
    double ours = seconds_since(start);
    if (server.count() != 1 || current.serial() != 1) return 1;

    start = Clock::now();
    run("cd '" + folder.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null");
    double sha256sum = seconds_since(start);

    double rate = openssl_rate();
    double bound = static_cast<double>(each) * count / rate;

    std::printf("release        %d files, %ld MiB\n", count, mib);
    std::printf("prepare        %.3f s\n", ours);
    std::printf("sha256sum      %.3f s\n", sha256sum);
    std::printf("openssl bound  %.3f s  (%.0f MiB/s)\n", bound, rate / 1048576);
    std::printf("ratio          %.2f of the bound (target <= 1.15)\n", ours / bound);
    return 0;
}
