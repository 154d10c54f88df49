// Writes the seed corpora of the fuzz targets into fuzz/corpus (run from the
// source folder: build/fuzz/fuzz-seeds fuzz/corpus). Documents are signed with
// the fixed test key; archives come from the test support's builders, the
// hostile ones included.

#include "fuzz.hpp"

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/images.hpp"
#include "support/zips.hpp"
#include "platform/files.hpp"
#include "release/pack.hpp"
#include "updater/pieces.hpp"
#include "updater/updater.hpp"

#include <fstream>
#include <functional>
#include <iostream>

namespace fs = std::filesystem;
using namespace ostrelin;

namespace {

// Set once by main before the writers run; seed and archive build their paths below it.
fs::path corpus;

// Replaces a seed of the same name. Binary mode keeps line ends and NUL bytes as given, which the
// encoded texts and argument lists depend on.
void seed(const std::string& target, const std::string& name, std::string_view content) {
    fs::create_directories(corpus / target);
    std::ofstream out(corpus / target / name, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Takes ASCII only: each byte becomes the low half of a unit whose high half is zero, so '{' is
// written as 7B 00.
std::string utf16le(std::string_view ascii, bool mark) {
    std::string out = mark ? std::string("\xFF\xFE", 2) : std::string();
    for (char c : ascii)
        out += c, out += '\0';
    return out;
}

std::string utf32be(std::string_view ascii) {
    // The length is given because the mark begins with NUL; without it the string would be empty.
    std::string out("\0\0\xFE\xFF", 4);
    for (char c : ascii)
        out += std::string(3, '\0') + c;
    return out;
}

// Each body is the good one with one thing changed, written bare for the body target and signed
// for the document target. The signature is valid even on malformed bodies, so a refusal comes
// from the body rules and not from the key.
void bodies() {
    const test::Tree tree = {{"OstrelinClient.exe", "client"}, {"data/a.txt", "a"}};
    const Json good = test::body_for(tree, 3, "1.2.3");
    struct Body {
        const char* name;
        Json body;
    };
    std::vector<Body> list = {{"good", good}};
    // Changes a fresh copy, so the variants do not build on one another.
    auto with = [&](const char* name, auto change) {
        Json body = good;
        change(body);
        list.push_back({name, body});
    };
    // An entry with a filler hash and a size of one byte, for cases where only the path matters.
    auto file = [](const std::string& path) {
        return Json{{"path", path}, {"sha256", std::string(64, 'b')}, {"bytes", 1}};
    };
    with("no-client", [&](Json& b) { b["files"] = Json::array({file("data/a.txt")}); });
    with("folded-duplicate", [&](Json& b) { b["files"].push_back(file("ostrelinclient.EXE")); });
    with("sharp-s", [&](Json& b) {
        // The literal is split because the e after \x9F would be read as another hexadecimal
        // digit. Sharp s becomes ss under Unicode full case folding, which makes this path and the
        // next one the same.
        b["files"].push_back(file("Stra\xC3\x9F" "e.txt"));
        b["files"].push_back(file("STRASSE.txt"));
    });
    with("device-name", [&](Json& b) { b["files"].push_back(file("data/com1.txt")); });
    with("escape", [&](Json& b) { b["files"].push_back(file("data/../../x")); });
    // Floating-point values keep their decimal point when dumped, so the payload says 12.0 and not
    // 12.
    with("float-sizes", [&](Json& b) { b["bytes"] = 12.0; b["files"][0]["bytes"] = 6.0; });
    // The first two numbers are Arabic-Indic digits, one and two: digits to Unicode, but not to a
    // test for ASCII 0 to 9.
    with("arabic-digits", [&](Json& b) { b["version"] = "\xD9\xA1.\xD9\xA2.3"; });
    // The largest signed 64-bit value; one more would no longer fit.
    with("big-serial", [&](Json& b) { b["serial"] = 9223372036854775807ull; });
    with("pieces", [&](Json& b) {
        b["pieces"] = {{"name", "launcher-1.2.3.pieces"}, {"bytes", 4096}, {"sha256", std::string(64, 'd')}};
    });
    with("pieces-malformed", [&](Json& b) { b["pieces"] = {{"name", "x.pieces"}, {"bytes", -1}}; });
    with("bootstrap", [&](Json& b) {
        b["files"].push_back(file("bootstrap/OstrelinFR.exe"));
        b["bootstrap"] = {{"windows", {{"path", "bootstrap/OstrelinFR.exe"}, {"version", "1.3.0"}}}};
    });
    with("bootstrap-malformed", [&](Json& b) {
        // Differs from the bootstrap case above in three ways: the path is another listed file,
        // the version has two numbers, and linux holds a number instead of an object.
        b["bootstrap"] = {{"windows", {{"path", "data/a.txt"}, {"version", "1.3"}}}, {"linux", 1}};
    });
    with("many-files", [&](Json& b) {
        for (int i = 0; i < 200; ++i)
            b["files"].push_back(file("data/f" + std::to_string(i) + ".bin"));
    });
    // The body is dumped once, so both targets get the same payload bytes.
    for (const auto& [name, body] : list) {
        const std::string payload = body.dump();
        seed("body", name, payload);
        seed("document", name, fuzz::document(payload));
    }
    const std::string document = fuzz::document(good.dump());
    seed("document", "good-with-mark", "\xEF\xBB\xBF" + document);
    seed("document", "good-utf16", utf16le(document, true));
    Json extra = json::parse(document);
    // Added beside the payload and not inside it, so the signed bytes and their signature stay as
    // they were.
    extra["note"] = "carried along";
    seed("document", "good-extra-member", extra.dump());
    // Four base64 characters hold three bytes, where an Ed25519 signature needs 64.
    seed("document", "not-a-document", R"({"payload": "e30=", "signature": "AAAA"})");
}

void texts() {
    // The numbers case starts with the largest unsigned and the smallest signed 64-bit integers,
    // the two ends of what an integer can hold before a reader must turn to floating point.
    const std::pair<const char*, std::string> json[] = {
        {"object", R"({"b": [1, 1.0, -0, 2e3, true, null], "a": {"x": "\u00e9\ud83d\ude00"}})"},
        {"duplicates", R"({"a": 1, "b": 2, "a": 3})"},
        {"escapes", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\", \"caf\xC3\xA9\"]"},
        {"numbers", "[18446744073709551615, -9223372036854775808, 1.5e308, 1e-320]"},
        {"nested", std::string(40, '[') + std::string(40, ']')},
        {"utf16-mark", utf16le(R"({"a": [1, "x"]})", true)},
        {"utf16-no-mark", utf16le(R"({"a": 1})", false)},
        {"utf32-mark", utf32be(R"(["y", 2])")},
        {"utf8-mark", "\xEF\xBB\xBF{\"m\": 1}"},
        {"trailing-blanks", "{} \n\t"},
    };
    for (const auto& [name, text] : json)
        seed("json", name, text);

    // Each text is checked whole as a release path; where it has a newline, the halves also go to
    // the inside check as folder and target. In climb the target a/b/../c normalises to a/c,
    // outside a/b; in sibling 1.2.30 shares the characters of 1.2.3 but is another folder.
    const std::pair<const char*, std::string> paths[] = {
        {"client", "OstrelinClient.exe"},
        {"nested", "data/levels/1/map.bin"},
        {"dot-dot", "data/../x"},
        {"device", "aux.log"},
        {"device-digit", "LPT9"},
        {"trailing-dot", "data./x"},
        {"backslash", "data\\x"},
        {"drive", "c:x"},
        {"absolute", "/etc/passwd"},
        {"unicode", "donn\xC3\xA9" "es/\xC3\xA9t\xC3\xA9.txt"},
        {"inside", "1.2.3\n1.2.3/x/y"},
        {"inside-case", "Versions/1.2.3\nversions/1.2.3/a"},
        {"sibling", "1.2.3\n1.2.30/a"},
        {"climb", "a/b\na/b/../c"},
    };
    for (const auto& [name, text] : paths)
        seed("paths", name, text);

    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes, which separate the arguments; a plain literal
    // would end at the first. The quotes text splits into five arguments, the fourth of them empty
    // because two NULs meet.
    const std::pair<const char*, std::string> lines[] = {
        {"client", "C:\\Program Files\\Ostrelin\\OstrelinClient.exe\0--ready-file\0C:\\Users\\Zo\xC3\xA9\\ready.txt"s},
        {"quotes", "say \"hi\"\0a\\\"b\0\"\0\0end\\\\"s},
        {"blanks", " \0\t\0trailing blank\\ \0folder with blank\\"s},
    };
    for (const auto& [name, text] : lines)
        seed("command_line", name, text);

    const std::pair<const char*, std::string> transfer[] = {
        {"range", "Content-Range\nContent-Type: application/zip\ncontent-range:  bytes 300-899/900\n"
                  "Content-Range: bytes 0-1/2"},
        {"base64", "aGVsbG8=\nX: y"},
        {"base64-bits", "aGk=\n"},
        {"padding", "QQ==\nQ: \t"},
        {"signature", base64::encode(fuzz::sign("payload")) + "\nContent-Length: 64"},
    };
    for (const auto& [name, text] : transfer)
        seed("text", name, text);
}

// The old file is removed first, so write starts with nothing at that path and must create the
// archive itself.
void archive(const std::string& name, const std::function<void(const fs::path&)>& write) {
    const fs::path file = corpus / "zip" / name;
    fs::create_directories(file.parent_path());
    fs::remove(file);
    write(file);
}

void archives() {
    using namespace test;
    archive("deflate", [](const fs::path& f) {
        write_zip(f, {{"OstrelinClient.exe", "client"}, {"data/a.txt", std::string(300, 'a')}});
    });
    archive("stored", [](const fs::path& f) {
        write_zip(f, {{"OstrelinClient.exe", "c"}, {"b.txt", "b"}}, Method::store);
    });
    archive("bzip2", [](const fs::path& f) { write_zip(f, {{"x.bin", "xyz"}}, Method::bzip2); });
    archive("directory-entry", [](const fs::path& f) {
        ZipBuilder(f).add("a.txt", "a").directory("data").close();
    });
    archive("symlink", [](const fs::path& f) {
        // In the mode 0120777 the bits 0120000 mean symbolic link and 0777 the permissions; the
        // member's content is the link's target.
        ZipBuilder(f).add("link", "/etc/passwd", {.mode = 0120777}).close();
    });
    // The archive holds no link itself: the name matters only where the folder unpacked into
    // already has a link called escape.
    archive("beneath-a-link", [](const fs::path& f) { write_zip(f, {{"escape/x", "out"}}); });
    archive("climbing", [](const fs::path& f) {
        // The second name enters one folder and leaves two, so it also ends one level above the
        // start.
        write_raw_zip(f, {stored("../x", "out"), stored("a/../../y", "out")});
    });
    archive("backslash-cp437", [](const fs::path& f) {
        // Byte 82 is é in code page 437, and is not valid UTF-8 on its own.
        write_raw_zip(f, {stored("dir\\a.txt", "a"), stored("caf\x82.txt", "c")});
    });
    archive("duplicates", [](const fs::path& f) {
        write_raw_zip(f, {stored("a.txt", "a"), stored("a.txt", "b")});
    });
    archive("wrong-crc", [](const fs::path& f) {
        RawMember member = stored("a.txt", "abc");
        // Flipping one bit guarantees a checksum that differs from the right one, whatever that
        // is.
        member.crc ^= 1;
        write_raw_zip(f, {member});
    });
    archive("longer-than-recorded", [](const fs::path& f) {
        RawMember member = deflated("a.txt", "abcdefgh");
        // The data still unpack to eight bytes, twice what the record now says.
        member.size = 4;
        write_raw_zip(f, {member});
    });
    archive("shorter-than-recorded", [](const fs::path& f) {
        RawMember member = deflated("a.txt", "abcd");
        // Here the data end after four bytes, five short of the record.
        member.size = 9;
        write_raw_zip(f, {member});
    });
    archive("zip64", [](const fs::path& f) {
        write_raw_zip(f, {stored("a.txt", "a"), deflated("b/c.txt", "cc")}, true);
    });
    archive("file-and-folder", [](const fs::path& f) {
        // On disk data cannot be both a file and the folder that holds x.bin.
        write_raw_zip(f, {stored("data", "d"), stored("data/x.bin", "x")});
    });
    archive("encrypted", [](const fs::path& f) {
        RawMember member = stored("a.txt", "abc");
        // Bit 0 of the ZIP flags marks an encrypted member; the content itself stays plain.
        member.flags |= 0x0001;
        write_raw_zip(f, {member});
    });
    archive("unknown-method", [](const fs::path& f) {
        RawMember member = stored("a.txt", "abc");
        // Only the recorded method changes; the data are still the stored bytes.
        member.method = 14;
        write_raw_zip(f, {member});
    });
}

// Indexes that pack writes for the pieces target's release, and a few near
// misses of them.
void piece_indexes() {
    test::TempDir dir;
    test::Tree tree;
    // The same contents pieces_files describes, so the index made here matches the list the target
    // reads it against.
    for (const auto& [path, content] : fuzz::pieces_tree())
        tree[path] = content;
    test::write_tree(dir / "source", tree);
    // A key made for this run will do: only the index is kept, and pieces::read takes no key.
    const publish::Packed packed = publish::pack(publish::PrivateKey::generate(), 1, "1.0.0",
                                                 dir / "source", dir / "out");
    const std::string index = platform::read(packed.index);
    seed("pieces", "packed", index);
    seed("pieces", "truncated", index.substr(0, index.size() - 5));
    // Adding the character appends one NUL byte; adding the literal "\0" would append nothing.
    seed("pieces", "trailing-byte", index + '\0');
    const auto files = fuzz::pieces_files();
    pieces::Index read = pieces::read(index, files, fuzz::PIECES_ARCHIVE);
    // One byte passes from the second piece to the first, as 100 and 50 would become 101 and 49.
    // The journal's total stays right, so a check of the sum alone cannot notice the moved cut.
    read.members[1].pieces[0].size += 1;
    read.members[1].pieces[1].size -= 1;
    seed("pieces", "moved-cut", pieces::write(read, files));
}

// Chains from the fixed test key, and near misses of them.
void chains() {
    // These keys are new on each run, so rerunning the program changes the signed chain seeds.
    const publish::PrivateKey k1 = publish::PrivateKey::generate(),
                              k2 = publish::PrivateKey::generate();
    const std::string anchor = crypto::public_key(fuzz::public_key());
    // The link from the fixed key to k1. It is built by hand with fuzz::sign, since the fixed key
    // is not held as a publish::PrivateKey.
    const Json first{
        {"key", k1.public_hex()},
        {"signature",
         base64::encode(fuzz::sign(key_statement(anchor, crypto::public_key(k1.public_hex()))))}};
    const Json second = publish::key_statement(k1, k2.public_hex());
    // Signed by k2. In the broken chain it follows first, where only a signature by k1 would
    // continue the path.
    const Json stranger = publish::key_statement(k2, k1.public_hex());
    // The payload need not be a release: the chain target hands the envelope to the key functions
    // and not to metadata.
    const Json document = json::parse(fuzz::document(R"({"format": "x"})"));
    auto with = [&](const char* name, Json keys) {
        Json envelope = document;
        envelope["keys"] = std::move(keys);
        seed("chain", name, envelope.dump());
    };
    seed("chain", "none", document.dump());
    with("one-link", Json::array({first}));
    with("two-links", Json::array({first, second}));
    with("broken", Json::array({first, stranger}));
    // Starts with a link signed by k1, and nothing leads from the fixed key to k1.
    with("unanchored", Json::array({second}));
    // The first link names the fixed key itself with a filler signature. A path starting there is
    // that key and then k1, two long like the chain, so the target's check at i = 1 reads chain[2
    // - 2 + 1], which is first.
    with("anchor-named",
         Json::array({Json{{"key", fuzz::public_key()}, {"signature", "AAAA"}}, first}));
    with("empty", Json::array());
    // A single link object where the other cases pass an array.
    with("not-a-list", first);
}

void programs() {
    seed("program_version", "pe32-plus", test::windows_image().bytes);
    seed("program_version", "pe32", test::windows_image({.plus = false}).bytes);
    seed("program_version", "other-type", test::windows_image({.type = 6}).bytes);
    // The literal is split so that the E is not read as part of \x7F. Seven bytes and 57 zeros
    // make 64, the size of a 64-bit ELF header.
    seed("program_version", "elf", std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(57, '\0'));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz-seeds CORPUS_FOLDER\n";
        return 2;
    }
    // Must come before the writers, which all build on this folder. They do not use each other's
    // output, but an exception in one ends the run and leaves the later corpora unwritten.
    corpus = argv[1];
    bodies();
    texts();
    archives();
    piece_indexes();
    chains();
    programs();
    return 0;
}
