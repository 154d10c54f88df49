// Reading hostile release documents: envelopes of about 1 MiB (the most that
// is fetched) built to be costly to read, next to `metadata` on a genuine
// document of 3000 files. Each is read by metadata (envelope, signature,
// body), as a start does, and by the JSON reader alone.
//   document_bench   (no size: a start reads at most 1 MiB of "stable.json";
//                     the nested arrays and the long string and number take
//                     as many bytes as the 100,000 members)
// Target: every hostile document within a few times the genuine one.

#include "measure.hpp"
#include "support/fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using bench::Clock;
using bench::seconds_since;
using namespace ostrelin;

namespace {

// The best of a few runs, in seconds.
double best(const std::function<void()>& run, int times = 5) {
    double least = 1e9;
    for (int i = 0; i < times; ++i) {
        auto start = Clock::now();
        run();
        least = std::min(least, seconds_since(start));
    }
    return least;
}

// A signed envelope with extra members written in after "signature".
std::string with_extra(const std::string& document, const std::string& members) {
    std::string text = document;
    text.insert(text.size() - 1, members);
    return text;
}

} // namespace

int main() {
    const long count = 100000;
    auto key = publish::PrivateKey::generate();
    const std::string public_key = key.public_hex();

    test::Tree tree;
    for (int i = 0; i < 3000; ++i)
        tree["data/file" + std::to_string(i) + ".bin"] = std::to_string(i);
    tree["OstrelinClient.exe"] = "client";
    tree.erase("data/file0.bin");
    const std::string genuine = test::document(key, test::body_for(tree));
    const std::string small = test::document(key, test::body_for({{"OstrelinClient.exe", "c"}}));

    std::string members;
    for (long i = 0; i < count; ++i)
        members += ",\"m" + std::to_string(i) + "\":0";

    // Arrays nested as deep as the reader allows, again and again, and one
    // string: each as long as the members.
    std::string nested = ",\"n\":[";
    const int depth = json::MAX_DEPTH - 2; // inside the envelope and the member's array
    long arrays = 0;
    while (nested.size() < members.size()) {
        if (arrays) nested += ",";
        nested += std::string(depth, '[') + std::string(depth, ']');
        arrays += depth;
    }
    nested += "]";
    const std::string string = ",\"s\":\"" + std::string(members.size(), 'x') + "\"";
    const std::string number = ",\"d\":0." + std::string(members.size(), '1');

    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"genuine, 3000 files", genuine},
        {"members", with_extra(small, members)},
        {"nested arrays", with_extra(small, nested)},
        {"long string", with_extra(small, string)},
        {"long number", with_extra(small, number)},
    };
    std::printf("%ld members, %ld nested arrays (depth %d), one string\n", count, arrays, depth);
    std::printf("%-22s %9s %12s %12s\n", "document", "bytes", "metadata", "JSON reader");
    double reference = 0;
    for (const auto& [name, text] : cases) {
        const double verified = best([&] {
            if (serial(metadata(text, public_key)) != 1) std::exit(1);
        });
        const double parsed = best([&] { Json value = json::parse(text); });
        if (reference == 0) reference = verified;
        std::printf("%-22s %9zu %10.1f ms %10.1f ms  (%.1fx the genuine one)\n", name, text.size(),
                    verified * 1000, parsed * 1000, verified / reference);
    }

    // The library's own reader, for comparison: it looks every key up among the
    // members before it, so a tenth of the members already shows its cost.
    std::string fewer;
    for (long i = 0; i < count / 10; ++i)
        fewer += ",\"m" + std::to_string(i) + "\":0";
    const std::string hostile = with_extra(small, fewer);
    const double library = best([&] { Json value = Json::parse(hostile); }, 1);
    const double ours = best([&] { Json value = json::parse(hostile); });
    std::printf("%ld members: nlohmann's own reader %.1f ms, this one %.1f ms\n", count / 10,
                library * 1000, ours * 1000);
    return 0;
}
