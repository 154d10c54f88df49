#include "release/archive.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"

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

// Members are compressed on every core, as independent pieces of 1 MiB whose
// Deflate streams join into one (each piece but a member's last ends on a
// byte boundary, and each starts with the 32 KiB before it as its dictionary),
// while the archive is still written member by member in order. One thread
// reads the files in order, digests them and cuts them into pieces; the
// workers compress; libzip takes the compressed bytes of each member as they
// come, in order, and stores them as they are.
constexpr std::size_t PIECE = 1'048'576;
constexpr std::size_t WINDOW = 32'768; // Deflate's reach back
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

struct Piece {
    std::size_t member = 0;
    bool last = false;     // the member's last piece
    std::string data;      // the dictionary's bytes first, then the piece's
    std::size_t primed = 0; // how many of data's bytes are dictionary
    std::size_t size = 0;   // the piece's own bytes
    std::string packed;    // the compressed piece
    std::uint32_t crc = 0; // CRC-32 of the piece's own bytes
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
        for (std::size_t m = 0; m < members_.size(); ++m) {
            const SourceFile& member = members_[m];
            std::string tail; // the last WINDOW bytes read of this member
            try {
                platform::File file(member.source, platform::File::Mode::read);
                crypto::Sha256 digest;
                std::uint64_t read = 0;
                bool more = true;
                while (more) {
                    auto piece = std::make_unique<Piece>();
                    piece->member = m;
                    piece->data.resize(tail.size() + PIECE);
                    std::copy(tail.begin(), tail.end(), piece->data.begin());
                    piece->primed = tail.size();
                    std::size_t got = 0;
                    while (got < PIECE) {
                        std::size_t n = file.read(piece->data.data() + piece->primed + got, PIECE - got);
                        if (n == 0) break;
                        got += n;
                    }
                    piece->data.resize(piece->primed + got);
                    piece->size = got;
                    read += got;
                    if (read > member.bytes) changed_size(member);
                    digest.update(piece->data.data() + piece->primed, got);
                    more = got == PIECE && read < member.bytes;
                    if (!more) {
                        // A file that grew past its size shows one more byte.
                        char probe;
                        if (read == member.bytes && file.read(&probe, 1) != 0) changed_size(member);
                        if (read != member.bytes) changed_size(member);
                        file.close();
                        contents_[m] = {digest.hex(), read};
                        piece->last = true;
                    }
                    std::size_t keep = std::min(WINDOW, piece->data.size() - piece->primed);
                    tail.assign(piece->data.end() - static_cast<std::ptrdiff_t>(keep), piece->data.end());
                    if (!submit(std::move(piece))) return;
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
                const bool noise = entropy(own, piece->data.size() - piece->primed) > NOISE;
                pack(noise ? store : stream, usable, *piece, !noise);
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

} // namespace ostrelin::publish
