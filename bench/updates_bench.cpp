// The updates from pieces on their own (see updates.hpp); figures_bench runs
// them too, at its largest size.
//   updates_bench [MiB]   (default 64)

#include "updates.hpp"

#include "support/fixtures.hpp"
#include "support/tls.hpp"

#include <cstdlib>
#include <fstream>

using namespace ostrelin;

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    test::TempDir keys;
    const auto key = publish::PrivateKey::generate();
    const auto key_file = keys / "release.pem";
    std::ofstream(key_file) << key.pem();
    (void)test::certificates(); // the children trust the test authority
    updates(mib, key, key_file);
    return 0;
}
