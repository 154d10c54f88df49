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
        if (!pieces::packable(index.chunking))
            throw Unusable("the index's chunking is outside what pack cuts with");
        std::unordered_map<std::string, std::uint64_t> wanted;
        std::size_t total_pieces = 0;
        for (const auto& member : index.members)
            for (const auto& piece : member.pieces) {
                wanted.emplace(pieces::hex(piece.sha256), piece.size);
                ++total_pieces;
            }
        log_("pieces: index " + named->name + ", " + std::to_string(raw.size()) + " bytes, " +
             std::to_string(total_pieces) + " pieces");

        platform::create_folders(base);
        const fs::path resolved = platform::real(base);
        const bool same_folder = active && version(active->body) == version(body);
        pieces::Found found =
            pieces::find(index, listed, base, active ? active->files() : std::vector<ReleaseFile>{},
                         active ? folder(active->body) : fs::path(), same_folder);
        const std::vector<Source>& sources = found.sources;

        const pieces::Link link = pieces::measured(answered.timing);
        const pieces::Plan plan = pieces::plan(index, found.in_place, found.holdings, link, archive_bytes);
        found.holdings = {};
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
            const bool local = std::all_of(job.steps.begin(), job.steps.end(), [&](const Placed& step) {
                return step.local && !sources[step.local->source].replaced_by;
            });
            const bool fetched = std::none_of(job.steps.begin(), job.steps.end(),
                                              [](const Placed& step) { return step.local.has_value(); });
            if (fresh && local) {
                wholes.push_back(std::move(job));
                continue;
            }
            std::optional<Claim> claim;
            for (const Placed& step : job.steps)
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
                        pieces::copy_whole(wholes[i], sources, listed[wholes[i].listed], resolved,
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
        log_("pieces: " + std::to_string(found.kept_files) + " files already in place, " +
             std::to_string(found.kept_bytes) + " bytes; reusing " + std::to_string(reused) +
             " bytes in " + std::to_string(reused_pieces) +
             " pieces of installed files; fetching " + std::to_string(to_fetch) + " bytes for " +
             std::to_string(fetched_pieces) + " pieces (" + std::to_string(fetched_plain) +
             " bytes inflated) in " + std::to_string(requests) + " requests over " +
             std::to_string(groups.size()) + (groups.size() == 1 ? " connection; " : " connections; ") +
             std::to_string(found.read_files) + " installed files read (" +
             std::to_string(found.known_files) + " more known by their digest) in " +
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
        pieces::Assembly assembly(sequential, sources, listed, data_.assembly(archive), resolved,
                          progress_all);
        // More writing threads than cores: while one waits for its bytes, its
        // core goes to another's file instead of idling (on two cores shared
        // with the receiving and the server, one writing thread left them idle
        // a fifth of the time).
        // Each connection hands one file at a time, and a new one goes to a
        // thread that no other connection is handing a file to.
        static_assert(LANES > CONNECTIONS);
        pieces::Streams streams(std::move(streamed), sources, listed, resolved,
                        parallel::workers() == 1 ? 1 : LANES);
        std::atomic<bool> halted{false};
        pieces::WholeKeeper keeper{data_.partial(archive)};
        std::atomic<bool> kept_whole{false};
        // One connection's requests: each byte goes to the file whose pieces it holds.
        auto bring = [&](std::size_t group) {
            const std::vector<Claim>& mine = owned[group];
            pieces::Streams::Gathered gathered;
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
