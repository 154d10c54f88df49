/*
 * Proves that a release archive agrees with its body, both as a whole and piece by piece.
 * verify_archive compares size and digest, extracts into a Scratch folder, then hands over to
 * verify_index, which returns at once when the body names no piece index. Otherwise the index
 * bytes are checked against the body before they are parsed, and the parsed index is then compared
 * with the archive's own layout. Each deflated piece goes through inflated_alone with a dictionary
 * carried over from the pieces before it in the same member. A mismatch ends the run with an
 * exception, so a normal return means that the checks passed.
 */
#include "release/verify.hpp"

#include "platform/files.hpp"
#include "release/readable.hpp"
#include "release/archive.hpp"
#include "support/crypto.hpp"
#include "support/zip.hpp"
#include "updater/messages.hpp"
#include "updater/pieces.hpp"
#include "updater/updater.hpp"

#include <openssl/sha.h>
#include <zlib.h>

#include <map>
#include <optional>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrelin::publish {

namespace {

constexpr std::size_t WINDOW = 32'768; // Deflate's reach back: a piece's dictionary

// A fresh folder under the system's temporary directory, removed with its content.
class Scratch {
  public:
    // create_directory returns false when the name already exists, so another number is tried.
    // path_ is set only for a folder made by this call, which keeps the destructor from removing
    // somebody else's.
    Scratch() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / ("ostrelin-verify-" + std::to_string(random()));
            if (fs::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    // The error_code overload keeps a failed removal from throwing, which matters while another
    // exception unwinds.
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Why a piece does not inflate alone to its size, or nothing.
std::optional<std::string> inflated_alone(std::string_view packed, std::string_view dictionary,
                                          std::string& plain, std::uint64_t size, bool last) {
    // Negative window bits select raw Deflate, as ZIP members hold it, without a zlib header or
    // checksum; 15 gives the 32 KiB window.
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("Inflate: not enough memory");
    // Releases zlib's state on each return or throw below.
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } end{stream};
    if (!dictionary.empty() &&
        inflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK)
        throw std::runtime_error("Inflate: the dictionary is refused");
    // For a size of 100 the buffer has 101 bytes: a correct piece leaves one unused, while a
    // longer one fills it, stops the loop and fails the size comparison.
    plain.assign(static_cast<std::size_t>(size) + 1, '\0'); // a byte more shows a longer piece
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data())); // zlib only reads it
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(plain.data());
    stream.avail_out = static_cast<uInt>(plain.size());
    int result = Z_OK;
    while (result == Z_OK && stream.avail_in != 0 && stream.avail_out != 0)
        result = inflate(&stream, Z_NO_FLUSH);
    plain.resize(plain.size() - stream.avail_out);
    // Z_BUF_ERROR only says that no progress was possible, so it is left to the checks below,
    // which give a more exact reason.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
        return std::string("it does not inflate alone with the 32 KiB before it (") +
               (stream.msg ? stream.msg : "Deflate error") + ")";
    if (plain.size() != size)
        return (plain.size() > size ? "it inflates to more than " + std::to_string(size)
                                    : "it inflates to " + std::to_string(plain.size())) +
               " bytes, not " + std::to_string(size);
    if (stream.avail_in != 0) return "its last " + std::to_string(stream.avail_in) + " bytes are left over";
    // Every piece but the last ends between two blocks, on a byte boundary.
    const bool between = (stream.data_type & 128) != 0 && (stream.data_type & 7) == 0;
    // After inflate returns, zlib sets 128 in data_type when it stopped just after a block, and
    // the low three bits count unused bits of the last input byte. Stream end is required of the
    // last piece and refused in an earlier one, since nothing could follow it.
    if (last ? result != Z_STREAM_END : result == Z_STREAM_END || !between)
        return last ? "it does not end the member's Deflate stream"
                    : "it does not end between two Deflate blocks on a byte boundary";
    return std::nullopt;
}

} // namespace

void verify_index(const fs::path& archive, const Json& body) {
    const std::optional<pieces::Named> named = pieces::named(body);
    if (!named) return;
    const std::string name = named->name;
    // Always throws, so the code after a refused condition may rely on the opposite, as with the
    // iterator found below.
    auto refuse = [&](const std::string& why) { throw std::runtime_error(name + ": " + why); };
    const fs::path file = archive.parent_path() / name;
    std::string bytes;
    try {
        bytes = platform::read(file);
    } catch (const std::exception& unreadable) {
        refuse(std::string("cannot be read (") + readable(unreadable, file) + ")");
    }
    if (bytes.size() != named->bytes)
        refuse(std::to_string(bytes.size()) + " bytes, not the " + std::to_string(named->bytes) +
               " that the release names");
    if (crypto::sha256_hex(bytes) != named->sha256)
        refuse("its SHA-256 is not the one that the release names");

    const std::vector<ReleaseFile> listed = files(body);
    const std::uint64_t archive_bytes = fs::file_size(archive);
    pieces::Index index;
    try {
        index = pieces::read(bytes, listed, archive_bytes);
    } catch (const pieces::IndexError& refused) {
        refuse(refused.what());
    }

    // The members as ZIP readers find them, by name.
    const zip::Archive zip(archive);
    const std::vector<Span> spans = data_spans(archive);
    // Members and spans are paired by position. emplace keeps the first of two equal names, and a
    // member without a span is later refused as not in the archive.
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < zip.members().size() && i < spans.size(); ++i)
        at.emplace(zip.members()[i].name, i);

    platform::File data(archive, platform::File::Mode::read);
    std::string packed, plain, dictionary;
    for (std::size_t m = 0; m < listed.size(); ++m) {
        // Index members are matched to the body's files by position, so both must have the same
        // order and count.
        const pieces::Member& member = index.members[m];
        const std::string& path = listed[m].path;
        auto found = at.find(path);
        if (found == at.end()) refuse(path + ": not in the archive");
        const Span& span = spans[found->second];
        const bool deflated = zip.members()[found->second].method == zip::DEFLATE;
        if (member.offset != span.offset)
            refuse(path + ": its data starts at byte " + std::to_string(member.offset) +
                   ", not at byte " + std::to_string(span.offset) + " where the archive has it");
        std::uint64_t length = 0;
        for (const auto& piece : member.pieces)
            length += piece.length;
        if (length != span.length || member.deflated != deflated)
            refuse(path + ": its pieces hold " + std::to_string(length) + (member.deflated ? " deflated" : " stored") +
                   " bytes, not the " + std::to_string(span.length) + (deflated ? " deflated" : " stored") +
                   " bytes of its data in the archive");
        // A member's Deflate stream cannot refer to data of the member before it, so its first
        // piece gets no dictionary.
        dictionary.clear();
        for (std::size_t p = 0; p < member.pieces.size(); ++p) {
            const pieces::Piece& piece = member.pieces[p];
            const std::string number = path + ": piece " + std::to_string(p + 1) + ": ";
            // Each piece read alone from its range, as a player fetches it.
            packed.resize(static_cast<std::size_t>(piece.length));
            data.seek(piece.offset);
            // A read may return fewer bytes than asked for; zero means the end of the file.
            for (std::size_t got = 0; got < packed.size();) {
                const std::size_t n = data.read(packed.data() + got, packed.size() - got);
                if (n == 0) refuse(number + "the archive ends inside it");
                got += n;
            }
            if (member.deflated) {
                if (auto why = inflated_alone(packed, dictionary, plain, piece.size,
                                              p + 1 == member.pieces.size()))
                    refuse(number + *why);
            } else {
                plain = packed;
            }
            // The digest covers the inflated bytes, not the packed ones.
            pieces::Digest digest{};
            SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest.data());
            if (digest != piece.sha256) refuse(number + "its bytes are not the ones its digest names");
            dictionary.append(plain);
            // Keeps just the tail that the next piece can refer to: 32,768 bytes plus a piece of
            // 10,000 make 42,768, so the first 10,000 go.
            if (dictionary.size() > WINDOW) dictionary.erase(0, dictionary.size() - WINDOW);
        }
    }
}

void verify_archive(const fs::path& archive, const Json& body) {
    // The message a player's download gives for a wrong size or digest.
    if (fs::file_size(archive) != body.at("bytes").get<std::uint64_t>() ||
        sha(archive) != body.at("sha256").get<std::string>())
        throw UpdateError(messages::INCOMPLETE);
    // Declared before the updater, so that the folder is removed only after the updater is
    // destroyed, also when extraction throws.
    Scratch scratch;
    // The key is not used by extraction; the body is already verified.
    Updater updater(scratch.path() / "data", "");
    updater.extract(archive, body);
    verify_index(archive, body);
}

// Reads the body alone and checks nothing, so the "ok" is only true once verify_archive has
// returned for the same body.
std::string summary(const Json& body) {
    return "ok: serial " + std::to_string(serial(body)) + ", version " + version(body) + ", " +
           std::to_string(files(body).size()) + " files, an archive of " +
           std::to_string(body.at("bytes").get<std::uint64_t>()) + " bytes";
}

} // namespace ostrelin::publish
