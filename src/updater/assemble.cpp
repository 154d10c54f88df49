// Installing a release from the pieces that its index names, step by step:
// the index fetched and checked, what installed files hold found (sources),
// the plan made (plan), the files copied whole, assembled or streamed
// (assembly) as the plan's ranges arrive (transfer). Every piece is checked
// against the signed index and every file against the signed list; a file
// counts only once it is whole and checked in the version folder, so an
// interrupted install goes on from the files in place.

#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"
#include "support/parallel.hpp"
#include "updater/messages.hpp"
#include "updater/pieces.hpp"
#include "updater/pieces/assembly.hpp"
#include "updater/pieces/common.hpp"
#include "updater/pieces/plan.hpp"
#include "updater/pieces/sources.hpp"
#include "updater/pieces/transfer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin {
namespace {

using Clock = std::chrono::steady_clock;
using pieces::BLOCK;
using pieces::Job;
using pieces::Source;
using pieces::Span;
using pieces::Placed;
using pieces::Unusable;
using pieces::regular;

// Beyond this the install would take more memory than a download does: such
// an index is left to the full download.
constexpr std::uint64_t MAX_INDEX = 16 * BLOCK;
// Threads that copy whole files at most.
constexpr std::size_t COPIERS = 3;
// Files only streamed come over this many connections at most, when they
// bring at least MANY bytes; LANES threads write them.
constexpr std::size_t CONNECTIONS = 3, LANES = 4;
constexpr std::uint64_t MANY = 4 * BLOCK;
// Copying a byte from an installed file counts as this fraction of fetching one.
constexpr double COPY_SHARE = 1.0 / 16;

// Adds the archive's bytes first to last to the ranges to fetch, in archive
// order: one range with the last when at most gap bytes lie between them.
void reach(std::vector<Span>& spans, std::uint64_t first, std::uint64_t last, std::uint64_t gap) {
    if (!spans.empty() && first <= spans.back().last + gap + 1)
        spans.back().last = std::max(spans.back().last, last);
    else
        spans.push_back({first, last});
}

// The plan's files as the assembly writes them, at their place in folder.
std::vector<Job> jobs_of(const pieces::Plan& plan, const pieces::Index& index,
                         const std::vector<ReleaseFile>& listed, const fs::path& folder,
                         bool same_folder) {
    std::vector<Job> jobs;
    jobs.reserve(plan.files.size());
    for (const pieces::FilePlan& file : plan.files) {
        const pieces::Member& member = index.members[file.listed];
        Job job{file.listed, member.deflated,
                located(folder, relative(Json(listed[file.listed].path))), false, {}};
        job.replacing = same_folder && regular(job.target);
        for (const pieces::Step& step : file.steps)
            job.steps.push_back({&member.pieces[step.piece], step.local});
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// The archive's bytes that one file takes, and whether it is streamed.
struct Claim {
    std::uint64_t first = 0, last = 0;
    std::optional<std::size_t> streamed; // its number among the streamed files
};

// Files copied whole, on threads of their own: those that take every piece
// from files of another version folder, which nothing here replaces, and go
// where no file is yet. Files whose every piece is fetched, going where no
// file is yet, are streamed to threads of their own. The rest are assembled
// one at a time as their bytes come.
struct Split {
    std::vector<Job> wholes, sequential, streamed;
    std::vector<Claim> claims; // in archive order
};

Split split(std::vector<Job> jobs, const std::vector<Source>& sources) {
    Split out;
    for (Job& job : jobs) {
        const bool fresh = !job.replacing && !regular(job.target);
        const bool local = std::all_of(job.steps.begin(), job.steps.end(), [&](const Placed& step) {
            return step.local && !sources[step.local->source].replaced_by;
        });
        const bool fetched = std::none_of(job.steps.begin(), job.steps.end(),
                                          [](const Placed& step) { return step.local.has_value(); });
        if (fresh && local) {
            out.wholes.push_back(std::move(job));
            continue;
        }
        std::optional<Claim> claim;
        for (const Placed& step : job.steps)
            if (!step.local) {
                if (!claim) claim = Claim{step.piece->offset, 0, std::nullopt};
                claim->last = step.piece->offset + step.piece->length - 1;
            }
        if (fresh && fetched) {
            claim->streamed = out.streamed.size();
            out.streamed.push_back(std::move(job));
        } else {
            out.sequential.push_back(std::move(job));
        }
        if (claim) out.claims.push_back(*claim);
    }
    return out;
}

// The largest piece that the jobs copy: what a copying thread's buffer holds.
std::size_t largest_piece(const std::vector<Job>& jobs) {
    std::uint64_t largest = 0;
    for (const Job& job : jobs)
        for (const Placed& step : job.steps)
            largest = std::max(largest, step.piece->size);
    return static_cast<std::size_t>(largest);
}

// The files copied whole, on a thread of their own that runs a few copies at
// once; stopped and waited for on every way out.
class Copies {
  public:
    Copies(const std::vector<Job>& wholes, const std::vector<Source>& sources,
           const std::vector<ReleaseFile>& listed, const fs::path& resolved,
           std::size_t piece, std::size_t threads)
        : errors_(wholes.size()) {
        thread_ = std::jthread([&, piece, threads] {
            std::vector<std::unique_ptr<unsigned char[]>> buffers(threads);
            parallel::each(
                wholes.size(),
                [&](std::size_t i, std::size_t slot) {
                    try {
                        if (!buffers[slot])
                            buffers[slot] = std::make_unique_for_overwrite<unsigned char[]>(piece);
                        pieces::copy_whole(wholes[i], sources, listed[wholes[i].listed], resolved,
                                           buffers[slot].get(), copied_, stopping_);
                    } catch (...) {
                        errors_[i] = std::current_exception();
                    }
                },
                threads);
            {
                std::lock_guard lock(lock_);
                done_ = true;
            }
            signal_.notify_all();
        });
    }
    ~Copies() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Copies(const Copies&) = delete;
    Copies& operator=(const Copies&) = delete;

    std::uint64_t copied() const { return copied_; }

    // Waits for the copies, telling progress every tenth of a second; the
    // first error of a copy, if any.
    void finish(const std::function<void()>& progress) {
        for (std::unique_lock lock(lock_);
             !signal_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_; });)
            progress();
        thread_.join();
        for (const auto& error : errors_)
            if (error) std::rethrow_exception(error);
    }

  private:
    std::atomic<std::uint64_t> copied_{0};
    std::atomic<bool> stopping_{false};
    bool done_ = false;
    std::mutex lock_;
    std::condition_variable signal_;
    std::vector<std::exception_ptr> errors_;
    std::jthread thread_;
};

// Who brings which bytes: files that are only streamed come over a few
// connections at once when they are many, so that one connection's receiving
// is no longer what the install waits for; each brings its own files, whole.
struct Connections {
    std::vector<std::vector<Claim>> owned;
    std::vector<std::vector<Span>> ranges;
    std::size_t requests() const {
        std::size_t count = 0;
        for (const auto& group : ranges)
            count += group.size();
        return count;
    }
};

Connections connections_of(const Split& split, const pieces::Plan& plan, std::uint64_t gap) {
    std::uint64_t streamed_bytes = 0;
    for (const Claim& claim : split.claims)
        streamed_bytes += claim.last - claim.first + 1;
    const std::size_t count = split.sequential.empty() && streamed_bytes >= MANY
                                  ? std::clamp<std::size_t>(parallel::workers() / 2, 1, CONNECTIONS)
                                  : 1;
    Connections out;
    out.owned.resize(1);
    if (count == 1) {
        out.owned[0] = split.claims;
        out.ranges.emplace_back();
        for (const pieces::Range& range : plan.ranges)
            out.ranges.back().push_back({range.first, range.last});
        return out;
    }
    std::uint64_t taken = 0;
    for (const Claim& claim : split.claims) {
        if (!out.owned.back().empty() && out.owned.size() < count &&
            taken >= streamed_bytes * out.owned.size() / count)
            out.owned.emplace_back();
        out.owned.back().push_back(claim);
        taken += claim.last - claim.first + 1;
    }
    for (const auto& group : out.owned) {
        out.ranges.emplace_back();
        for (const Claim& claim : group)
            reach(out.ranges.back(), claim.first, claim.last, gap);
    }
    return out;
}

// Hands one connection's bytes to the files whose pieces they are, in
// archive order: to a streaming thread, or to the assembly.
class Router {
  public:
    Router(const std::vector<Claim>& claims, pieces::Streams& streams, pieces::Assembly& assembly)
        : claims_(claims), streams_(streams), assembly_(assembly) {}

    void take(std::uint64_t position, std::string_view bytes) {
        while (!bytes.empty()) {
            while (claim_ < claims_.size() && claims_[claim_].last < position)
                ++claim_;
            if (claim_ == claims_.size()) throw Unusable("a range brings more than its pieces");
            const Claim& owner = claims_[claim_];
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
                streams_.take(gathered_, *owner.streamed, position, bytes.substr(0, size));
            else
                assembly_.take(position, bytes.substr(0, size));
            position += size;
            bytes.remove_prefix(size);
        }
    }

    // The connection's bytes have all come.
    void end() { streams_.end(gathered_); }

  private:
    const std::vector<Claim>& claims_;
    pieces::Streams& streams_;
    pieces::Assembly& assembly_;
    pieces::Streams::Gathered gathered_;
    std::size_t claim_ = 0;
};

std::string count_of(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Brings every connection's ranges of the archive at request, one connection
// on this thread and the others on threads of their own, handing their bytes
// to the files; false when a range brought the whole archive instead, kept at
// partial.
bool carry(const Fetcher& fetcher, const http::Request& request, std::uint64_t archive_bytes,
           const fs::path& partial, const Connections& connections,
           const http::Concurrency& each, pieces::Assembly& assembly,
           pieces::Streams& streams, std::atomic<std::uint64_t>& arrived,
           const std::function<void(std::uint64_t, std::uint64_t)>& progress, const Log& log) {
    const auto& owned = connections.owned;
    const auto& ranges = connections.ranges;
    std::atomic<bool> halted{false}, kept_whole{false};
    pieces::WholeKeeper keeper{partial};
    std::uint64_t told = 0;
    // One connection's requests: each byte goes to the file whose pieces it holds.
    auto bring = [&](std::size_t group) {
        Router router(owned[group], streams, assembly);
        const pieces::Brought brought = pieces::bring(
            fetcher, request, each, archive_bytes, ranges[group],
            [&](std::uint64_t position, std::string_view bytes) {
                router.take(position, bytes);
                const std::uint64_t now = arrived += bytes.size();
                if (group == 0 && now >= told + BLOCK) {
                    told = now;
                    progress(assembly.copied(), now);
                }
            },
            [&] { return halted.load(); }, keeper, log);
        if (brought == pieces::Brought::whole) kept_whole = true;
        if (brought != pieces::Brought::ranges) {
            halted = true;
            return;
        }
        router.end();
    };
    // The other connections on threads of their own; the first error of any
    // stops them all, and the first in archive order is the one told.
    std::vector<std::exception_ptr> errors(ranges.size());
    auto run = [&](std::size_t group) {
        try {
            bring(group);
        } catch (...) {
            errors[group] = std::current_exception();
            halted = true;
        }
    };
    {
        std::vector<std::jthread> others;
        for (std::size_t group = 1; group < ranges.size(); ++group)
            others.emplace_back(run, group);
        run(0);
    }
    if (kept_whole) {
        log("pieces: a range was answered with the whole archive, kept as its download");
        return false;
    }
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return true;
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
    try {
        if (!assemble_pieces(body, *named, active)) return false;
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

pieces::Index Updater::piece_index(const pieces::Named& named, const std::vector<ReleaseFile>& listed,
                                   std::uint64_t archive_bytes, pieces::Link& link) const {
    // Checked against the signed body before a byte of it is read.
    if (named.bytes > MAX_INDEX) throw Unusable("the index is too large");
    http::Response answered;
    const std::string raw = fetcher_->fetch(
        {base_ + named.name, {}, timeouts_.archive, std::nullopt,
         http::Floor{timeouts_.floor, timeouts_.floor_period}},
        static_cast<std::size_t>(named.bytes) + 1, &answered);
    if (raw.size() != named.bytes || crypto::sha256_hex(raw) != named.sha256)
        throw Unusable("the index does not match its listed size and digest");
    pieces::Index index = pieces::read(raw, listed, archive_bytes);
    // A piece past MAX_PIECE would take a buffer past the install's bound.
    if (!pieces::packable(index.chunking) || index.chunking.maximum > pieces::MAX_PIECE)
        throw Unusable("the index's chunking is outside what pack cuts with");
    std::size_t total = 0;
    for (const auto& member : index.members)
        total += member.pieces.size();
    log_("pieces: index " + named.name + ", " + std::to_string(raw.size()) + " bytes, " +
         std::to_string(total) + " pieces");
    link = pieces::measured(answered.timing);
    return index;
}

bool Updater::assemble_pieces(const Json& body, const pieces::Named& named,
                              const std::optional<Release>& active) const {
    const auto started = Clock::now();
    const std::string archive = body.at("archive").get<std::string>();
    const std::uint64_t archive_bytes = body.at("bytes").get<std::uint64_t>();
    const std::vector<ReleaseFile> listed = files(body);
    const fs::path base = folder(body);
    pieces::Link link;
    const pieces::Index index = piece_index(named, listed, archive_bytes, link);

    platform::create_folders(base);
    const fs::path resolved = platform::real(base);
    const bool same_folder = active && version(active->body) == version(body);
    pieces::Found found =
        pieces::find(index, listed, base, active ? active->files() : std::vector<ReleaseFile>{},
                     active ? folder(active->body) : fs::path(), same_folder);
    const std::vector<Source>& sources = found.sources;
    const pieces::Plan plan = pieces::plan(index, found.in_place, found.holdings, link, archive_bytes);
    found.holdings = {};
    log_("pieces: link " + std::to_string(static_cast<long>(link.round_trip * 1e6)) +
         " µs round trip, " + std::to_string(static_cast<long>(link.rate / 1000)) + " kB/s, " +
         std::to_string(link.in_flight) + " requests at once; ranges joined across " +
         (plan.spanned ? std::string("every gap, one range from the first piece to the last")
                       : std::to_string(plan.gap) + " bytes") +
         "; " +
         count_of(plan.ranges.size(), "range", "ranges") + " of " +
         std::to_string(plan.fetched) + " bytes: about " +
         std::to_string(static_cast<long>(plan.seconds * 1000)) + " ms, the whole archive " +
         std::to_string(static_cast<long>(plan.whole_seconds * 1000)) + " ms");
    if (plan.whole) throw Unusable("the whole archive takes less time than its pieces");

    Split parts = split(jobs_of(plan, index, listed, base, same_folder), sources);
    // The disk soon bounds copies: a few threads are enough, and each holds
    // the largest piece it may copy; they take the cores that the assembly
    // and its fetching leave.
    Copies copies(parts.wholes, sources, listed, resolved, largest_piece(parts.wholes),
                  std::min<std::size_t>(COPIERS, parts.sequential.empty() && parts.streamed.empty()
                                                     ? parallel::workers()
                                                     : std::max<std::size_t>(1, parallel::workers() - 1)));
    const Connections connections = connections_of(parts, plan, plan.gap);
    const http::Concurrency each =
        pieces::share(connections.ranges.size(), link, pieces::mean_request(connections.ranges));
    log_("pieces: " + std::to_string(found.kept_files) + " files already in place, " +
         std::to_string(found.kept_bytes) + " bytes; reusing " + std::to_string(plan.reused) +
         " bytes in " + std::to_string(plan.reused_pieces) +
         " pieces of installed files; fetching " + std::to_string(plan.fetched) + " bytes for " +
         std::to_string(plan.fetched_pieces) + " pieces (" + std::to_string(plan.fetched_plain) +
         " bytes inflated) in " + std::to_string(connections.requests()) + " requests over " +
         count_of(connections.ranges.size(), "connection", "connections") + ", up to " +
         std::to_string(each.streams) + " at once on each; " +
         std::to_string(found.read_files) + " installed files read (" +
         std::to_string(found.known_files) + " more known by their digest) in " +
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()) +
         " ms");

    const double work =
        static_cast<double>(plan.fetched) + COPY_SHARE * static_cast<double>(plan.reused);
    std::atomic<std::uint64_t> arrived{0};
    const auto progress = [&](std::uint64_t copied, std::uint64_t) {
        if (work > 0)
            report(100.0 *
                       (static_cast<double>(arrived.load()) +
                        COPY_SHARE * static_cast<double>(copied + copies.copied())) /
                       work,
                   messages::DOWNLOADING);
    };
    report(0, messages::DOWNLOADING);
    platform::create_folders(data_.downloads());
    pieces::Assembly assembly(parts.sequential, sources, listed, data_.assembly(archive), resolved,
                              progress);
    // More writing threads than cores: while one waits for its bytes, its
    // core goes to another's file instead of idling (on two cores shared
    // with the receiving and the server, one writing thread left them idle
    // a fifth of the time).
    // Each connection hands one file at a time, and a new one goes to a
    // thread that no other connection is handing a file to.
    static_assert(LANES > CONNECTIONS);
    pieces::Streams streams(std::move(parts.streamed), sources, listed, resolved,
                            parallel::workers() == 1 ? 1 : LANES);
    const http::Request request{base_ + archive, {}, timeouts_.archive, std::nullopt,
                                http::Floor{timeouts_.floor, timeouts_.floor_period}};
    if (!carry(*fetcher_, request, archive_bytes, data_.partial(archive), connections, each,
               assembly, streams, arrived, progress, log_))
        return false;
    streams.finish();
    assembly.advance();
    if (!assembly.finished()) throw Unusable("the ranges ended before the pieces");
    const std::uint64_t received = arrived;
    copies.finish([&] { progress(assembly.copied(), received); });
    report(100, messages::DOWNLOADING);
    log_("pieces: " + std::to_string(assembly.files() + streams.files() + parts.wholes.size()) +
         " files assembled into versions/" + version(body) + ", " + std::to_string(plan.reused) +
         " bytes reused, " + std::to_string(received) + " bytes fetched in " +
         std::to_string(connections.requests()) + " requests, " +
         duration_and_rate(received, Clock::now() - started));
    return true;
}

} // namespace ostrelin
