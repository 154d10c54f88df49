#pragma once
// Pieces into checked files: copied from installed files or inflated as they
// arrive, written in blocks, checked against the signed list and only then
// moved into place; and the threads that write the files only streamed.

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "updater/messages.hpp"
#include "updater/pieces/common.hpp"
#include "updater/pieces/sources.hpp"
#include "updater/updater.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrelin::pieces {

namespace fs = std::filesystem;

// Deflate's reach back: the dictionary that each piece is inflated with.
inline constexpr std::size_t WINDOW = 32'768;

// Reads size bytes from in into buffer, fewer only at the file's end.
std::size_t read_fully(platform::File& in, unsigned char* buffer, std::size_t size);

// The checks of extraction, made again before a file goes to target: its
// folder made, and target neither a link nor outside the version folder.
bool admissible(const fs::path& target, const fs::path& resolved);

// One piece of a file to assemble: copied from a source, or fetched.
struct Placed {
    const pieces::Piece* piece = nullptr;
    std::optional<Location> local;
};

struct Job {
    std::size_t listed = 0; // in the body's "files"
    bool deflated = true;
    Place target;
    bool replacing = false; // a file of an installed release is there
    std::vector<Placed> steps;
};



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
            const Placed& step = job.steps[step_];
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
            const Placed& step = jobs_[job_].steps[step_];
            const Piece& piece = *step.piece;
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
        if (!out_) out_ = std::make_unique_for_overwrite<unsigned char[]>(WINDOW);
        // A block no larger than the file: a thread that writes small files
        // should not hold a block of a large one.
        block_.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(block_size_, listed_[jobs_[job_].listed].bytes)));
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

    void copy(const Piece& piece, const Location& location) {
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

    void feed(const Job& job, std::string_view bytes, const Piece& piece) {
        auto each = [&](const unsigned char* data, std::size_t size) {
            piece_made_ += size;
            if (piece_made_ > piece.size) throw Unusable("a fetched piece is longer than listed");
            piece_digest_->update(data, size);
            put(data, size);
        };
        if (job.deflated)
            inflater_.feed(bytes, out_.get(), WINDOW, each);
        else
            each(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }

    void end_piece(const Job& job, const Piece& piece, bool last) {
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
// buffer holds the largest piece; stopping ends the copy.
void copy_whole(const Job& job, const std::vector<Source>& sources, const ReleaseFile& file,
                const fs::path& resolved, unsigned char* buffer, std::atomic<std::uint64_t>& copied,
                const std::atomic<bool>& stopping);

// Files whose every piece is fetched, going where no file is yet: each is
// inflated, checked and written straight at its target by one of a few
// threads, while the next ones arrive. The thread that receives hands a new
// file to the thread with the least left to do, and its bytes in archive
// order; it waits only while that thread has a few chunks waiting, so that
// memory stays bounded by chunks.
class Streams {
    // What a thread gathers small writes into, and what may wait for each
    // thread: a bound of its own, so that while one thread works through a
    // large file the receiving goes on to the next files for the others
    // (with one bound for all, two shared cores often sat with one busy
    // thread, the rest of the bound taken by its file).
    static constexpr std::size_t WRITE = BLOCK / 8, QUEUED = BLOCK / 4;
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
        // Never more than HANDED a chunk, however many bytes come at once (a
        // held answer comes whole): what waits for the threads stays within
        // its bound, with no chunk grown past it.
        while (!bytes.empty()) {
            if (chunk.bytes.empty()) {
                chunk.job = k;
                chunk.position = position;
            }
            const std::size_t size = std::min(bytes.size(), HANDED - chunk.bytes.size());
            chunk.bytes.append(bytes.substr(0, size));
            bytes.remove_prefix(size);
            position += size;
            if (chunk.bytes.size() >= HANDED) hand(g, false);
        }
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
        room_.wait(held, [&] { return lane.pending < QUEUED || failed_; });
        if (failed_) rethrow();
        if (last) {
            lane.open = false;
            g.lane = NONE;
        }
        lane.pending += chunk.bytes.size();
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
                // Each receiving thread waits for its own thread's room.
                room_.notify_all();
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
    bool closed_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
    bool finished_ = false;
};

} // namespace ostrelin::pieces
