/*
 * Reads ZIP archives through libzip, fed from a buffered file by a callback, and hands out members
 * as checked streams. Opening an archive walks its central directory a second time without libzip,
 * to get the raw names and flags, and accepts only a directory that agrees with libzip's entry by
 * entry. From then on an index means the same member in libzip, in members_ and in the encrypted
 * list. File system errors cannot pass through libzip, so they are stored in Source and rethrown
 * after it returns. The parallel loop at the end gives each thread an archive handle of its own.
 */
#include "support/zip.hpp"

#include "platform/files.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace ostrelin::zip {

namespace {

// libzip's text for one of its error codes.
std::string text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied before zip_error_fini, because the text belongs to the error object.
    std::string result = zip_error_strerror(&error);
    zip_error_fini(&error);
    return result;
}

// The caller keeps the error and must call zip_error_fini only after this has returned its copy.
std::string text(zip_error_t* error) {
    return zip_error_strerror(error);
}

// Unicode code points of code page 437's upper half; the lower half is ASCII.
constexpr std::array<char32_t, 128> CP437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Releases the archive without writing anything back, which suits one opened read-only.
struct Discard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct Close {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// One central directory record as stored. libzip gives names with NULs turned
// into spaces, may swap in a name from an extra field, and does not expose the
// general-purpose flags, so the directory is read here as well.
struct Record {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    // Either size may hold the marker 0xFFFFFFFF until extended has put the 64-bit value in its
    // place.
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint32_t attributes = 0;
};

// A structure that does not hold together.
struct Inconsistent {};

// Reads a little-endian number of width bytes, at most 8: the bytes 50 4B 01 02 give 0x02014B50.
std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t width) {
    // Written as a subtraction because at + width could wrap around for a huge offset.
    if (at > bytes.size() || width > bytes.size() - at) throw Inconsistent{};
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The archive opened through the platform's files (long names on Windows),
// for this code and for libzip alike; an archive that cannot be opened is an
// archive error, as libzip reports it.
platform::File opened(const fs::path& path) {
    try {
        return platform::File(path, platform::File::Mode::read);
    } catch (const std::system_error& failure) {
        throw ZipError(path.string() + ": " + text(ZIP_ER_OPEN) + ": " + failure.code().message());
    }
}

// Reads of the archive at any offset, each call to the system reading SPAN
// bytes ahead: the central directory and the members' headers come in many
// small reads, and libzip reads Deflate data in pieces of 8 KiB with a seek
// before each, which would otherwise each be a call to the system. Longer
// reads go straight to the file.
class ReadAhead {
  public:
    static constexpr std::size_t SPAN = 262'144;

    explicit ReadAhead(const fs::path& path)
        : file_(opened(path)), size_(file_.size()),
          buffer_(std::make_unique_for_overwrite<char[]>(SPAN)) {}
    std::uint64_t size() const { return size_; }

    // Up to length bytes from offset on; fewer only at the end of the file.
    std::size_t read(std::uint64_t offset, void* data, std::size_t length) {
        auto* to = static_cast<char*>(data);
        std::size_t done = 0;
        while (done < length) {
            const std::uint64_t at = offset + done;
            // Serves what the buffer holds and loops for the rest. With bytes 0 to 262,143 held, a
            // read of 100 at 262,100 takes 44 from here, refills at 262,144 and takes the other
            // 56.
            if (at >= start_ && at < start_ + filled_) {
                const auto from = static_cast<std::size_t>(at - start_);
                const std::size_t take = std::min(length - done, filled_ - from);
                std::copy_n(buffer_.get() + from, take, to + done);
                done += take;
                continue;
            }
            // A remainder of at least SPAN skips the buffer, which saves a copy and leaves the
            // bytes held in it valid.
            if (length - done >= SPAN) {
                const std::size_t got = direct(at, to + done, length - done);
                if (got == 0) break;
                done += got;
                continue;
            }
            // Emptied before the read, so that a read that throws cannot leave half-overwritten
            // bytes counted as held.
            filled_ = 0;
            start_ = at;
            filled_ = direct(at, buffer_.get(), SPAN);
            if (filled_ == 0) break;
        }
        return done;
    }

    // Exactly count bytes from offset on; a range past the end is inconsistent.
    std::string bytes(std::uint64_t offset, std::uint64_t count) {
        // Checked before allocating, so a damaged length field cannot ask for more memory than the
        // file has bytes.
        if (offset > size_ || count > size_ - offset) throw Inconsistent{};
        std::string result(static_cast<std::size_t>(count), '\0');
        if (read(offset, result.data(), result.size()) != result.size()) throw Inconsistent{};
        return result;
    }

  private:
    std::size_t direct(std::uint64_t at, char* data, std::size_t length) {
        // Unknown until the read has succeeded: after an error the next read seeks.
        const std::uint64_t known = std::exchange(position_, UNKNOWN);
        // Reads that follow one another need no seek. UNKNOWN matches no real offset and so forces
        // one.
        if (at != known) file_.seek(at);
        const std::size_t got = file_.read(data, length);
        position_ = at + got;
        return got;
    }

    static constexpr std::uint64_t UNKNOWN = ~std::uint64_t{0};

    platform::File file_;
    std::uint64_t size_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t start_ = 0;    // offset of the first byte held
    std::size_t filled_ = 0;     // bytes held
    std::uint64_t position_ = 0; // of the file itself
};

// What libzip reads the archive through. An error of the file system is kept
// and passed on unchanged once libzip has given up.
struct Source {
    explicit Source(const fs::path& path) : input(path) { zip_error_init(&error); }
    ~Source() { zip_error_fini(&error); }

    ReadAhead input;
    // libzip's own position, apart from that of the file: a seek only changes this number, and the
    // file moves at the next read that the buffer cannot serve.
    std::uint64_t at = 0;
    zip_error_t error;
    std::exception_ptr failure;

    // Does nothing when no file error was kept, so callers go on to throw their own ZipError with
    // libzip's text.
    void rethrow() const {
        if (failure) std::rethrow_exception(failure);
    }
};

// The callback through which libzip drives a Source. Failure is told by -1 with the reason in
// source.error; no exception may leave, because the frames above are C code.
zip_int64_t source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    Source& source = *static_cast<Source*>(state);
    try {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            source.at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::size_t got =
                source.input.read(source.at, data, static_cast<std::size_t>(length));
            source.at += got;
            return static_cast<zip_int64_t>(got);
        }
        // The file stays open, since libzip may open the source again; it is closed when the
        // Source is deleted.
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            // Sets the error itself and gives null when libzip's buffer is too small for the
            // structure.
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.error);
            if (!stat) return -1;
            zip_stat_init(stat);
            stat->size = source.input.size();
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source.error, data, length);
        case ZIP_SOURCE_FREE:
            // Ends the life of the Source, so nothing may touch it after this command; whoever
            // needs its failure must copy it first.
            delete &source;
            return 0;
        case ZIP_SOURCE_SEEK: {
            // Works out the target from the start, the present position or the end, and refuses
            // one outside the archive.
            const zip_int64_t to = zip_source_seek_compute_offset(source.at, source.input.size(),
                                                                  data, length, &source.error);
            if (to < 0) return -1;
            source.at = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(source.at);
        case ZIP_SOURCE_SUPPORTS:
            // The list ends at -1. A command added to the switch must be added here too, or libzip
            // will not count on it.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    } catch (...) {
        // Keeps the exception with its type and code, while libzip is told only that a read
        // failed.
        source.failure = std::current_exception();
        zip_error_set(&source.error, ZIP_ER_READ, 0);
        return -1;
    }
}

constexpr std::uint32_t CENTRAL = 0x02014b50;
constexpr std::uint32_t END = 0x06054b50;
constexpr std::uint32_t END64 = 0x06064b50;
constexpr std::uint32_t LOCATOR64 = 0x07064b50;
// Fixed parts only: the comment follows the end record, and the name, extra field and comment
// follow a central record.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t LOCATOR_SIZE = 20;
constexpr std::size_t CENTRAL_SIZE = 46;

// Applies a Zip64 extended information field to the values that the 32-bit
// fields mark as stored there.
void extended(std::string_view extra, Record& record, std::uint64_t& offset) {
    // Walks fields made of a 2-byte id, a 2-byte length and the data. Fewer than 4 bytes left over
    // at the end are ignored.
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const auto id = little(extra, at, 2);
        const auto length = little(extra, at + 2, 2);
        const std::string_view data = extra.substr(at + 4, static_cast<std::size_t>(length));
        // substr shortens a field that runs past the end, so a differing size shows that it was
        // cut off.
        if (data.size() != length) throw Inconsistent{};
        if (id == 0x0001) {
            std::size_t field = 0;
            // The order is fixed by the format, and only marked values are present. If size and
            // offset are marked but compressed is not, size comes from bytes 0 to 7 and offset
            // from bytes 8 to 15. A field too short for them makes little throw.
            for (std::uint64_t* value : {&record.size, &record.compressed, &offset}) {
                if (*value != 0xFFFFFFFF) continue;
                *value = little(data, field, 8);
                field += 8;
            }
            return;
        }
        at += 4 + static_cast<std::size_t>(length);
    }
}

std::vector<Record> directory(ReadAhead& input, std::uint64_t count, std::uint64_t offset,
                              std::uint64_t length) {
    // Also keeps offset + length below from overflowing, since both now lie within the file.
    if (offset > input.size() || length > input.size() - offset) throw Inconsistent{};
    std::vector<Record> records;
    std::uint64_t at = offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string fixed = input.bytes(at, CENTRAL_SIZE);
        if (little(fixed, 0, 4) != CENTRAL) throw Inconsistent{};
        Record record;
        record.flags = static_cast<std::uint16_t>(little(fixed, 8, 2));
        record.method = static_cast<std::uint16_t>(little(fixed, 10, 2));
        record.crc = static_cast<std::uint32_t>(little(fixed, 16, 4));
        record.compressed = little(fixed, 20, 4);
        record.size = little(fixed, 24, 4);
        const auto name_length = little(fixed, 28, 2);
        const auto extra_length = little(fixed, 30, 2);
        const auto comment_length = little(fixed, 32, 2);
        record.attributes = static_cast<std::uint32_t>(little(fixed, 38, 4));
        // Not kept in the record, but extended needs it to tell whether the Zip64 field holds a
        // value for it.
        std::uint64_t local = little(fixed, 42, 4);
        record.name = input.bytes(at + CENTRAL_SIZE, name_length);
        extended(input.bytes(at + CENTRAL_SIZE + name_length, extra_length), record, local);
        // The comment is stepped over without being read.
        at += CENTRAL_SIZE + name_length + extra_length + comment_length;
        // Records must stay within the length that the end record gives, even where the file
        // itself goes on.
        if (at > offset + length) throw Inconsistent{};
        records.push_back(std::move(record));
    }
    return records;
}

// The central directory that the end record at position end of the tail
// names, when it has the expected number of entries.
std::vector<Record> directory(ReadAhead& input, const std::string& tail, std::size_t end,
                              std::uint64_t expected) {
    std::uint64_t count = little(tail, end + 10, 2);
    std::uint64_t length = little(tail, end + 12, 4);
    std::uint64_t offset = little(tail, end + 16, 4);
    // A Zip64 locator stands directly before the end record. When there is one, the 64-bit count,
    // length and offset replace all three values read above.
    if (end >= LOCATOR_SIZE && little(tail, end - LOCATOR_SIZE, 4) == LOCATOR64) {
        // The locator holds the position of the Zip64 end record 8 bytes in; 56 bytes are that
        // record's fixed part.
        const std::string record = input.bytes(little(tail, end - LOCATOR_SIZE + 8, 8), 56);
        if (little(record, 0, 4) != END64) throw Inconsistent{};
        count = little(record, 32, 8);
        length = little(record, 40, 8);
        offset = little(record, 48, 8);
    }
    // Refuses a wrong candidate cheaply, before any of its records are read.
    if (count != expected) throw Inconsistent{};
    return directory(input, count, offset, length);
}

// Finds the end record whose directory is the one libzip read: the same number
// of entries with the same sizes, CRCs and attributes, in the same order.
std::vector<Record> records(const fs::path& path, zip_t* archive, std::uint64_t count) {
    // A second opening of the file, used only during this search; the one that libzip reads
    // through is left alone.
    ReadAhead input(path);
    // The end record can lie no further back than its own 22 bytes and the longest comment of
    // 65,535; 20 more take in the locator before it, 65,577 in all.
    const std::uint64_t span =
        std::min<std::uint64_t>(input.size(), END_SIZE + 0xFFFF + LOCATOR_SIZE);
    std::string tail;
    try {
        // The range lies within the size just measured, so this fails only when the file delivers
        // fewer bytes than that.
        tail = input.bytes(input.size() - span, span);
    } catch (const Inconsistent&) {
        throw ZipError(path.string() + ": " + text(ZIP_ER_READ));
    }
    // Goes backwards from the last place where an end record fits. A tail of exactly 22 bytes is
    // tried at position 0 only, and a shorter one not at all.
    for (std::size_t end = tail.size() >= END_SIZE ? tail.size() - END_SIZE + 1 : 0; end-- > 0;) {
        if (little(tail, end, 4) != END) continue;
        // The signature may also occur by chance, in the archive comment for instance, so a
        // candidate that does not hold together is passed over and the search moves on towards the
        // front.
        try {
            auto found = directory(input, tail, end, count);
            bool same = true;
            // With no entries there is nothing to compare, and the first end record that names an
            // empty directory is taken.
            for (std::uint64_t i = 0; same && i < count; ++i) {
                zip_stat_t stat;
                zip_uint8_t system = 0;
                zip_uint32_t attributes = 0;
                if (zip_stat_index(archive, i, 0, &stat) != 0 ||
                    zip_file_get_external_attributes(archive, i, 0, &system, &attributes) != 0)
                    throw ZipError(path.string() + ": " + zip_strerror(archive));
                const Record& record = found[i];
                same = stat.size == record.size && stat.comp_size == record.compressed &&
                       stat.crc == record.crc && attributes == record.attributes;
            }
            if (same) return found;
        } catch (const Inconsistent&) {
        }
    }
    throw ZipError(path.string() + ": " + text(ZIP_ER_INCONS));
}

// Members packed by other methods are still listed; only opening them is refused.
bool readable(std::uint16_t method) {
    return method == STORE || method == DEFLATE || method == BZIP2;
}

} // namespace

bool Member::symlink() const {
    constexpr std::uint32_t S_IFMT_ = 0170000;
    constexpr std::uint32_t S_IFLNK_ = 0120000;
    // The upper 16 bits hold the Unix mode. 0xA1FF0000 gives mode 0120777, whose type bits are
    // 0120000, a link; a plain file with mode 0100644 gives 0100000.
    return (attributes >> 16 & S_IFMT_) == S_IFLNK_;
}

std::string name(std::string_view raw, bool utf8) {
    // Everything from the first NUL on is cut off; without one, find gives npos and the whole name
    // stays.
    raw = raw.substr(0, raw.find('\0'));
    std::string result;
    if (utf8) {
        if (!unicode::valid(raw)) throw ZipError(text(ZIP_ER_INCONS));
        result = raw;
    } else {
        std::u32string points;
        for (const char c : raw) {
            const auto byte = static_cast<unsigned char>(c);
            // The byte 0x81 becomes entry 1 of the table, U+00FC, so M, 0x81, ller reads as
            // Müller.
            points.push_back(byte < 0x80 ? char32_t{byte} : CP437[byte - 0x80]);
        }
        result = unicode::encode(points);
    }
    // Done after decoding to UTF-8, where a backslash byte cannot be part of a longer character.
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

// source is borrowed from the archive, so a stream must not be read once its Archive is gone.
// Moving the Archive does no harm, since the Source stays where it is.
struct Stream::State {
    std::unique_ptr<zip_file_t, Close> file;
    const Source* source = nullptr;
    std::string name;
    std::uint64_t remaining = 0;
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

std::size_t Stream::read(void* data, std::size_t size) {
    State& state = *state_;
    // A result of 0 means the end of the member, so an empty buffer would be mistaken for it.
    if (size == 0) throw std::invalid_argument("zip::Stream::read needs room for one byte");
    // Near the end, ask for one byte more than remains: a member whose data
    // runs past its recorded size shows it at once, and the read that returns
    // nothing is the one at which libzip checks the CRC-32.
    const std::uint64_t wanted = state.remaining < size ? state.remaining + 1 : size;
    // With 10 bytes left and room for 100 this asks for 11 and gets 10; the next call asks for 1
    // and gets 0. Callers must therefore read until 0 comes back, or the checksum goes unchecked.
    const zip_int64_t count = zip_fread(state.file.get(), data, wanted);
    if (count < 0) {
        // An error of the file itself comes first, with its own type; only without one is libzip's
        // text used.
        state.source->rethrow();
        throw ZipError(state.name + ": " + zip_file_strerror(state.file.get()));
    }
    const auto got = static_cast<std::uint64_t>(count);
    if (got > state.remaining) throw ZipError(state.name + ": " + text(ZIP_ER_INCONS));
    // The data ended before the recorded size was reached.
    if (got == 0 && state.remaining > 0) throw ZipError(state.name + ": " + text(ZIP_ER_EOF));
    state.remaining -= got;
    return static_cast<std::size_t>(got);
}

struct Archive::State {
    std::unique_ptr<zip_t, Discard> archive;
    const Source* source = nullptr; // freed by libzip with the archive
    // One entry per member, by the same index as members_.
    std::vector<bool> encrypted;
};

Archive::Archive(const fs::path& path) : state_(std::make_unique<State>()), path_(path) {
    auto reader = std::make_unique<Source>(path);
    zip_error_t error;
    zip_error_init(&error);
    // On failure reader still owns the Source and frees it. On success libzip frees it through
    // ZIP_SOURCE_FREE, so ownership must be given up at once.
    zip_source_t* input = zip_source_function_create(source, reader.get(), &error);
    if (input) {
        Source* owned = reader.release(); // libzip's from here on
        state_->archive.reset(zip_open_from_source(input, ZIP_RDONLY, &error));
        if (state_->archive) {
            state_->source = owned;
        } else {
            // Copied before zip_source_free, which deletes the Source that holds it. A failed open
            // leaves the source with the caller, hence the explicit free.
            const std::exception_ptr failure = owned->failure;
            zip_source_free(input);
            if (failure) {
                zip_error_fini(&error);
                std::rethrow_exception(failure);
            }
        }
    }
    if (!state_->archive) {
        const std::string message = path.string() + ": " + text(&error);
        zip_error_fini(&error);
        throw ZipError(message);
    }
    zip_error_fini(&error);

    zip_t* archive = state_->archive.get();
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) throw ZipError(path.string() + ": " + zip_strerror(archive));
    // libzip takes a file of no bytes for an empty archive; here it is refused as not being an
    // archive.
    if (count == 0 && state_->source->input.size() == 0)
        throw ZipError(path.string() + ": " + text(ZIP_ER_NOZIP));

    for (Record& record : records(path, archive, static_cast<std::uint64_t>(count))) {
        zip_stat_t stat;
        // members_ grows by one at the end of each round, so its size is the index of the present
        // record.
        if (zip_stat_index(archive, members_.size(), 0, &stat) != 0)
            throw ZipError(path.string() + ": " + zip_strerror(archive));
        state_->encrypted.push_back((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                                    stat.encryption_method != ZIP_EM_NONE);
        Member member;
        try {
            // The name comes from the raw record, and its flag chooses between UTF-8 and code page
            // 437.
            member.name = zip::name(record.name, record.flags & UTF8);
        } catch (const ZipError& damaged) {
            throw ZipError(path.string() + ": " + damaged.what());
        }
        member.size = record.size;
        member.attributes = record.attributes;
        member.flags = record.flags;
        member.method = record.method;
        members_.push_back(std::move(member));
    }
}

Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

Stream Archive::open(std::size_t index) const {
    // An index out of range throws std::out_of_range here, which also covers the unchecked access
    // to encrypted below.
    const Member& member = members_.at(index);
    // Either sign of encryption is enough: the flag in the record or the method that libzip found.
    if ((member.flags & ENCRYPTED) || state_->encrypted[index])
        throw ZipError(member.name + ": " + text(ZIP_ER_ENCRNOTSUPP));
    if (!readable(member.method)) throw ZipError(member.name + ": " + text(ZIP_ER_COMPNOTSUPP));
    auto state = std::make_unique<Stream::State>();
    state->file.reset(zip_fopen_index(state_->archive.get(), index, 0));
    if (!state->file) {
        state_->source->rethrow();
        throw ZipError(member.name + ": " + zip_strerror(state_->archive.get()));
    }
    state->source = state_->source;
    state->name = member.name;
    // The recorded size is what Stream::read holds the unpacked data to.
    state->remaining = member.size;
    return Stream(std::move(state));
}

void each(const Archive& archive, std::size_t threads,
          const std::function<void(std::size_t, const Archive&, char*)>& work) {
    const std::size_t count = archive.members().size();
    // No more threads than members, yet at least one: 3 members and 8 threads give 3, and an empty
    // archive still has a slot.
    threads = std::max<std::size_t>(1, std::min(threads, count));
    std::vector<std::optional<Archive>> handles(threads);
    std::vector<std::unique_ptr<char[]>> blocks(threads);
    // Each index is handled by one thread, so the entries need no lock.
    std::vector<std::exception_ptr> errors(count);
    parallel::Lowest first(count);
    parallel::each(
        count,
        [&](std::size_t index, std::size_t slot) {
            // Only members after the lowest failure so far are skipped. Those before it still run,
            // so the error reported does not depend on timing: if 5 fails first and 3 later, the
            // error of 3 is thrown.
            if (index > first.get()) return;
            try {
                // Slot 0 uses the caller's archive, and other threads open their own at their
                // first member, because one libzip handle must not be used by two threads at once.
                // A failed opening counts as the failure of that member.
                if (slot > 0 && !handles[slot]) handles[slot].emplace(archive.path());
                if (!blocks[slot]) blocks[slot] = std::make_unique_for_overwrite<char[]>(BLOCK);
                work(index, slot == 0 ? archive : *handles[slot], blocks[slot].get());
            } catch (...) {
                errors[index] = std::current_exception();
                first.offer(index);
            }
        },
        threads);
    // All threads have been joined by now, so errors can be read without further care.
    if (first.get() < count) std::rethrow_exception(errors[first.get()]);
}

} // namespace ostrelin::zip
