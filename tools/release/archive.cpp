#include "release/archive.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"
#include "updater/pieces.hpp"

#include <openssl/sha.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace ostrelin::publish {

namespace {

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Members are compressed on every core, as independent pieces cut where the
// piece index's rolling hash says (each piece but a member's last ends on a
// byte boundary, and each starts with the 32 KiB before it as its dictionary,
// so that players can fetch and inflate any one of them alone), joined into one
// Deflate stream per member, while the archive is still written member by
// member in order. One thread reads the files in order, digests those of
// several pieces and cuts them; the workers digest and compress the pieces;
// libzip takes the compressed bytes of each member as they come, in order, and
// stores them as they are.
constexpr std::size_t WINDOW = 32'768; // Deflate's reach back
// Bytes read ahead of the cuts: room for the longest piece and more, so that
// reads stay few and large.
constexpr std::size_t FILL = 2 * 1'048'576;
constexpr int LEVEL = 6;               // zlib's usual balance of size and time

// Bits of information per byte, from the byte counts alone.
double entropy(const unsigned char* data, std::size_t size) {
    std::array<std::size_t, 256> counts{};
    for (std::size_t i = 0; i < size; ++i)
        ++counts[data[i]];
    double bits = 0;
    for (std::size_t count : counts)
        if (count != 0) {
            const double p = static_cast<double>(count) / static_cast<double>(size);
            bits -= p * std::log2(p);
        }
    return bits;
}

// Bytes that are already compressed (images, sounds, archives) or random look
// like noise: Deflate gains next to nothing on them and costs twice the time
// it takes on text. Such a piece goes into the stream as stored blocks, which
// players' extraction also copies instead of decoding. Repetition over long
// distances, which byte counts cannot see, is rare enough in such data that
// missing it costs at most one piece's worth of compression.
constexpr double NOISE = 7.99;

// Whether size bytes look like noise. Counts over few bytes understate the
// entropy (by about 255 / (2 size ln 2) bits for random bytes, a hundredth of a
// bit at 16 KiB): without that allowance small files of random bytes and the
// short last pieces of large ones would be deflated for nothing. Below 4 KiB
// the counts tell too little, and deflating costs next to nothing.
bool noise(const unsigned char* data, std::size_t size) {
    if (size < 4096) return false;
    const double bias = 255.0 / (2.0 * static_cast<double>(size) * std::log(2.0));
    return entropy(data, size) > NOISE - bias;
}

struct Piece {
    std::size_t member = 0;
    bool last = false;     // the member's last piece
    bool whole = false;    // and its first: the file's digest is the piece's
    std::string data;      // the dictionary's bytes first, then the piece's
    std::size_t primed = 0; // how many of data's bytes are dictionary
    std::size_t size = 0;   // the piece's own bytes
    std::string packed;    // the compressed piece
    std::uint32_t crc = 0; // CRC-32 of the piece's own bytes
    pieces::Digest sha256{}; // of the piece's own bytes
    std::exception_ptr error; // reading the member failed at this piece
    bool done = false;
};

class Compressor {
  public:
    Compressor(const std::vector<SourceFile>& members, std::vector<Content>& contents)
        : members_(members), contents_(contents),
          limit_(2 * parallel::workers() + 2) {
        for (std::size_t i = 0; i < parallel::workers(); ++i)
            workers_.emplace_back([this] { compress(); });
        reader_ = std::jthread([this] { read(); });
    }

    ~Compressor() {
        {
            std::lock_guard hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        reader_ = {};
        workers_.clear();
    }

    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // The next compressed piece, in the order of the members and of their
    // pieces; rethrows a failure to read the member it belongs to.
    std::unique_ptr<Piece> next() {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return !ready_.empty() && ready_.front()->done; });
        std::unique_ptr<Piece> piece = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        if (piece->error) std::rethrow_exception(piece->error);
        return piece;
    }

  private:
    // Queues a piece for the workers, waiting while the window is full.
    bool submit(std::unique_ptr<Piece> piece) {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return stop_ || ready_.size() < limit_; });
        if (stop_) return false;
        if (piece->error) piece->done = true;
        else work_.push_back(piece.get());
        ready_.push_back(std::move(piece));
        changed_.notify_all();
        return true;
    }

    void read() {
        const pieces::Chunking& chunking = pieces::CHUNKING;
        std::string pending; // read and not yet cut, from begin on; kept for its room
        for (std::size_t m = 0; m < members_.size(); ++m) {
            const SourceFile& member = members_[m];
            std::string tail; // the last WINDOW bytes cut of this member
            try {
                platform::File file(member.source, platform::File::Mode::read);
                std::optional<crypto::Sha256> digest;
                std::uint64_t read = 0;
                std::size_t begin = 0;
                bool end = false;
                pending.clear();
                for (bool first = true;; first = false) {
                    // More bytes than the longest piece, or the rest of the file: a
                    // piece that ends the file is known to be its last.
                    const std::size_t fill = std::max<std::size_t>(FILL, chunking.maximum + 1);
                    if (!end && pending.size() - begin <= chunking.maximum) {
                        pending.erase(0, begin);
                        begin = 0;
                        while (!end && pending.size() < fill) {
                            // One byte past the size shows a file that grew.
                            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
                                fill - pending.size(), member.bytes - std::min(read, member.bytes) + 1));
                            const std::size_t had = pending.size();
                            pending.resize(had + want);
                            const std::size_t n = file.read(pending.data() + had, want);
                            pending.resize(had + n);
                            read += n;
                            end = n == 0;
                            if (read > member.bytes) changed_size(member);
                        }
                    }
                    const std::size_t left = pending.size() - begin;
                    const auto* bytes = reinterpret_cast<const unsigned char*>(pending.data()) + begin;
                    const std::size_t size = pieces::cut(bytes, left, chunking);
                    auto piece = std::make_unique<Piece>();
                    piece->member = m;
                    piece->size = size;
                    piece->primed = tail.size();
                    piece->last = end && size == left;
                    piece->whole = first && piece->last;
                    piece->data.reserve(tail.size() + size);
                    piece->data.append(tail).append(pending, begin, size);
                    begin += size;
                    // A file of one piece is digested with it, by a worker.
                    if (!piece->whole) {
                        if (!digest) digest.emplace();
                        digest->update(bytes, size);
                    }
                    if (piece->last) {
                        if (read != member.bytes) changed_size(member);
                        file.close();
                        contents_[m].bytes = read;
                        if (digest) contents_[m].sha256 = digest->hex();
                    }
                    const std::size_t keep = std::min(WINDOW, piece->data.size());
                    tail.assign(piece->data.end() - static_cast<std::ptrdiff_t>(keep), piece->data.end());
                    const bool last = piece->last;
                    if (!submit(std::move(piece))) return;
                    if (last) break;
                }
            } catch (...) {
                auto failed = std::make_unique<Piece>();
                failed->member = m;
                failed->error = std::current_exception();
                submit(std::move(failed));
                return;
            }
        }
    }

    [[noreturn]] static void changed_size(const SourceFile& member) {
        throw std::runtime_error(member.source.string() + " changed size while it was being packed");
    }

    void compress() {
        z_stream stream{}, store{};
        const bool usable =
            deflateInit2(&stream, LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK &&
            deflateInit2(&store, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        for (;;) {
            Piece* piece;
            {
                std::unique_lock hold(lock_);
                changed_.wait(hold, [&] { return stop_ || !work_.empty(); });
                if (stop_) break;
                piece = work_.front();
                work_.pop_front();
            }
            try {
                const auto* own = reinterpret_cast<const unsigned char*>(piece->data.data()) +
                                  piece->primed;
                SHA256(own, piece->size, piece->sha256.data());
                const bool stored = noise(own, piece->size);
                pack(stored ? store : stream, usable, *piece, !stored);
            } catch (...) {
                piece->error = std::current_exception();
            }
            {
                std::lock_guard hold(lock_);
                piece->done = true;
            }
            changed_.notify_all();
        }
        deflateEnd(&stream);
        deflateEnd(&store);
    }

    // prime: whether the bytes before the piece may be referred to (stored blocks
    // refer to nothing).
    static void pack(z_stream& stream, bool usable, Piece& piece, bool prime) {
        if (!usable) throw std::runtime_error("Deflate: not enough memory");
        deflateReset(&stream);
        auto* data = reinterpret_cast<Bytef*>(piece.data.data());
        if (prime && piece.primed != 0) deflateSetDictionary(&stream, data, static_cast<uInt>(piece.primed));
        const std::size_t size = piece.data.size() - piece.primed;
        piece.crc = static_cast<std::uint32_t>(crc32(0, data + piece.primed, static_cast<uInt>(size)));
        // Room for the worst case and the closing block of a flush.
        piece.packed.resize(deflateBound(&stream, static_cast<uLong>(size)) + 16);
        stream.next_in = data + piece.primed;
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = reinterpret_cast<Bytef*>(piece.packed.data());
        stream.avail_out = static_cast<uInt>(piece.packed.size());
        for (;;) {
            int result = deflate(&stream, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
            bool finished = piece.last ? result == Z_STREAM_END
                                       : result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0;
            if (finished) break;
            if (result != Z_OK && result != Z_BUF_ERROR) throw std::runtime_error("Deflate failed");
            std::size_t used = piece.packed.size() - stream.avail_out;
            piece.packed.resize(piece.packed.size() * 2);
            stream.next_out = reinterpret_cast<Bytef*>(piece.packed.data() + used);
            stream.avail_out = static_cast<uInt>(piece.packed.size() - used);
        }
        piece.packed.resize(piece.packed.size() - stream.avail_out);
        piece.data = {}; // the window holds compressed pieces only
    }

    const std::vector<SourceFile>& members_;
    std::vector<Content>& contents_;
    const std::size_t limit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Piece>> ready_; // in archive order
    std::deque<Piece*> work_;                  // not yet compressed
    bool stop_ = false;
    std::vector<std::jthread> workers_;
    std::jthread reader_;
};

// One member's side of libzip's writing: hands over the member's compressed
// pieces. Exceptions must not cross libzip's C frames: they are kept and
// rethrown once zip_close has returned.
struct Reader {
    const SourceFile* member = nullptr;
    Content* content = nullptr; // its pieces go there as they are handed over
    std::time_t mtime = 0;
    Compressor* compressor = nullptr;
    std::unique_ptr<Piece> piece;
    std::size_t at = 0; // bytes of piece->packed handed over
    bool finished = false;
    std::uint32_t crc = 0;
    zip_error_t error{};
    std::exception_ptr failure;

    // Shared by all readers: progress over the whole archive.
    std::uint64_t* files_done = nullptr;
    std::uint64_t* bytes_done = nullptr;
    const WriteProgress* progress = nullptr;

    zip_int64_t fail(std::exception_ptr cause) {
        failure = cause;
        zip_error_set(&error, ZIP_ER_READ, 0);
        return -1;
    }

    zip_int64_t call(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            return 0;
        case ZIP_SOURCE_READ: {
            auto* out = static_cast<char*>(data);
            zip_uint64_t given = 0;
            while (given < length && !finished) {
                if (!piece) {
                    piece = compressor->next();
                    at = 0;
                }
                std::size_t take = static_cast<std::size_t>(
                    std::min<zip_uint64_t>(length - given, piece->packed.size() - at));
                std::copy_n(piece->packed.data() + at, take, out + given);
                at += take;
                given += take;
                if (at == piece->packed.size()) {
                    const std::uint64_t offset =
                        content->pieces.empty()
                            ? 0
                            : content->pieces.back().offset + content->pieces.back().length;
                    content->pieces.push_back({piece->size, offset, piece->packed.size(), piece->sha256});
                    if (piece->whole)
                        content->sha256 = crypto::hex(std::string_view(
                            reinterpret_cast<const char*>(piece->sha256.data()), piece->sha256.size()));
                    crc = static_cast<std::uint32_t>(
                        crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->size)));
                    *bytes_done += piece->size;
                    if (piece->last) {
                        finished = true;
                        ++*files_done;
                    }
                    piece.reset();
                    if (*progress) (*progress)(*files_done, *bytes_done);
                }
            }
            return static_cast<zip_int64_t>(given);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
            if (!stat) return -1;
            zip_stat_init(stat);
            // Already compressed: libzip stores the bytes as they are. The
            // CRC-32 is known once they have all been handed over, which is
            // when libzip asks again.
            stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
            stat->size = member->bytes;
            stat->mtime = mtime;
            stat->comp_method = ZIP_CM_DEFLATE;
            if (finished) {
                stat->valid |= ZIP_STAT_CRC;
                stat->crc = crc;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        auto* reader = static_cast<Reader*>(self);
        try {
            return reader->call(data, length, command);
        } catch (...) {
            return reader->fail(std::current_exception());
        }
    }
};

std::time_t modified(const fs::path& path) {
    auto time = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
}

[[noreturn]] void zip_failure(const std::string& what, zip_error_t* error) {
    throw ZipWriteError(what + ": " + zip_error_strerror(error));
}

} // namespace

std::vector<Content> write_zip(const fs::path& path, const std::vector<SourceFile>& members,
                               const WriteProgress& progress) {
    // The readers outlive the archive: discarding it calls them back.
    std::uint64_t files_done = 0, bytes_done = 0;
    std::vector<Content> contents(members.size());
    std::vector<Reader> readers(members.size());
    struct Finish {
        std::vector<Reader>& readers;
        ~Finish() {
            for (auto& reader : readers)
                zip_error_fini(&reader.error);
        }
    } finish{readers};
    for (auto& reader : readers)
        zip_error_init(&reader.error);

    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(
        zip_open(platform::utf8(path).c_str(), ZIP_CREATE | ZIP_EXCL, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipWriteError("cannot create " + path.string() + ": " + text);
    }

    // Stopped before the readers go: its threads write into contents.
    std::optional<Compressor> compressor;
    compressor.emplace(members, contents);
    for (std::size_t i = 0; i < members.size(); ++i) {
        Reader& reader = readers[i];
        reader.compressor = &*compressor;
        reader.member = &members[i];
        reader.content = &contents[i];
        reader.mtime = modified(members[i].source);
        reader.files_done = &files_done;
        reader.bytes_done = &bytes_done;
        reader.progress = &progress;

        zip_source_t* source = zip_source_function(archive.get(), &Reader::callback, &reader);
        if (!source) zip_failure("cannot add " + members[i].name, zip_get_error(archive.get()));
        // Names are UTF-8; libzip sets the UTF-8 flag only for names beyond ASCII.
        zip_int64_t index =
            zip_file_add(archive.get(), members[i].name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            zip_failure("cannot add " + members[i].name, zip_get_error(archive.get()));
        }
    }

    if (zip_close(archive.get()) != 0) {
        for (auto& reader : readers)
            if (reader.failure) std::rethrow_exception(reader.failure);
        zip_failure("cannot write " + path.string(), zip_get_error(archive.get()));
    }
    archive.release(); // zip_close freed it
    compressor.reset();
    return contents;
}

namespace {

// Exactly count bytes at offset, or a ZipReadError.
std::string bytes_at(platform::File& file, std::uint64_t size, std::uint64_t offset,
                     std::uint64_t count, const char* what) {
    if (offset > size || count > size - offset)
        throw ZipReadError(std::string("the ZIP file ends inside ") + what);
    std::string out(static_cast<std::size_t>(count), '\0');
    file.seek(offset);
    for (std::size_t got = 0; got < out.size();) {
        const std::size_t n = file.read(out.data() + got, out.size() - got);
        if (n == 0) throw ZipReadError(std::string("the ZIP file ends inside ") + what);
        got += n;
    }
    return out;
}

// A little-endian number of width bytes at at.
std::uint64_t number(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

bool signed_as(std::string_view bytes, std::size_t at, std::uint32_t signature) {
    return bytes.size() >= at + 4 && number(bytes, at, 4) == signature;
}

} // namespace

std::vector<Span> data_spans(const fs::path& path) {
    platform::File file(path, platform::File::Mode::read);
    const std::uint64_t size = file.size();
    // The end of the central directory, which may be followed by a comment.
    const std::uint64_t reach = std::min<std::uint64_t>(size, 22 + 65535);
    const std::string tail = bytes_at(file, size, size - reach, reach, "its end record");
    std::size_t end = std::string::npos;
    for (std::size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;)
        if (signed_as(tail, at, 0x06054b50) && at + 22 + number(tail, at + 20, 2) == tail.size()) {
            end = at;
            break;
        }
    if (end == std::string::npos) throw ZipReadError("no end of the central directory");
    std::uint64_t count = number(tail, end + 10, 2), directory_bytes = number(tail, end + 12, 4),
                  directory = number(tail, end + 16, 4);
    if (count == 0xffff || directory_bytes == 0xffffffff || directory == 0xffffffff) {
        const std::uint64_t record = size - reach + end;
        if (record < 20) throw ZipReadError("no Zip64 end record locator");
        const std::string locator = bytes_at(file, size, record - 20, 20, "the Zip64 locator");
        if (!signed_as(locator, 0, 0x07064b50)) throw ZipReadError("no Zip64 end record locator");
        const std::string zip64 = bytes_at(file, size, number(locator, 8, 8), 56, "the Zip64 end record");
        if (!signed_as(zip64, 0, 0x06064b50)) throw ZipReadError("no Zip64 end record");
        count = number(zip64, 32, 8);
        directory_bytes = number(zip64, 40, 8);
        directory = number(zip64, 48, 8);
    }
    const std::string entries = bytes_at(file, size, directory, directory_bytes, "its central directory");
    // Each entry takes 46 bytes at least: the count is checked before it is used.
    if (count > entries.size() / 46) throw ZipReadError("more members than the central directory holds");

    std::vector<Span> spans;
    spans.reserve(static_cast<std::size_t>(count));
    for (std::size_t at = 0; spans.size() < count;) {
        if (entries.size() - at < 46 || !signed_as(entries, at, 0x02014b50))
            throw ZipReadError("a damaged central directory entry");
        std::uint64_t compressed = number(entries, at + 20, 4), plain = number(entries, at + 24, 4),
                      local = number(entries, at + 42, 4);
        const std::size_t name = number(entries, at + 28, 2), extra = number(entries, at + 30, 2),
                          comment = number(entries, at + 32, 2);
        if (entries.size() - at - 46 < name + extra + comment)
            throw ZipReadError("a damaged central directory entry");
        // Sizes and offsets too large for their fields are in the Zip64 extra field, in this order.
        for (std::size_t field = at + 46 + name; field + 4 <= at + 46 + name + extra;) {
            const std::size_t id = number(entries, field, 2), length = number(entries, field + 2, 2);
            std::size_t value = field + 4;
            const std::size_t stop = std::min(value + length, at + 46 + name + extra);
            if (id == 0x0001)
                for (std::uint64_t* wide : {&plain, &compressed, &local})
                    if (*wide == 0xffffffff) {
                        if (value + 8 > stop) throw ZipReadError("a damaged Zip64 extra field");
                        *wide = number(entries, value, 8);
                        value += 8;
                    }
            field += 4 + length;
        }
        const std::string header = bytes_at(file, size, local, 30, "a local header");
        if (!signed_as(header, 0, 0x04034b50)) throw ZipReadError("a damaged local header");
        const std::uint64_t data = local + 30 + number(header, 26, 2) + number(header, 28, 2);
        if (data > size || compressed > size - data)
            throw ZipReadError("a member's data reaches past the end of the ZIP file");
        spans.push_back({data, compressed});
        at += 46 + name + extra + comment;
    }
    return spans;
}

} // namespace ostrelin::publish
