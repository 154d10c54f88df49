/*
 * Builds one signed release in an output folder: an archive of the source tree, a piece index for
 * it, and the document "stable.json" that names both. pack drives the run: scan lists the files
 * and gathers what players would refuse, the existing document and key chain are checked, and only
 * then is anything written. The archive goes to a temporary name, is read back against the list
 * that will be signed, and the signed text is verified as a player would. The three files take
 * their final names in a fixed order, archive, index, document, so the document comes after what
 * it points to. Refusals are PackError; std::logic_error marks results that contradict each other.
 */
#include "release/pack.hpp"

#include "platform/files.hpp"
#include "release/readable.hpp"
#include "platform/utf8.hpp"
#include "release/archive.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"
#include "support/zip.hpp"
#include "updater/contents.hpp"
#include "updater/messages.hpp"
#include "updater/pieces.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <variant>

namespace fs = std::filesystem;

namespace ostrelin::publish {

namespace {

// The newline goes in front of a line once there is text, so {"a", "b"} gives "a\nb" without a
// trailing newline, and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

// One reason to refuse the tree. An empty path means the tree as a whole, and pack then prints the
// text without a "path: " prefix.
struct Problem {
    std::string path;
    std::string text;
};

// The regular files below source, sorted by the bytes of their release paths,
// and everything about the tree that players would refuse.
struct Tree {
    // Kept sorted by name: the bootstrap program is inserted by binary search, and write_zip's
    // contents are later matched to these by index.
    std::vector<SourceFile> members;
    std::vector<Problem> problems;
    // The sum of the members' sizes, which packing reports as its total.
    std::uint64_t bytes = 0;
};

// Private keys are short: a PEM file of one is a few KiB at most.
constexpr std::uintmax_t LONGEST_KEY_FILE = 64 * 1024;

// Whether a file holds a PEM private key: a line "-----BEGIN ... PRIVATE KEY-----".
bool private_key(const fs::path& file, std::uintmax_t size) {
    // Decided by size first, so that large game files are not read into memory just to look for a
    // key.
    if (size > LONGEST_KEY_FILE) return false;
    const std::string text = platform::read(file);
    const std::string_view begin = "-----BEGIN ";
    for (std::size_t at = text.find(begin); at != std::string::npos;
         at = text.find(begin, at + 1)) {
        // Either line ending closes the header, so a CRLF file matches too. Without one, npos is
        // passed on to substr, which then takes the rest of the text.
        const std::size_t line = text.find_first_of("\r\n", at);
        const std::string_view header =
            std::string_view(text).substr(at, line == std::string::npos ? line : line - at);
        // The marker counts only at the start of a line. Testing just the end of the header
        // accepts whatever stands before "PRIVATE KEY", such as an algorithm's name, while a
        // header ending in "PUBLIC KEY-----" does not match.
        if ((at == 0 || text[at - 1] == '\n') && header.ends_with("PRIVATE KEY-----")) return true;
    }
    return false;
}

// Walks the tree once and collects problems instead of stopping at the first, so that a publisher
// sees them together; only a source that is no folder throws at once. Entries refused during the
// walk do not become members, whereas those refused in the second loop stay in the list, which is
// harmless because pack throws on any problem.
Tree scan(const fs::path& source, const fs::path& key_file) {
    if (!fs::is_directory(source)) throw PackError({source.string() + ": not a folder"});
    Tree tree;
    // The archive goes to every player: a signing key inside would let anyone publish.
    auto secret = [&](const fs::directory_entry& entry) -> std::optional<std::string> {
        // With an error code, a comparison that fails counts as "not the same file" instead of
        // throwing. equivalent compares the files themselves, so the key is found under another
        // spelling of its path or as a hard link.
        std::error_code unknown;
        if (!key_file.empty() && fs::equivalent(entry.path(), key_file, unknown))
            return "the private key that signs this release (--key); keep it out of the "
                   "release";
        if (private_key(entry.path(), entry.file_size()))
            return "a PEM private key; keep it out of the release";
        return std::nullopt;
    };
    // Links are reported, never followed.
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        std::string path = platform::utf8_generic(entry.path().lexically_relative(source));
        // The status of the entry itself, not of what a link points to; an ordinary status would
        // make a link to a file look like a regular file.
        auto status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            tree.problems.push_back({path, "a symbolic link; only regular files are packed"});
        } else if (fs::is_directory(status)) {
            // Folders come with their files; the archive has no directory entries.
        } else if (!fs::is_regular_file(status)) {
            tree.problems.push_back({path, "not a regular file; only regular files are packed"});
        } else if (!unicode::valid(path)) {
            tree.problems.push_back({path, "the name is not valid UTF-8"});
        } else if (auto why = secret(entry)) {
            tree.problems.push_back({path, *why});
        } else {
            // The size noted here is the one that write_zip holds the file to, so a file that
            // grows or shrinks before it is read fails the write.
            tree.members.push_back({path, entry.path(), entry.file_size()});
        }
    }
    // Directory iteration has no fixed order. Sorting makes the order of members, and which of two
    // clashing names is reported as the first, depend on the names alone.
    std::sort(tree.members.begin(), tree.members.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });

    std::map<std::string, std::string> keys; // case-folded path -> the first path with it
    for (const auto& member : tree.members) {
        tree.bytes += member.bytes;
        // Called only for its refusal: the result is dropped, and the text with which players'
        // code rejects the path becomes the problem.
        try {
            relative(Json(member.name));
        } catch (const UpdateError& refused) {
            tree.problems.push_back({member.name, refused.what()});
        }
        // A file of exactly MAX_RELEASE bytes still passes.
        if (member.bytes > MAX_RELEASE)
            tree.problems.push_back({member.name, messages::INVALID_FILE + std::string(" (") +
                                                      std::to_string(member.bytes) +
                                                      " bytes; a file may have at most " +
                                                      std::to_string(MAX_RELEASE) + ")"});
        // emplace leaves an existing entry alone, so first points to the earlier member. With
        // "A.txt" and "a.txt", the capital sorts first and "a.txt" is reported as a repeat of it.
        // The second comparison only picks the wording: names equal after folding, or names that
        // clash just by their Windows key.
        auto [first, fresh] = keys.emplace(unicode::file_key(member.name), member.name);
        if (!fresh)
            tree.problems.push_back(
                {member.name, messages::INVALID_FILE + std::string(" (the same name as ") + first->second +
                                  (unicode::fold(member.name) == unicode::fold(first->second)
                                       ? " once case is folded)"
                                       : " on Windows)")});
    }
    // Stable, so that several problems of one path stay in the order found. The problems of the
    // whole tree are added afterwards and therefore come last.
    std::stable_sort(tree.problems.begin(), tree.problems.end(),
                     [](const Problem& a, const Problem& b) { return a.path < b.path; });

    if (tree.members.empty())
        tree.problems.push_back({"", messages::INVALID_LIST + std::string(" (no files to pack)")});
    else if (tree.members.size() > MAX_FILES)
        tree.problems.push_back(
            {"", messages::INVALID_LIST + std::string(" (") + std::to_string(tree.members.size()) +
                     " files; a release may have at most " + std::to_string(MAX_FILES) + ")"});
    // Looked up by the same key as the clashes, so another spelling of the client's name that
    // yields this key counts as present, but a client in a subfolder does not.
    if (!keys.contains(unicode::file_key(CLIENT)))
        tree.problems.push_back({"", messages::NO_CLIENT + std::string(" (no ") + std::string(CLIENT) +
                                         " at the top of " + source.string() + ")"});
    return tree;
}

// The body of the release that an existing document holds: none without a
// document, an error text when it cannot be read.
std::variant<std::monostate, Json, std::string> published(const fs::path& document) {
    // Asks about the name itself: a link that leads nowhere counts as an existing document and
    // ends as an error text below, not as "nothing published yet".
    if (!fs::exists(fs::symlink_status(document))) return std::monostate{};
    try {
        Json envelope = json::parse(platform::read(document));
        Json body = json::parse(base64::decode(envelope.at("payload").get<std::string>()));
        // The value is dropped; the line is here to throw while the catch below can still turn a
        // missing or unusable serial into a text. superseded and reused rely on it and read the
        // serial without a check.
        body.at("serial").get<std::int64_t>();
        return body;
    } catch (const std::exception& unreadable) {
        return document.string() + ": cannot read the serial of the release it holds (" +
               readable(unreadable, document) + "); --force replaces it";
    }
}

// Why the release in an existing document stops this one, if it does.
std::optional<std::string> superseded(const fs::path& document, const Json& existing,
                                      std::int64_t serial) {
    const auto held = existing.at("serial").get<std::int64_t>();
    // Strictly above: over a held serial 7, 8 passes while 7 and 6 are refused.
    if (held < serial) return std::nullopt;
    return document.string() + ": holds serial " + std::to_string(held) +
           ", and players refuse a release whose serial is not above it (as a rollback or a "
           "changed body); give a higher --serial, or --force to replace it";
}

// Why a release that reuses the existing document's version with other files
// is refused: players install it over the folder of the release they run, so
// a start that fails cannot fall back to it.
std::optional<std::string> reused(const fs::path& document, const Json& existing,
                                  const std::string& version, const Json& list) {
    // contains comes first because reading a missing member of a constant Json is not allowed.
    // Another version, or none, leaves nothing to compare.
    if (!existing.contains("version") || existing["version"] != version) return std::nullopt;
    // Orders the entries by their JSON text, so that two lists with the same entries in another
    // order are equal. Anything but an array becomes null, which never equals the new list, so
    // such a document is refused as having other files.
    auto sorted = [](Json files) {
        if (!files.is_array()) return Json();
        std::sort(files.begin(), files.end(),
                  [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
        return files;
    };
    // Equal entries mean equal paths, digests and sizes, so publishing the same files again under
    // a higher serial is allowed.
    if (existing.contains("files") && sorted(existing["files"]) == sorted(list))
        return std::nullopt;
    return document.string() + ": serial " + std::to_string(existing.at("serial").get<std::int64_t>()) +
           " published version " + version +
           " with other files, and players install a release of the same version over the one "
           "they run, which then cannot be fallen back to; give a new --version, or "
           "--same-version to publish it so";
}

// A file being written under a temporary name, removed unless it was kept.
class Temporary {
  public:
    explicit Temporary(fs::path path) : path_(std::move(path)) {}
    ~Temporary() {
        std::error_code ignored;
        // Runs when an exception leaves pack as well, and the file may not exist yet, so errors
        // are swallowed: a destructor must not throw.
        if (!kept_) fs::remove(path_, ignored);
    }
    // A copy would remove the same file a second time, possibly while the other object still needs
    // it.
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    const fs::path& path() const { return path_; }
    // To be called only after the rename has succeeded; until then the destructor is what clears
    // the file away.
    void keep() { kept_ = true; }

  private:
    fs::path path_;
    bool kept_ = false;
};

// Hidden, unique names beside the targets, so that a rename publishes them.
fs::path temporary_name(const fs::path& target) {
    // Gives names such as ".launcher-1.4.12.zip.3141.tmp". remove_stale recognises leftovers by
    // this very beginning and ending, so the two must change together. Staying in the target's
    // folder keeps the rename within one file system.
    std::random_device random;
    return target.parent_path() /
           ("." + target.filename().string() + "." + std::to_string(random()) + ".tmp");
}

// Reads the archive back as players' extraction does, without writing and on
// every core: the same set of names as the list, each member's recorded size
// and content.
void check_archive(const fs::path& archive, const std::vector<ReleaseFile>& listed,
                   const PackProgressFn& progress) {
    std::uint64_t total = 0;
    for (const auto& file : listed)
        total += file.bytes;
    // Always throws, so the code after a call can count on the condition having held.
    auto refuse = [&](const std::string& member, const char* message, const char* why) {
        throw PackError({"the archive written does not match its body: " + member + ": " + message +
                         " (" + why + ")"});
    };

    zip::Archive zip(archive);
    const auto& members = zip.members();
    // Points into listed, which must stay unchanged while the workers run.
    std::map<std::string, const ReleaseFile*> expected;
    try {
        expected = matched(members, listed);
    } catch (const UpdateError& refused) {
        refuse(archive.filename().string(), refused.what(), "member names differ from the list");
    }

    PackProgress report{PackProgress::Stage::checking, 0, members.size(), 0, total};
    std::mutex reporting;
    auto advance = [&](std::uint64_t bytes, std::uint64_t files) {
        // The workers share one report. The lock also covers the callback, so progress is never
        // entered twice at once, but a slow callback holds up every worker.
        std::lock_guard hold(reporting);
        report.bytes += bytes;
        report.files += files;
        if (progress) progress(report);
    };
    zip::each(zip, parallel::workers(),
              [&](std::size_t i, const zip::Archive& reader, char* block) {
                  const auto& member = members[i];
                  const ReleaseFile& file = *expected.at(member.name);
                  // Compared before the member is opened, so a wrong record is refused without
                  // decompressing anything.
                  if (!recorded_as_listed(member, file))
                      refuse(member.name, messages::MEMBER_REFUSED,
                             "recorded as a link or with another size");
                  zip::Stream stream = reader.open(i);
                  // Bytes are reported block by block while the digest is computed; the file
                  // itself is counted only once its digest has matched.
                  const std::string digest =
                      streamed(stream, block, [&](const char*, std::size_t got) { advance(got, 0); });
                  if (digest != file.sha256)
                      refuse(member.name, messages::MEMBER_ALTERED,
                             "a file changed while it was being packed");
                  advance(0, 1);
              });
}

// The piece index of the archive just written: each member's pieces placed
// where the ZIP records put its data, read back as players will.
std::string index_bytes(const fs::path& archive, const std::vector<Content>& contents,
                        const std::vector<ReleaseFile>& listed, std::uint64_t archive_bytes) {
    // Spans come in the order of the central directory and contents in the order of writing; they
    // are paired by index, which is why the counts must agree before the loop.
    const std::vector<Span> spans = data_spans(archive);
    if (spans.size() != contents.size())
        throw std::logic_error("the archive written holds another number of members");
    pieces::Index index{pieces::CHUNKING, {}};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        pieces::Member member{spans[i].offset, true, contents[i].pieces};
        std::uint64_t length = 0;
        for (auto& piece : member.pieces) {
            // From an offset within the member to one within the archive: with data at 60, pieces
            // at 0 and 1000 move to 60 and 1060.
            piece.offset += spans[i].offset;
            length += piece.length;
        }
        // The pieces must add up to exactly the compressed length that the ZIP records state;
        // otherwise a player assembling the member from them would come out short or long.
        if (length != spans[i].length)
            throw std::logic_error("the pieces of " + listed[i].path + " are not its data");
        index.members.push_back(std::move(member));
    }
    std::string bytes = pieces::write(index, listed);
    // Parsed with the same list and archive size that describe the release, then compared whole,
    // so an index that loses something on the way is never published.
    if (pieces::read(bytes, listed, archive_bytes) != index)
        throw std::logic_error("the piece index does not read back as it was made");
    return bytes;
}

// Why two folders may not hold each other: the next pack would carry the
// published files inside the release, or write into the folder it packs.
std::optional<std::string> nesting(const fs::path& source, const fs::path& out) {
    // The output folder may not exist yet: weakly_canonical resolves the part that does and keeps
    // the rest, so links and ".." cannot hide that one folder lies in the other.
    const fs::path a = fs::weakly_canonical(fs::absolute(source));
    const fs::path b = fs::weakly_canonical(fs::absolute(out));
    // Compares whole path components, not text: "/srv/out2" is not within "/srv/out", although the
    // text begins with it. A folder counts as within itself.
    auto within = [](const fs::path& inner, const fs::path& outer) {
        auto i = inner.begin();
        for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
            if (o->empty()) continue;
            else if (i == inner.end() || *i != *o) return false;
        return true;
    };
    // Tested first, so the same folder given twice is reported with this message.
    if (within(b, a))
        return platform::utf8(out) + ": OUT_DIR is inside SOURCE_DIR " + platform::utf8(source) +
               ", so the release would carry what pack writes; give a folder outside it";
    if (within(a, b))
        return platform::utf8(source) + ": SOURCE_DIR is inside OUT_DIR " + platform::utf8(out) +
               "; give a folder outside it";
    return std::nullopt;
}

// Why players who trust the published release's key would refuse one signed
// with key: the document in out (or trusted) names a key that neither is key
// nor leads to it through out's chain.
std::optional<std::string> unreachable(const PrivateKey& key, const fs::path& out,
                                       const std::optional<Json>& chain,
                                       const std::optional<std::string>& trusted,
                                       const std::variant<std::monostate, Json, std::string>& existing) {
    const std::string signing = key.public_hex();
    const std::string rotate_hint =
        "; to hand signing over to this key, run 'ostrelin-release rotate --key OLD_KEY_FILE "
        "--new " + signing + " " + platform::utf8(out) + "' first";
    if (trusted) {
        // Both keys are compared in decoded form, not as the texts that were given.
        const std::string raw = crypto::public_key(*trusted);
        if (!chain) {
            if (raw == crypto::public_key(signing)) return std::nullopt;
            return "--public-key " + crypto::hex(raw) + " is not the key of " +
                   platform::utf8(key.file()) + " (" + signing + ") and " +
                   platform::utf8(chain_file(out)) + " does not lead to it" + rotate_hint;
        }
        // A chain that does not verify from the trusted key and one that ends at another key come
        // to the same refusal below.
        try {
            if (crypto::hex(signer(*chain, raw)) == signing) return std::nullopt;
        } catch (const crypto::SignatureError&) {
        }
        return "--public-key " + crypto::hex(raw) + ": " + platform::utf8(chain_file(out)) +
               " does not lead from it to " + signing + ", the key of " + platform::utf8(key.file());
    }
    // With a chain, pack has already checked that its last key is the signing key. Without a
    // readable document there is no earlier signature to compare with; an unreadable one is
    // reported by pack itself.
    if (chain || !std::holds_alternative<Json>(existing)) return std::nullopt;
    const fs::path document = out / "stable.json";
    // Stays empty when the old document names no further keys or cannot be read; the refusal then
    // simply leaves out who signed it.
    std::string other;
    try {
        // Read again because published hands back only the body, and the signature and keys are in
        // the envelope around it.
        const Json envelope = json::parse(platform::read(document));
        const std::string raw = crypto::public_key(signing);
        try {
            // Starts from the new key and checks the signature over the decoded payload bytes.
            // Success means that this key already vouches for the published release, so players
            // who accept that one accept the next.
            crypto::verify(signer(envelope, raw),
                           base64::decode(envelope.at("payload").get<std::string>()),
                           base64::decode(envelope.at("signature").get<std::string>()));
            return std::nullopt;
        } catch (const crypto::SignatureError&) {
        }
        if (envelope.contains("keys")) {
            const auto links = key_chain(envelope);
            if (!links.empty()) other = " (by " + crypto::hex(links.back().key) + ")";
        }
    } catch (const std::exception&) {
    }
    return platform::utf8(document) + ": signed with another key" + other + " than " +
           platform::utf8(key.file()) + " (" + signing +
           "), and no " + platform::utf8(chain_file(out)) +
           " leads to it, so every player would refuse this release" + rotate_hint;
}

// Why the archive or index file about to be written may not take the place
// of the one in out: caches keep what they were given under that name.
std::optional<std::string> replaced(const fs::path& target, const fs::path& made) {
    // A link counts as something in the way even when its target is gone.
    if (!fs::exists(fs::symlink_status(target))) return std::nullopt;
    // Sizes are compared before digests, so both files are read in full only when they could be
    // equal. Packing the same bytes again is allowed.
    if (fs::is_regular_file(target) && fs::file_size(target) == fs::file_size(made) &&
        sha(target) == sha(made))
        return std::nullopt;
    return platform::utf8(target) +
           ": already there with other bytes; downloads are cached as never changing, so "
           "players would keep getting the old ones and refuse them. Give a new --version "
           "(or delete the file, if it was never uploaded)";
}

// Whether a file starts as a Windows program does: "MZ", and at the offset
// that the DOS header gives, the PE signature.
bool windows_program(const fs::path& file) {
    platform::File in(file, platform::File::Mode::read);
    std::string head(4096, '\0');
    std::size_t held = 0;
    // A read may return less than was asked for, so it is repeated until the buffer is full or a
    // read returns nothing at the end of the file.
    while (held < head.size())
        if (std::size_t got = in.read(head.data() + held, head.size() - held)) held += got;
        else break;
    head.resize(held);
    // The DOS header takes 64 bytes, and the offset read below is in its last four, so a shorter
    // file cannot be a program.
    if (head.size() < 64 || head.compare(0, 2, "MZ") != 0) return false;
    std::uint32_t at = 0;
    // The offset is little-endian, so the loop goes from the highest byte down: 80 00 00 00 gives
    // 0, 0, 0 and then 0x80, that is 128.
    for (int i = 3; i >= 0; --i)
        at = at << 8 | static_cast<unsigned char>(head[0x3c + static_cast<std::size_t>(i)]);
    // Cannot wrap, since the head has at least 64 bytes. Four bytes must remain at the offset, so
    // in a full head of 4096 the last accepted value is 4092; a signature further on counts as
    // absent.
    if (at > head.size() - 4) return false;
    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    return head.compare(at, 4, std::string("PE\0\0", 4)) == 0;
}

// Temporary files that earlier packs into out left behind (an interrupted or
// killed run): hidden names of pack's own, unchanged for an hour, so that a
// pack running beside this one keeps its own.
void remove_stale(const fs::path& out) {
    if (!fs::is_directory(out)) return;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(out)) {
        const std::string name = platform::utf8(entry.path().filename());
        const bool ours = (name.starts_with(".launcher-") || name.starts_with(".stable.json.")) &&
                          name.ends_with(".tmp");
        // Another run may remove or rename an entry between the listing and these calls, so
        // failures are collected here and skip the entry instead of ending the pack.
        std::error_code unknown;
        if (!ours || !entry.is_regular_file(unknown)) continue;
        const auto changed = entry.last_write_time(unknown);
        // The time is used only if it could be read, and a removal that fails is ignored; the file
        // is then left for a later run.
        if (!unknown && now - changed > std::chrono::hours(1)) fs::remove(entry.path(), unknown);
    }
}

} // namespace

PackError::PackError(std::vector<std::string> problems)
    : std::runtime_error(joined(problems)), problems_(std::move(problems)) {}

std::string archive_name(std::string_view version) {
    return "launcher-" + std::string(version) + ".zip";
}

std::string index_name(std::string_view version) {
    return "launcher-" + std::string(version) + ".pieces";
}

bool publishable_version(std::string_view version) {
    if (!valid_version(version) || !valid_archive(archive_name(version))) return false;
    // at stands on the first digit of each number. In "1.04.2" it reaches the 0 at index 2,
    // followed by 4, and the version is refused; in "1.0.2" a dot follows and the zero is fine.
    for (std::size_t at = 0; at < version.size(); at = version.find('.', at) + 1) {
        if (version[at] == '0' && at + 1 < version.size() && version[at + 1] != '.') return false;
        // Needed to end the loop: without a further dot, find gives npos, and npos + 1 wraps round
        // to 0, which would start over.
        if (version.find('.', at) == std::string_view::npos) break;
    }
    return true;
}

// Only the file name is kept, so a program from any build folder lands directly in "bootstrap/".
std::string bootstrap_path(const Bootstrap& program) {
    return "bootstrap/" + platform::utf8(program.file.filename());
}

// force lifts the checks against what is already published: an unreadable document, the serial,
// files in the way, and the reachability of the key unless trusted is given. It does not lift
// problems of the tree or the refusal of a reused version, for which same_version exists.
Packed pack(const PrivateKey& key, std::int64_t serial, const std::string& version,
            const fs::path& source, const fs::path& out, bool force, bool same_version,
            const PackProgressFn& progress, const std::optional<Bootstrap>& bootstrap,
            const std::optional<std::string>& trusted) {
    if (serial < 1) throw PackError({"the serial must be at least 1"});
    if (!publishable_version(version))
        throw PackError({"the version must be three numbers joined by dots, without leading "
                         "zeros, such as 1.4.12"});
    if (auto nested = nesting(source, out)) throw PackError({*nested});

    // Players reach the signing key from the anchor they were given through
    // the chain that every document carries.
    const std::optional<Json> chain = read_chain(out);
    // The document will carry this chain, and players follow it to its last key, so a signature by
    // any other key would not verify for them.
    if (chain && last_key(*chain) != key.public_hex())
        throw PackError({platform::utf8(chain_file(out)) + ": its last key is " + last_key(*chain) +
                         "; sign with that key, or rotate to this one"});
    Tree tree = scan(source, key.file());
    if (bootstrap) {
        // In the archive beside the source's files, under a name of its own.
        const std::string name = bootstrap_path(*bootstrap);
        // The place that keeps the members sorted. It stays valid until the insertion below
        // because nothing changes the vector in between.
        const auto at = std::lower_bound(
            tree.members.begin(), tree.members.end(), name,
            [](const SourceFile& member, const std::string& wanted) { return member.name < wanted; });
        // Looks at every member, since a name that differs only in case, such as "Bootstrap/...",
        // sorts elsewhere and would not be found at that place.
        const bool taken = std::any_of(tree.members.begin(), tree.members.end(), [&](const SourceFile& member) {
            return unicode::fold(member.name) == unicode::fold(name);
        });
        if (taken)
            tree.problems.push_back({name, "the source has a file where the bootstrap program goes"});
        else if (!fs::is_regular_file(bootstrap->file))
            tree.problems.push_back({platform::utf8(bootstrap->file), "--bootstrap: not a regular file"});
        else {
            const std::uint64_t bytes = fs::file_size(bootstrap->file);
            tree.members.insert(at, SourceFile{name, bootstrap->file, bytes});
            tree.bytes += bytes;
        }
    }
    // Everything that can be known before writing is gathered here and thrown together, so one run
    // shows the publisher all of it.
    std::vector<std::string> problems;
    for (const auto& problem : tree.problems)
        problems.push_back(problem.path.empty() ? problem.text
                                                : problem.path + ": " + problem.text);
    const fs::path document = out / "stable.json";
    const auto existing = published(document);
    // A key named by the caller is checked even with force.
    if (trusted || !force)
        if (auto why = unreachable(key, out, chain, trusted, existing)) problems.push_back(*why);
    if (!force) {
        if (const auto* unreadable = std::get_if<std::string>(&existing))
            problems.push_back(*unreadable);
        else if (const auto* body = std::get_if<Json>(&existing))
            if (auto reason = superseded(document, *body, serial)) problems.push_back(*reason);
    }
    if (!problems.empty()) throw PackError(std::move(problems));

    // Warnings do not stop the release; they are handed back in the result. The name is compared
    // folded because scan also accepts the client under another spelling.
    std::vector<std::string> warnings;
    for (const auto& member : tree.members)
        if (unicode::fold(member.name) == unicode::fold(CLIENT) && !windows_program(member.source))
            warnings.push_back(member.name +
                               ": not a Windows program (no PE header); players' Windows will "
                               "not start it (\"Windows n’a pas pu ouvrir le lanceur.\")");

    // Comes after the refusals, so a run that they stop changes nothing in the output folder.
    remove_stale(out);
    fs::create_directories(out);
    const std::string name = archive_name(version);
    const fs::path archive = out / name;
    // Made before the file is, so a write that fails halfway is cleaned up too.
    Temporary archive_temporary(temporary_name(archive));

    PackProgress report{PackProgress::Stage::packing, 0, tree.members.size(), 0, tree.bytes};
    std::vector<Content> contents = write_zip(archive_temporary.path(), tree.members,
                                              [&](std::uint64_t files, std::uint64_t bytes) {
                                                  // write_zip reports running totals, so these are
                                                  // assigned, whereas check_archive adds up amounts.
                                                  report.files = files;
                                                  report.bytes = bytes;
                                                  if (progress) progress(report);
                                              });

    std::uint64_t archive_bytes = fs::file_size(archive_temporary.path());
    if (archive_bytes > MAX_RELEASE)
        throw PackError({name + ": " + messages::INVALID_HEAD + " (the archive has " +
                         std::to_string(archive_bytes) + " bytes; players accept at most " +
                         std::to_string(MAX_RELEASE) + ")"});

    // The same list twice: listed for the checks and the index, list for the signed body. Digests
    // and sizes are those of the bytes that write_zip read, not those that scan saw.
    std::vector<ReleaseFile> listed;
    Json list = Json::array();
    for (std::size_t i = 0; i < tree.members.size(); ++i) {
        listed.push_back({tree.members[i].name, contents[i].sha256, contents[i].bytes});
        list.push_back(Json{{"path", tree.members[i].name},
                            {"sha256", contents[i].sha256},
                            {"bytes", contents[i].bytes}});
    }
    // Can only be decided now, because the comparison needs the digests that writing the archive
    // produced. It must also come before list is moved into the body.
    if (const auto* body = std::get_if<Json>(&existing); body && !same_version)
        if (auto reason = reused(document, *body, version, list)) throw PackError({*reason});
    const std::string index = index_bytes(archive_temporary.path(), contents, listed, archive_bytes);
    // The archive's own digest is taken while its members are read back (the
    // future waits for it when the check throws).
    auto archive_digest =
        std::async(std::launch::async, [&] { return sha(archive_temporary.path()); });
    check_archive(archive_temporary.path(), listed, progress);
    // get waits for the digest and passes on an exception from its thread. The index is described
    // by size and digest here, so the signature over the body covers it as well.
    Json body{{"format", FORMAT},        {"serial", serial},
              {"version", version},      {"archive", name},
              {"bytes", archive_bytes},  {"sha256", archive_digest.get()},
              {"files", std::move(list)},
              {"pieces", {{"name", index_name(version)},
                          {"bytes", index.size()},
                          {"sha256", crypto::sha256_hex(index)}}}};
    if (bootstrap)
        body["bootstrap"] = {{bootstrap->system,
                              {{"path", bootstrap_path(*bootstrap)}, {"version", bootstrap->version}}}};
    // Without a chain the document carries an empty list of keys and is signed by the only key
    // there is.
    const std::string text =
        envelope(key, payload(body), chain ? chain->at("keys") : Json::array()).dump(2) + "\n";

    // What players will run on the document, before anything is published.
    const std::string public_key =
        trusted ? *trusted : chain ? chain->at("anchor").get<std::string>() : key.public_hex();
    // Reads the finished text from the key that players start with: the trusted one, else the
    // chain's anchor, else the signing key. A chain that does not lead to the signature thus fails
    // before any final name is touched.
    if (!json::equal(metadata(text, public_key), body))
        throw std::logic_error("the signed document does not hold the body that was made");

    {
        // Opened for writing: Windows flushes no handle that was opened for reading only.
        platform::File written(archive_temporary.path(), platform::File::Mode::append);
        // Flushed before the rename, so that the final name is not given to data that a crash
        // could still lose.
        written.sync();
        // Closed before the rename as well, since Windows can refuse to rename a file that is
        // open.
        written.close();
    }
    const fs::path index_file = out / index_name(version);
    if (!force) {
        // Collects both conflicts, so that an archive and an index in the way are reported
        // together.
        std::vector<std::string> kept;
        if (auto why = replaced(archive, archive_temporary.path())) kept.push_back(*why);
        // The new index is still in memory, so the old one is compared byte for byte instead of by
        // digest.
        if (fs::exists(fs::symlink_status(index_file)) &&
            (!fs::is_regular_file(index_file) || platform::read(index_file) != index))
            kept.push_back(platform::utf8(index_file) +
                           ": already there with other bytes; a piece index goes with its "
                           "archive and is cached as never changing too. Give a new --version "
                           "(or delete the file, if it was never uploaded)");
        if (!kept.empty()) throw PackError(std::move(kept));
    }
    // The first step that changes a published name. From here until the document is replaced, a
    // failure leaves the previous "stable.json" in place.
    fs::rename(archive_temporary.path(), archive);
    archive_temporary.keep();
    // Before the document that names it.
    Temporary index_temporary(temporary_name(index_file));
    platform::replace(index_file, index_temporary.path(), index);
    index_temporary.keep();
    Temporary document_temporary(temporary_name(document));
    // Last of the three, because a player who reads the new document at once asks for the archive
    // and the index that it names.
    platform::replace(document, document_temporary.path(), text);
    document_temporary.keep();

    // And what players will download.
    if (fs::file_size(archive) != archive_bytes || platform::read(index_file) != index ||
        !json::equal(metadata(platform::read(document), public_key), body))
        throw std::runtime_error("the release in " + out.string() +
                                 " is not the one that was made");
    // body is moved only here, after the last comparison that needs it.
    return Packed{std::move(body), archive, index_file, document, std::move(warnings)};
}

} // namespace ostrelin::publish
