// Installing a release from the pieces that its index names: what installed
// files already hold is copied, the rest is fetched from the archive by single
// ranges and inflated on its own. Every piece is checked against the signed
// index and every file against the signed list; a file counts only once it is
// whole and checked in the version folder, so an interrupted install goes on
// from the files in place.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"
#include "updater/messages.hpp"
#include "updater/pieces.hpp"
#include "updater/pieces/plan.hpp"
#include "updater/pieces/transfer.hpp"
#include "updater/pieces/unusable.hpp"
#include "updater/ranges.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin {
namespace {

using Clock = std::chrono::steady_clock;

// Files are written, and progress reported, by whole blocks.
constexpr std::size_t BLOCK = 1'048'576;
// Deflate's reach back: the dictionary that each piece is inflated with.
constexpr std::size_t WINDOW = 32'768;
// Beyond these the install would take more memory than a download does: such
// an index is left to the full download.
constexpr std::uint64_t MAX_INDEX = 16 * BLOCK;
constexpr std::uint32_t MAX_PIECE = 4 * BLOCK;
// What the readers of installed files may hold between them.
constexpr std::size_t SCAN_MEMORY = 8 * BLOCK;
// Threads that copy whole files at most.
constexpr std::size_t COPIERS = 3;
// Files only streamed come over this many connections at most, when they
// bring at least MANY bytes; LANES threads write them.
constexpr std::size_t CONNECTIONS = 3, LANES = 4;
constexpr std::uint64_t MANY = 4 * BLOCK;
// Copying a byte from an installed file counts as this fraction of fetching one.
constexpr double COPY_SHARE = 1.0 / 16;

using pieces::Unusable;

// Only the chunkings that pack may cut with are read with: a chunking of a
// few bytes would make the reading of installed files keep an entry a few
// bytes, and one past pack's largest piece a buffer past the install's bound.
bool packable(const pieces::Chunking& chunking) {
    const pieces::Chunking& pack = pieces::CHUNKING;
    auto near = [](std::uint32_t value, std::uint32_t packed) {
        return value >= packed / 8 && value <= std::min<std::uint64_t>(8ULL * packed, MAX_PIECE);
    };
    return near(chunking.minimum, pack.minimum) && near(chunking.average, pack.average) &&
           near(chunking.maximum, pack.maximum) && chunking.minimum < chunking.average &&
           chunking.average < chunking.maximum;
}

std::string hex(const pieces::Digest& digest) {
    return crypto::hex(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A path kept as its text alone: a path object keeps each of its components
// as a path too, which for thousands of files costs more than their blocks.
struct Place {
    Place(const fs::path& path) : text(path.native()) {}
    operator fs::path() const { return fs::path(text); }
    fs::path::string_type text;
};

// An installed file that pieces may be copied from.
struct Source {
    Place path;
    // The listed file of the release being installed that will replace it;
    // none for a file of another version folder, which is only ever read.
    std::optional<std::size_t> replaced_by;
};

using pieces::Location;

// What reading a source found: its digest, size, and where the wanted pieces lie.
struct Scanned {
    bool readable = false;
    std::uint64_t size = 0;
    std::string digest;
    std::vector<std::pair<std::string, std::uint64_t>> pieces; // digest, offset
};

// Cuts a file as pack cuts the release's files and hashes each cut, keeping
// those that the index wants; the whole file's digest comes along.
Scanned scan(const fs::path& path, const pieces::Chunking& chunking,
             const std::unordered_map<std::string, std::uint64_t>& wanted, unsigned char* buffer,
             std::size_t capacity) {
    Scanned out;
    std::unordered_set<std::string> seen;
    platform::File in(path, platform::File::Mode::read);
    crypto::Sha256 whole;
    std::size_t held = 0;
    bool end = false;
    while (true) {
        while (!end && held < capacity) {
            const std::size_t got = in.read(buffer + held, capacity - held);
            if (got == 0) end = true;
            held += got;
        }
        if (held == 0) break;
        std::size_t at = 0;
        while (at < held && (end || held - at >= chunking.maximum)) {
            const std::size_t size = pieces::cut(buffer + at, held - at, chunking);
            if (size == 0 || size > held - at) throw Unusable("the index's chunking cuts nothing");
            crypto::Sha256 piece;
            piece.update(buffer + at, size);
            std::string digest = piece.hex();
            // A digest once per file: a file of one repeated piece keeps one entry.
            if (auto found = wanted.find(digest);
                found != wanted.end() && found->second == size && seen.insert(digest).second)
                out.pieces.emplace_back(std::move(digest), out.size + at);
            at += size;
        }
        whole.update(buffer, at);
        out.size += at;
        std::copy(buffer + at, buffer + held, buffer);
        held -= at;
    }
    in.close();
    out.digest = whole.hex();
    out.readable = true;
    return out;
}

// Reads size bytes from in into buffer, fewer only at the file's end.
std::size_t read_fully(platform::File& in, unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = in.read(buffer + got, size - got);
        if (n == 0) break;
        got += n;
    }
    return got;
}

// The checks of extraction, made again before a file goes to target: its
// folder made, and target neither a link nor outside the version folder.
bool admissible(const fs::path& target, const fs::path& resolved) {
    const fs::path parent = target.parent_path();
    platform::create_folders(parent);
    return !platform::link(target) && contains(resolved, platform::real(parent) / target.filename());
}

// One piece of a file to assemble: copied from a source, or fetched.
struct Step {
    const pieces::Piece* piece = nullptr;
    std::optional<Location> local;
};

struct Job {
    std::size_t listed = 0; // in the body's "files"
    bool deflated = true;
    Place target;
    bool replacing = false; // a file of an installed release is there
    std::vector<Step> steps;
};

using pieces::Span;

// Adds the archive's bytes first to last to the ranges to fetch, in archive
// order: one range with the last when at most gap bytes lie between them.
void reach(std::vector<Span>& spans, std::uint64_t first, std::uint64_t last, std::uint64_t gap) {
    if (!spans.empty() && first <= spans.back().last + gap + 1)
        spans.back().last = std::max(spans.back().last, last);
    else
        spans.push_back({first, last});
}

// Raw inflate of one piece at a time, primed with the bytes before it.
class Inflater {
  public:
    Inflater() {
        if (inflateInit2(&stream_, -15) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void start(const std::string& dictionary) {
        inflateReset(&stream_);
        ended_ = false;
        if (!dictionary.empty() &&
            inflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size())) != Z_OK)
            throw Unusable("a piece cannot be inflated");
    }

    // Inflates input, handing out each stretch of plain bytes.
    template <typename Each>
    void feed(std::string_view input, unsigned char* out, std::size_t room, Each&& each) {
        if (input.empty()) return;
        if (ended_) throw Unusable("a fetched piece runs past its end");
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        while (true) {
            stream_.next_out = out;
            stream_.avail_out = static_cast<uInt>(room);
            const int result = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t made = room - stream_.avail_out;
            if (made != 0) each(out, made);
            if (result == Z_STREAM_END) {
                ended_ = true;
                if (stream_.avail_in != 0) throw Unusable("a fetched piece runs past its end");
                return;
            }
            if (result != Z_OK && result != Z_BUF_ERROR)
                throw Unusable("a fetched piece is not Deflate data");
            if (stream_.avail_in == 0 && stream_.avail_out != 0) return;
            if (made == 0) return;
        }
    }

    bool ended() const { return ended_; }

  private:
    z_stream stream_{};
    bool ended_ = false;
};

// Writes the jobs' files one after the other: local pieces are copied as the
// assembly reaches them, fetched ones arrive through take, in archive order.
class Assembly {
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  public:
    // Files are built in assembly and moved to their target once checked;
    // with no assembly path, straight at their target (a file of a folder
    // that is not yet intact, where nothing is overwritten).
    // Small writes are gathered into blocks of block bytes; larger ones go
    // as they come, without a copy.
    Assembly(std::vector<Job>& jobs, const std::vector<Source>& sources,
             const std::vector<ReleaseFile>& listed, std::optional<fs::path> assembly,
             fs::path resolved, std::function<void(std::uint64_t copied, std::uint64_t fetched)> progress,
             std::size_t block = BLOCK)
        : jobs_(jobs), sources_(sources), listed_(listed), assembly_(std::move(assembly)),
          resolved_(std::move(resolved)), progress_(std::move(progress)), block_size_(block) {}

    ~Assembly() {
        // Whatever happens to the file being written, it never counts.
        if (file_) {
            file_.reset();
            std::error_code ignored;
            fs::remove(writing(), ignored);
        }
    }

    // Copies local pieces up to the next piece to fetch, completing files as
    // they fill.
    void advance() {
        while (job_ < jobs_.size()) {
            Job& job = jobs_[job_];
            if (!file_) begin();
            if (step_ == job.steps.size()) {
                end(job);
                ++job_;
                step_ = 0;
                continue;
            }
            const Step& step = job.steps[step_];
            if (!step.local) return;
            copy(*step.piece, *step.local);
            ++step_;
        }
    }

    // The archive's bytes from position on.
    void take(std::uint64_t position, std::string_view bytes) {
        while (!bytes.empty()) {
            advance();
            if (job_ == jobs_.size()) throw Unusable("a range brings more than its pieces");
            const Step& step = jobs_[job_].steps[step_];
            const pieces::Piece& piece = *step.piece;
            const std::uint64_t next = piece.offset + consumed_;
            if (position < next) {
                // Between two pieces fetched in one range.
                const auto skip = static_cast<std::size_t>(
                    std::min<std::uint64_t>(next - position, bytes.size()));
                position += skip;
                bytes.remove_prefix(skip);
                fetched_ += skip;
                continue;
            }
            if (position > next) throw Unusable("a range skips a piece");
            if (consumed_ == 0) begin_piece(jobs_[job_]);
            const auto size = static_cast<std::size_t>(
                std::min<std::uint64_t>(piece.length - consumed_, bytes.size()));
            feed(jobs_[job_], bytes.substr(0, size), piece);
            consumed_ += size;
            fetched_ += size;
            position += size;
            bytes.remove_prefix(size);
            if (consumed_ == piece.length) {
                end_piece(jobs_[job_], piece, step_ + 1 == jobs_[job_].steps.size());
                consumed_ = 0;
                ++step_;
            }
            tell();
        }
    }

    bool finished() const { return job_ == jobs_.size(); }

    // Starts over on the jobs, which have changed since the last file ended;
    // the buffers stay.
    void restart() {
        job_ = 0;
        step_ = 0;
        consumed_ = 0;
    }
    std::uint64_t copied() const { return copied_; }
    std::size_t files() const { return files_; }

  private:
    fs::path writing() const { return assembly_ ? *assembly_ : fs::path(jobs_[job_].target); }

    void begin() {
        if (!assembly_ && !admissible(jobs_[job_].target, resolved_))
            throw UpdateError(messages::MEMBER_REFUSED);
        file_.emplace(writing(), platform::File::Mode::truncate);
        // Made with the first file: an assembly may have none to write.
        if (!out_) out_ = std::make_unique_for_overwrite<unsigned char[]>(WINDOW * 4);
        block_.reserve(block_size_);
        digest_.emplace();
        written_ = 0;
        window_.clear();
        // Only an inflated piece starts from the bytes before it.
        keep_window_ = jobs_[job_].deflated;
    }

    void end(Job& job) {
        flush();
        if (job.replacing) file_->sync();
        file_->close();
        file_.reset();
        const ReleaseFile& file = listed_[job.listed];
        if (written_ != file.bytes || digest_->hex() != file.sha256) {
            platform::remove(writing());
            throw Unusable("an assembled file does not match its listed digest: " + file.path);
        }
        // Windows replaces no file that is open, even for reading.
        reading_.reset();
        open_source_ = NONE;
        if (assembly_) {
            if (!admissible(job.target, resolved_)) {
                platform::remove(*assembly_);
                throw UpdateError(messages::MEMBER_REFUSED);
            }
            platform::rename(*assembly_, job.target);
        }
        ++files_;
    }

    // Plain bytes of the file in assembly.
    void put(const unsigned char* data, std::size_t size) {
        written_ += size;
        digest_->update(data, size);
        const char* bytes = reinterpret_cast<const char*>(data);
        if (size >= block_size_ / 2) {
            // Large enough to be written as it is, without a copy.
            flush();
            file_->write(data, size);
        } else {
            block_.append(bytes, size);
            if (block_.size() >= block_size_) flush();
        }
        if (!keep_window_) return;
        if (size >= WINDOW) {
            window_.assign(bytes + size - WINDOW, WINDOW);
        } else {
            window_.append(bytes, size);
            if (window_.size() > WINDOW) window_.erase(0, window_.size() - WINDOW);
        }
    }

    void flush() {
        if (block_.empty()) return;
        file_->write(block_.data(), block_.size());
        block_.clear();
    }

    void copy(const pieces::Piece& piece, const Location& location) {
        if (location.source != open_source_) {
            reading_.reset();
            reading_.emplace(sources_[location.source].path, platform::File::Mode::read);
            open_source_ = location.source;
        }
        reading_->seek(location.at);
        const auto size = static_cast<std::size_t>(piece.size);
        if (!copy_) copy_ = std::make_unique_for_overwrite<unsigned char[]>(MAX_PIECE);
        const std::size_t got = read_fully(*reading_, copy_.get(), size);
        // The copied bytes are checked with the whole file's digest before the
        // file counts: a source that changed since it was read fails there.
        if (got != size) throw Unusable("an installed file changed while its pieces were copied");
        put(copy_.get(), size);
        copied_ += size;
        tell();
    }

    void begin_piece(const Job& job) {
        piece_digest_.emplace();
        piece_made_ = 0;
        if (job.deflated) inflater_.start(window_);
    }

    void feed(const Job& job, std::string_view bytes, const pieces::Piece& piece) {
        auto each = [&](const unsigned char* data, std::size_t size) {
            piece_made_ += size;
            if (piece_made_ > piece.size) throw Unusable("a fetched piece is longer than listed");
            piece_digest_->update(data, size);
            put(data, size);
        };
        if (job.deflated)
            inflater_.feed(bytes, out_.get(), WINDOW * 4, each);
        else
            each(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }

    void end_piece(const Job& job, const pieces::Piece& piece, bool last) {
        if (piece_made_ != piece.size || (job.deflated && last && !inflater_.ended()) ||
            piece_digest_->hex() != hex(piece.sha256))
            throw Unusable("a fetched piece does not match its digest");
    }

    void tell() {
        if (copied_ + fetched_ < told_ + BLOCK) return;
        told_ = copied_ + fetched_;
        progress_(copied_, fetched_);
    }

    std::vector<Job>& jobs_;
    const std::vector<Source>& sources_;
    const std::vector<ReleaseFile>& listed_;
    std::optional<fs::path> assembly_;
    fs::path resolved_;
    std::function<void(std::uint64_t, std::uint64_t)> progress_;
    std::unique_ptr<unsigned char[]> copy_;
    std::unique_ptr<unsigned char[]> out_;
    std::size_t block_size_;

    std::size_t job_ = 0, step_ = 0, files_ = 0;
    std::optional<platform::File> file_;
    std::optional<crypto::Sha256> digest_;
    std::uint64_t written_ = 0;
    std::string block_, window_;
    bool keep_window_ = false;

    std::optional<platform::File> reading_;
    std::size_t open_source_ = NONE;

    Inflater inflater_;
    std::optional<crypto::Sha256> piece_digest_;
    std::uint64_t consumed_ = 0, piece_made_ = 0;

    std::uint64_t copied_ = 0, fetched_ = 0, told_ = 0;
};

// A file that installed files hold whole, going where no file is yet: it is
// copied straight into place, on a thread of its own, while the rest is
// assembled and fetched. It counts once its size and digest are the listed
// ones; until then it is one more file of the new folder that is not intact.
void copy_whole(const Job& job, const std::vector<Source>& sources, const ReleaseFile& file,
                const fs::path& resolved, unsigned char* buffer, std::atomic<std::uint64_t>& copied,
                const std::atomic<bool>& stopping) {
    if (!admissible(job.target, resolved)) throw UpdateError(messages::MEMBER_REFUSED);
    crypto::Sha256 digest;
    std::uint64_t written = 0;
    {
        platform::File out(job.target, platform::File::Mode::truncate);
        std::optional<platform::File> reading;
        std::size_t open = static_cast<std::size_t>(-1);
        for (const Step& step : job.steps) {
            if (stopping) throw Unusable("stopped");
            if (step.local->source != open) {
                reading.reset();
                reading.emplace(sources[step.local->source].path, platform::File::Mode::read);
                open = step.local->source;
            }
            reading->seek(step.local->at);
            const auto size = static_cast<std::size_t>(step.piece->size);
            if (read_fully(*reading, buffer, size) != size)
                throw Unusable("an installed file changed while its pieces were copied");
            digest.update(buffer, size);
            out.write(buffer, size);
            written += size;
            copied += size;
        }
        out.close();
    }
    if (written != file.bytes || digest.hex() != file.sha256) {
        platform::remove(job.target);
        throw Unusable("an assembled file does not match its listed digest: " + file.path);
    }
}

// Files whose every piece is fetched, going where no file is yet: each is
// inflated, checked and written straight at its target by one of a few
// threads, while the next ones arrive. The thread that receives hands a new
// file to the thread with the least left to do, and its bytes in archive
// order; it waits only while a few blocks wait for the threads, so that memory
// stays bounded by blocks.
class Streams {
    // What a thread gathers small writes into, and what may wait for the
    // threads in all: while one thread works through a large file, the
    // receiving should go on to the next files for the others (with 2 MiB,
    // two shared cores often sat with one busy thread).
    static constexpr std::size_t WRITE = BLOCK / 8, QUEUED = 3 * BLOCK;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    struct Chunk {
        std::size_t job = 0;
        std::uint64_t position = 0;
        std::string bytes;
    };

    struct Lane {
        std::deque<Chunk> chunks;
        std::condition_variable ready;
        std::size_t pending = 0; // bytes given to it and not yet written
        bool open = false;       // a file whose bytes are still being handed to it
        std::size_t files = 0;
        std::jthread thread;
    };

  public:
    // What one receiving thread has gathered and not yet handed.
    struct Gathered {
        Chunk chunk;
        std::size_t job = NONE;  // the file being handed
        std::size_t lane = NONE; // its thread, once it has one
    };
    // Bytes are handed over by this much at least: each handing costs a lock
    // and a wake-up, and curl brings 16 KiB at a time.
    static constexpr std::size_t HANDED = BLOCK / 8;

    Streams(std::vector<Job> jobs, const std::vector<Source>& sources,
            const std::vector<ReleaseFile>& listed, const fs::path& resolved, std::size_t threads)
        : jobs_(std::move(jobs)), sources_(sources), listed_(listed), resolved_(resolved),
          lanes_(std::min(threads, jobs_.size())) {
        for (Lane& lane : lanes_)
            lane.thread = std::jthread([this, &lane] { run(lane); });
    }

    // Stops the threads where they are: a file left half written never counts.
    ~Streams() {
        if (!finished_) fail(std::make_exception_ptr(Unusable("stopped")));
        close();
    }

    // Bytes of the archive at position, all of them within job number k's
    // pieces, from the receiving thread that gathers into g. Threads that
    // receive at once bring the bytes of different files.
    void take(Gathered& g, std::size_t k, std::uint64_t position, std::string_view bytes) {
        Chunk& chunk = g.chunk;
        if (g.job != k) {
            end(g);
            g.job = k;
        }
        if (!chunk.bytes.empty() && chunk.position + chunk.bytes.size() != position)
            hand(g, false);
        if (chunk.bytes.empty()) {
            chunk.job = k;
            chunk.position = position;
        }
        chunk.bytes.append(bytes);
        if (chunk.bytes.size() >= HANDED) hand(g, false);
    }

    // The file that g gathers for has all its bytes: its thread may take another.
    void end(Gathered& g) {
        if (!g.chunk.bytes.empty()) {
            hand(g, true);
        } else if (g.lane != NONE) {
            std::lock_guard held(lock_);
            lanes_[g.lane].open = false;
            g.lane = NONE;
        }
        g.job = NONE;
    }

    // Waits for every file to be written; the first error of a thread, if any.
    void finish() {
        finished_ = true;
        close();
        if (failed_) rethrow();
    }

    std::size_t files() const {
        std::size_t count = 0;
        for (const Lane& lane : lanes_)
            count += lane.files;
        return count;
    }

  private:
    // Gives the bytes gathered to the thread of their file: a new file to the
    // thread with the least left to do among those that no other file is
    // being handed to, so that each thread's bytes stay in archive order.
    // last: the file's bytes end with these.
    void hand(Gathered& g, bool last) {
        Chunk chunk;
        std::swap(chunk, g.chunk);
        std::unique_lock held(lock_);
        room_.wait(held, [&] { return queued_ < QUEUED || failed_; });
        if (failed_) rethrow();
        if (g.lane == NONE) {
            auto free = lanes_.end();
            for (auto lane = lanes_.begin(); lane != lanes_.end(); ++lane)
                if (!lane->open && (free == lanes_.end() || lane->pending < free->pending))
                    free = lane;
            if (free == lanes_.end()) throw std::logic_error("more receiving threads than lanes");
            free->open = true;
            g.lane = static_cast<std::size_t>(free - lanes_.begin());
        }
        Lane& lane = lanes_[g.lane];
        if (last) {
            lane.open = false;
            g.lane = NONE;
        }
        lane.pending += chunk.bytes.size();
        queued_ += chunk.bytes.size();
        lane.chunks.push_back(std::move(chunk));
        lane.ready.notify_one();
    }

    void close() {
        {
            std::lock_guard held(lock_);
            closed_ = true;
            for (Lane& lane : lanes_)
                lane.ready.notify_one();
        }
        for (Lane& lane : lanes_)
            if (lane.thread.joinable()) lane.thread.join();
    }

    [[noreturn]] void rethrow() { std::rethrow_exception(error_); }

    void fail(std::exception_ptr error) {
        std::lock_guard held(lock_);
        if (!error_) error_ = std::move(error);
        failed_ = true;
        room_.notify_all();
        for (Lane& lane : lanes_)
            lane.ready.notify_one();
    }

    void run(Lane& lane) {
        // The file being written, as an assembly of one whose buffers serve
        // every file of this thread.
        std::vector<Job> one;
        Assembly file(one, sources_, listed_, std::nullopt, resolved_,
                      [](std::uint64_t, std::uint64_t) {}, WRITE);
        std::size_t current = NONE;
        try {
            for (;;) {
                Chunk chunk;
                {
                    std::unique_lock held(lock_);
                    lane.ready.wait(held, [&] { return !lane.chunks.empty() || closed_ || failed_; });
                    if (failed_) break;
                    if (lane.chunks.empty()) {
                        file.advance();
                        if (!file.finished()) throw Unusable("the ranges ended before the pieces");
                        lane.files = file.files();
                        return;
                    }
                    chunk = std::move(lane.chunks.front());
                    lane.chunks.pop_front();
                }
                if (chunk.job != current) {
                    file.advance();
                    if (!file.finished()) throw Unusable("the ranges ended before the pieces");
                    current = chunk.job;
                    one.clear();
                    one.push_back(std::move(jobs_[current]));
                    file.restart();
                }
                file.take(chunk.position, chunk.bytes);
                // A file whose last piece came is closed now, not with the next one's bytes.
                file.advance();
                std::lock_guard held(lock_);
                lane.pending -= chunk.bytes.size();
                queued_ -= chunk.bytes.size();
                room_.notify_one();
            }
        } catch (...) {
            fail(std::current_exception());
        }
        // The file being written, if any, is deleted here, on this thread.
    }

    std::vector<Job> jobs_;
    const std::vector<Source>& sources_;
    const std::vector<ReleaseFile>& listed_;
    const fs::path& resolved_;
    std::vector<Lane> lanes_;
    std::mutex lock_;
    std::condition_variable room_;
    std::size_t queued_ = 0;
    bool closed_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
    bool finished_ = false;
};

// A regular file (not a link) at path.
bool regular(const fs::path& path) {
    return platform::examine(path).kind == platform::Entry::Kind::regular;
}

} // namespace

void Updater::remember_piece_failure(const std::optional<std::string>& version) const {
    try {
        data_.record_piece_failure(version);
    } catch (const std::exception& error) {
        // Unrecorded, the next start tries the pieces once more.
        log_(std::string("pieces: failure record not written: ") + error.what());
    }
}

bool Updater::assemble(const Json& body, const std::optional<Release>& active) const {
    std::optional<pieces::Named> named;
    try {
        named = pieces::named(body);
    } catch (const pieces::IndexError& refused) {
        log_(std::string("pieces: the index is not named as it should be (") + refused.what() +
             "); installing from the whole archive");
        return false;
    }
    if (!named) return false;
    const auto started = Clock::now();
    const std::string archive = body.at("archive").get<std::string>();
    const std::uint64_t archive_bytes = body.at("bytes").get<std::uint64_t>();
    // A whole archive kept from an earlier install repairs without a request;
    // with nothing installed, a part of one is resumed rather than fetched again.
    const platform::Entry kept = platform::examine(data_.partial(archive));
    if (kept.kind == platform::Entry::Kind::regular && kept.size == archive_bytes) {
        log_("pieces: the whole archive is already in downloads");
        return false;
    }
    if (!active && kept.kind == platform::Entry::Kind::regular && kept.size > 0) {
        log_("pieces: a part of the archive is already in downloads; resuming its download");
        return false;
    }
    const std::vector<ReleaseFile> listed = files(body);
    const fs::path base = folder(body);
    const http::Floor floor{timeouts_.floor, timeouts_.floor_period};

    try {
        // The index, checked against the signed body before a byte of it is read.
        if (named->bytes > MAX_INDEX) throw Unusable("the index is too large");
        http::Response answered;
        const std::string raw =
            fetcher_->fetch({base_ + named->name, {}, timeouts_.archive, std::nullopt, floor},
                            static_cast<std::size_t>(named->bytes) + 1, &answered);
        if (raw.size() != named->bytes || crypto::sha256_hex(raw) != named->sha256)
            throw Unusable("the index does not match its listed size and digest");
        const pieces::Index index = pieces::read(raw, listed, archive_bytes);
        if (!packable(index.chunking))
            throw Unusable("the index's chunking is outside what pack cuts with");
        std::unordered_map<std::string, std::uint64_t> wanted;
        std::size_t total_pieces = 0;
        for (const auto& member : index.members)
            for (const auto& piece : member.pieces) {
                wanted.emplace(hex(piece.sha256), piece.size);
                ++total_pieces;
            }
        log_("pieces: index " + named->name + ", " + std::to_string(raw.size()) + " bytes, " +
             std::to_string(total_pieces) + " pieces");

        // Sources: the files of the new version folder, which may already be
        // in place (an interrupted install, or the same version), then those
        // of the active release.
        platform::create_folders(base);
        const fs::path resolved = platform::real(base);
        std::vector<Source> sources;
        std::vector<std::optional<std::size_t>> in_place(
            listed.size()); // source of each listed file
        std::set<std::string> seen;
        const bool same_folder = active && version(active->body) == version(body);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            fs::path path = located(base, relative(Json(listed[i].path)));
            if (!seen.insert(unicode::fold(listed[i].path)).second) continue;
            in_place[i] = sources.size();
            sources.push_back({std::move(path), i});
        }
        // An installed file listed with the size and digest of a file to
        // assemble holds that file's pieces where the file has them: it need
        // not be read to find them. Its bytes are still checked as they are
        // copied, piece by piece and as a whole.
        std::unordered_map<std::string, std::size_t> by_digest; // digest -> source
        const fs::path active_base = active ? folder(active->body) : fs::path();
        for (const auto& file : active ? active->files() : std::vector<ReleaseFile>{}) {
            if (same_folder && seen.contains(unicode::fold(file.path))) continue;
            seen.insert(unicode::fold(file.path));
            by_digest.emplace(file.sha256 + "/" + std::to_string(file.bytes), sources.size());
            sources.push_back({located(active_base, relative(Json(file.path))), std::nullopt});
        }
        std::vector<bool> known(sources.size(), false);
        std::size_t whole_sources = 0;
        std::atomic<std::size_t> read_files{0};
        std::vector<std::pair<std::size_t, std::size_t>> whole; // listed file, source
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (auto found = by_digest.find(listed[i].sha256 + "/" + std::to_string(listed[i].bytes));
                // Only a regular file is opened as one: a pipe would hold the install.
                found != by_digest.end() && regular(sources[found->second].path)) {
                whole.emplace_back(i, found->second);
                if (!known[found->second]) ++whole_sources;
                known[found->second] = true;
            }

        // Every source read once, on several threads, each with its own buffer.
        const std::size_t capacity = BLOCK + index.chunking.maximum;
        const std::size_t threads =
            std::clamp<std::size_t>(SCAN_MEMORY / capacity, 1, parallel::workers());
        std::vector<std::unique_ptr<unsigned char[]>> buffers(threads);
        std::vector<Scanned> scanned(sources.size());
        std::vector<std::exception_ptr> errors(sources.size());
        parallel::each(
            sources.size(),
            [&](std::size_t i, std::size_t slot) {
                try {
                    if (known[i] || !regular(sources[i].path)) return;
                    if (!buffers[slot])
                        buffers[slot] = std::make_unique_for_overwrite<unsigned char[]>(capacity);
                    ++read_files;
                    scanned[i] = scan(sources[i].path, index.chunking, wanted, buffers[slot].get(),
                                      capacity);
                } catch (const Unusable&) {
                    errors[i] = std::current_exception();
                } catch (const std::bad_alloc&) {
                    // The bound of the reading was not enough: this install stops.
                    errors[i] = std::current_exception();
                } catch (...) {
                    // A file that cannot be read holds no pieces.
                }
            },
            threads);
        buffers.clear();
        // What only the reading needed is given back before the files are written.
        decltype(wanted)().swap(wanted);
        decltype(seen)().swap(seen);
        decltype(by_digest)().swap(by_digest);
        for (const auto& error : errors)
            if (error) std::rethrow_exception(error);

        // The listed files already in place count as installed.
        std::vector<bool> done(listed.size(), false);
        std::uint64_t kept_bytes = 0;
        std::size_t kept_files = 0;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (!in_place[i]) continue;
            const Scanned& found = scanned[*in_place[i]];
            const fs::path& path = sources[*in_place[i]].path;
            if (found.readable && found.size == listed[i].bytes &&
                found.digest == listed[i].sha256 && inside(base, path)) {
                done[i] = true;
                kept_bytes += listed[i].bytes;
                ++kept_files;
            }
        }

        pieces::Holdings holdings;
        for (const Source& source : sources)
            holdings.replaced_by.push_back(source.replaced_by);
        for (const auto& [i, source] : whole) {
            std::uint64_t at = 0;
            for (const auto& piece : index.members[i].pieces) {
                holdings.hold(hex(piece.sha256), {source, at});
                at += piece.size;
            }
        }
        for (std::size_t source = 0; source < sources.size(); ++source)
            for (const auto& [digest, at] : scanned[source].pieces)
                holdings.hold(digest, {source, at});
        decltype(scanned)().swap(scanned);

        const pieces::Link link = pieces::measured(answered.timing);
        const pieces::Plan plan = pieces::plan(index, done, holdings, link, archive_bytes);
        holdings = {};
        log_("pieces: link " + std::to_string(static_cast<long>(link.round_trip * 1e6)) +
             " µs round trip, " + std::to_string(static_cast<long>(link.rate / 1000)) + " kB/s, " +
             std::to_string(link.in_flight) + " requests at once; ranges joined across " +
             std::to_string(pieces::joined_gap(link)) + " bytes; " +
             std::to_string(plan.ranges.size()) + " requests of " + std::to_string(plan.fetched) +
             " bytes take about " + std::to_string(static_cast<long>(plan.seconds * 1000)) +
             " ms, the whole archive " + std::to_string(static_cast<long>(plan.whole_seconds * 1000)) +
             " ms");
        if (plan.whole) throw Unusable("the whole archive takes less time than its pieces");
        std::vector<Job> jobs;
        for (const pieces::FilePlan& file : plan.files) {
            const pieces::Member& member = index.members[file.listed];
            Job job{file.listed, member.deflated, located(base, relative(Json(listed[file.listed].path))),
                    false, {}};
            job.replacing = same_folder && regular(job.target);
            for (const pieces::Step& step : file.steps)
                job.steps.push_back({&member.pieces[step.piece], step.local});
            jobs.push_back(std::move(job));
        }
        const std::uint64_t reused = plan.reused, fetched_plain = plan.fetched_plain;
        const std::size_t reused_pieces = plan.reused_pieces, fetched_pieces = plan.fetched_pieces;
        std::vector<Span> spans;
        for (const pieces::Range& range : plan.ranges)
            spans.push_back({range.first, range.last});
        const std::uint64_t to_fetch = plan.fetched;

        const double work =
            static_cast<double>(to_fetch) + COPY_SHARE * static_cast<double>(reused);
        auto progress = [&](std::uint64_t copied, std::uint64_t fetched) {
            if (work > 0)
                report(
                    100.0 *
                        (static_cast<double>(fetched) + COPY_SHARE * static_cast<double>(copied)) /
                        work,
                    messages::DOWNLOADING);
        };
        // Files copied whole, on threads of their own: those that take every
        // piece from files of another version folder, which nothing here
        // replaces, and go where no file is yet. Files whose every piece is
        // fetched, going where no file is yet, are streamed to threads of
        // their own. The rest are assembled one at a time as their bytes come.
        struct Claim {
            std::uint64_t first = 0, last = 0; // of the archive
            std::optional<std::size_t> streamed;
        };
        std::vector<Job> wholes, sequential, streamed;
        std::vector<Claim> claims;
        for (Job& job : jobs) {
            const bool fresh = !job.replacing && !regular(job.target);
            const bool local = std::all_of(job.steps.begin(), job.steps.end(), [&](const Step& step) {
                return step.local && !sources[step.local->source].replaced_by;
            });
            const bool fetched = std::none_of(job.steps.begin(), job.steps.end(),
                                              [](const Step& step) { return step.local.has_value(); });
            if (fresh && local) {
                wholes.push_back(std::move(job));
                continue;
            }
            std::optional<Claim> claim;
            for (const Step& step : job.steps)
                if (!step.local) {
                    if (!claim) claim = Claim{step.piece->offset, 0, std::nullopt};
                    claim->last = step.piece->offset + step.piece->length - 1;
                }
            if (fresh && fetched) {
                claim->streamed = streamed.size();
                streamed.push_back(std::move(job));
            } else {
                sequential.push_back(std::move(job));
            }
            if (claim) claims.push_back(*claim);
        }
        std::vector<Job>().swap(jobs);
        std::atomic<std::uint64_t> copied_whole{0};
        std::atomic<bool> stopping{false};
        bool copies_done = false;
        std::mutex done_lock;
        std::condition_variable done_signal;
        std::vector<std::exception_ptr> whole_errors(wholes.size());
        // The cores that the assembly and its fetching leave.
        // The disk soon bounds copies: a few threads are enough, and each holds a piece.
        const std::size_t copiers = std::min<std::size_t>(
            COPIERS, sequential.empty() && streamed.empty()
                         ? parallel::workers()
                         : std::max<std::size_t>(1, parallel::workers() - 1));
        std::jthread copier([&, threads = copiers] {
            std::vector<std::unique_ptr<unsigned char[]>> buffers(threads);
            parallel::each(
                wholes.size(),
                [&](std::size_t i, std::size_t slot) {
                    try {
                        if (!buffers[slot])
                            buffers[slot] = std::make_unique_for_overwrite<unsigned char[]>(
                                index.chunking.maximum);
                        copy_whole(wholes[i], sources, listed[wholes[i].listed], resolved,
                                   buffers[slot].get(), copied_whole, stopping);
                    } catch (...) {
                        whole_errors[i] = std::current_exception();
                    }
                },
                threads);
            {
                std::lock_guard lock(done_lock);
                copies_done = true;
            }
            done_signal.notify_all();
        });
        // On every way out the copies stop and are waited for.
        struct Join {
            std::jthread& thread;
            std::atomic<bool>& stopping;
            ~Join() {
                stopping = true;
                if (thread.joinable()) thread.join();
            }
        } join{copier, stopping};
        // Files that are only streamed come over a few connections at once
        // when they are many: one connection's receiving is then no longer
        // what the install waits for. Each brings its own files, whole.
        std::uint64_t streamed_bytes = 0;
        for (const Claim& claim : claims)
            streamed_bytes += claim.last - claim.first + 1;
        const std::size_t connections =
            sequential.empty() && streamed_bytes >= MANY
                ? std::clamp<std::size_t>(parallel::workers() / 2, 1, CONNECTIONS)
                : 1;
        std::vector<std::vector<Claim>> owned(1);
        std::vector<std::vector<Span>> groups;
        if (connections == 1) {
            owned[0] = claims;
            groups.push_back(spans);
        } else {
            std::uint64_t taken = 0;
            for (const Claim& claim : claims) {
                if (!owned.back().empty() && owned.size() < connections &&
                    taken >= streamed_bytes * owned.size() / connections)
                    owned.emplace_back();
                owned.back().push_back(claim);
                taken += claim.last - claim.first + 1;
            }
            for (const auto& group : owned) {
                groups.emplace_back();
                for (const Claim& claim : group)
                    reach(groups.back(), claim.first, claim.last, pieces::joined_gap(link));
            }
        }
        std::size_t requests = 0;
        for (const auto& group : groups)
            requests += group.size();
        log_("pieces: " + std::to_string(kept_files) + " files already in place, " +
             std::to_string(kept_bytes) + " bytes; reusing " + std::to_string(reused) +
             " bytes in " + std::to_string(reused_pieces) +
             " pieces of installed files; fetching " + std::to_string(to_fetch) + " bytes for " +
             std::to_string(fetched_pieces) + " pieces (" + std::to_string(fetched_plain) +
             " bytes inflated) in " + std::to_string(requests) + " requests over " +
             std::to_string(groups.size()) + (groups.size() == 1 ? " connection; " : " connections; ") +
             std::to_string(read_files.load()) + " installed files read (" +
             std::to_string(whole_sources) + " more known by their digest) in " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                     .count()) +
             " ms");

        std::atomic<std::uint64_t> arrived{0};
        std::uint64_t told = 0;
        const auto progress_all = [&](std::uint64_t copied, std::uint64_t) {
            progress(copied + copied_whole.load(), arrived.load());
        };

        report(0, messages::DOWNLOADING);
        platform::create_folders(data_.downloads());
        Assembly assembly(sequential, sources, listed, data_.assembly(archive), resolved,
                          progress_all);
        // More writing threads than cores: while one waits for its bytes, its
        // core goes to another's file instead of idling (on two cores shared
        // with the receiving and the server, one writing thread left them idle
        // a fifth of the time).
        // Each connection hands one file at a time, and a new one goes to a
        // thread that no other connection is handing a file to.
        static_assert(LANES > CONNECTIONS);
        Streams streams(std::move(streamed), sources, listed, resolved,
                        parallel::workers() == 1 ? 1 : LANES);
        std::atomic<bool> halted{false};
        pieces::WholeKeeper keeper{data_.partial(archive)};
        std::atomic<bool> kept_whole{false};
        // One connection's requests: each byte goes to the file whose pieces it holds.
        auto bring = [&](std::size_t group) {
            const std::vector<Claim>& mine = owned[group];
            Streams::Gathered gathered;
            std::size_t claim = 0;
            auto route = [&](std::uint64_t position, std::string_view bytes) {
                while (!bytes.empty()) {
                    while (claim < mine.size() && mine[claim].last < position)
                        ++claim;
                    if (claim == mine.size()) throw Unusable("a range brings more than its pieces");
                    const Claim& owner = mine[claim];
                    if (position < owner.first) {
                        // Between the pieces of two files, fetched in one range.
                        const auto skip = static_cast<std::size_t>(
                            std::min<std::uint64_t>(owner.first - position, bytes.size()));
                        position += skip;
                        bytes.remove_prefix(skip);
                        continue;
                    }
                    const auto size = static_cast<std::size_t>(
                        std::min<std::uint64_t>(owner.last + 1 - position, bytes.size()));
                    if (owner.streamed)
                        streams.take(gathered, *owner.streamed, position, bytes.substr(0, size));
                    else
                        assembly.take(position, bytes.substr(0, size));
                    position += size;
                    bytes.remove_prefix(size);
                }
            };
            const http::Request request{base_ + archive, {}, timeouts_.archive, std::nullopt, floor};
            const pieces::Brought brought = pieces::bring(
                *fetcher_, request, archive_bytes, groups[group],
                [&](std::uint64_t position, std::string_view bytes) {
                    route(position, bytes);
                    const std::uint64_t now = arrived += bytes.size();
                    if (group == 0 && now >= told + BLOCK) {
                        told = now;
                        progress_all(assembly.copied(), now);
                    }
                },
                [&] { return halted.load(); }, keeper, log_);
            if (brought == pieces::Brought::whole) {
                halted = true;
                kept_whole = true;
                return;
            }
            if (brought == pieces::Brought::halted) return;
            streams.end(gathered);
        };
        // The other connections on threads of their own; the first error of
        // any stops them all, and the first in archive order is the one told.
        std::vector<std::exception_ptr> brought(groups.size());
        {
            std::vector<std::jthread> others;
            for (std::size_t group = 1; group < groups.size(); ++group)
                others.emplace_back([&, group] {
                    try {
                        bring(group);
                    } catch (...) {
                        brought[group] = std::current_exception();
                        halted = true;
                    }
                });
            try {
                bring(0);
            } catch (...) {
                brought[0] = std::current_exception();
                halted = true;
            }
        }
        if (kept_whole) {
            log_("pieces: a range was answered with the whole archive, kept as its download");
            return false;
        }
        for (const auto& error : brought)
            if (error) std::rethrow_exception(error);
        const std::uint64_t received = arrived;
        streams.finish();
        assembly.advance();
        if (!assembly.finished()) throw Unusable("the ranges ended before the pieces");
        // Progress while the last copies end.
        for (std::unique_lock lock(done_lock);
             !done_signal.wait_for(lock, std::chrono::milliseconds(100), [&] { return copies_done; });)
            progress_all(assembly.copied(), received);
        copier.join();
        for (const auto& error : whole_errors)
            if (error) std::rethrow_exception(error);
        report(100, messages::DOWNLOADING);
        log_("pieces: " + std::to_string(assembly.files() + streams.files() + wholes.size()) +
             " files assembled into versions/" +
             version(body) + ", " + std::to_string(reused) + " bytes reused, " +
             std::to_string(received) + " bytes fetched in " + std::to_string(requests) +
             " requests, " + duration_and_rate(received, Clock::now() - started));
        remember_piece_failure(std::nullopt);
        return true;
    } catch (const Unusable& reason) {
        log_(std::string("pieces: ") + reason.what() + "; installing from the whole archive");
    } catch (const pieces::IndexError& refused) {
        log_(std::string("pieces: index refused, ") + refused.what() +
             "; installing from the whole archive");
    } catch (const http::HttpError& failed) {
        // No answer at all: the network may have gone away, or something on
        // the way drops ranges. The installed release starts, unless there is
        // none or the same release's pieces failed so at the last start too:
        // then a plain request for the whole archive is what may still work.
        if (failed.status() == 0) {
            const std::string offered = version(body);
            std::optional<std::string> before;
            try {
                before = data_.piece_failure();
            } catch (const std::exception& damaged) {
                log_(std::string("pieces: failure record ignored: ") + damaged.what());
            }
            if (active && before != offered) {
                remember_piece_failure(offered);
                throw;
            }
            log_(std::string("pieces: ") + failed.what() +
                 (active ? "; the pieces of this release failed so at the last start too"
                         : "; nothing installed to fall back to") +
                 "; installing from the whole archive");
            return false;
        }
        log_(std::string("pieces: ") + failed.what() + "; installing from the whole archive");
    }
    return false;
}

} // namespace ostrelin
