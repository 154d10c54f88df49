#pragma once
// The update logic's one object: it owns the data root and carries out what
// the policy decides, fetching, verifying and installing releases.

#include "endpoints/endpoints.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "updater/data_root.hpp"
#include "updater/fetcher.hpp"
#include "updater/installed.hpp"
#include "updater/release.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace ostrelin {

namespace pieces {
struct Named;
struct Index;
struct Link;
} // namespace pieces

// Reports (percent from 0 to 100, not rounded; status line).
using ProgressFn = std::function<void(double percent, const std::string& text)>;

// Socket time-outs and transfer bounds; the defaults are the deployment's,
// tests may shorten them.
struct Timeouts {
    std::chrono::milliseconds archive{45'000};
    std::chrono::milliseconds document{15'000};
    // Longest the whole fetch of "stable.json" may take.
    std::chrono::milliseconds document_deadline{60'000};
    // The archive transfer is interrupted when fewer than floor bytes a second
    // arrive over floor_period.
    long floor = 1024;
    std::chrono::seconds floor_period{60};
};

// The key that documents are verified from (hexadecimal): the one that root
// accepted last, else configured. A damaged record is logged and passed over.
std::string release_key(const DataRoot& root, const std::string& configured, const Log& log);

// root's active record verified from key; none when there is none. Errors of
// reading and refusals pass through. Reads only.
std::optional<Release> recorded(const DataRoot& root, const std::string& key);

class Updater {
  public:
    // Creates the data root. Without a fetcher, the deployment's HTTPS.
    Updater(std::filesystem::path root, std::string key, ProgressFn progress = {},
            std::string base = std::string(BASE), std::shared_ptr<const Fetcher> fetcher = {});

    const DataRoot& data() const { return data_; }
    const std::filesystem::path& root() const { return data_.path(); }
    const std::string& base() const { return base_; }

    // The version folder that a body's "version" names.
    std::filesystem::path folder(const Json& body) const;

    // The key that documents are verified from (hexadecimal): the one the data
    // root accepted last, else the configured one.
    std::string release_key() const;

    std::optional<Release> local() const;
    // Given up as soon as stop is requested; the answer is then meaningless.
    bool checked(const Json& body, std::stop_token stop = {}) const;
    // Writes the active record unless it already holds exactly this document,
    // then accepts the key that signed it when its chain led to a new one.
    void activate(const Release& release) const;
    void fail(const Release& release) const;

    // Brings the body's archive into "downloads", resuming a partial one;
    // returns the path of the complete, verified archive.
    std::filesystem::path download(const Json& body) const;

    // Installs a downloaded archive into the body's version folder; returns it.
    std::filesystem::path extract(const std::filesystem::path& archive, const Json& body) const;

    // Installs the body's release from the pieces that its index names, given
    // the active release: those that installed files hold are copied, the
    // rest fetched by ranges of the archive. False, with the reason logged,
    // when there is no index or it cannot serve; the full download is then
    // what installs the release.
    bool assemble(const Json& body, const std::optional<Release>& active) const;

    // Decides the release to start and the one to fall back to, installing a
    // newer offered release first.
    std::pair<Release, std::optional<Release>> prepare() const;

    // The body that the last prepare's verified "stable.json" offered; none
    // when it got none. Read once the preparation has returned.
    const std::optional<Json>& offered() const { return offered_; }

    // Deletes what no start can use any more: every version folder but those
    // of current and previous, every archive but offered's. Links are deleted,
    // never followed. Throws the file system's error at the first entry that
    // cannot be deleted; whatever remains is deleted by a later call.
    void clean(const Json& current, const std::optional<Json>& previous, const Json& offered) const;

    // Where each step is written down; by default nowhere.
    void logging(Log log) { log_ = std::move(log); }
    const Log& log() const { return log_; }

    // Not reachable from the configuration: for tests only.
    void timeouts(Timeouts value) { timeouts_ = value; }

  private:
    void report(double percent, const std::string& text) const;
    // The active record, or none when it does not verify.
    std::optional<Release> trusted() const;
    // The failed record, or none when there is none or it is damaged.
    std::optional<Json> failed_record() const;
    // "stable.json", verified.
    Release fetch_offer(const std::optional<Release>& active) const;
    // Records the release whose pieces failed without an answer (none: clears it).
    void remember_piece_failure(const std::optional<std::string>& version) const;
    // The install from pieces itself, its failures passed on: false when it
    // gave the release to the full download.
    bool assemble_pieces(const Json& body, const pieces::Named& named,
                         const std::optional<Release>& active) const;
    // The index named, fetched and checked; link: what its transfer showed.
    pieces::Index piece_index(const pieces::Named& named, const std::vector<ReleaseFile>& listed,
                              std::uint64_t archive_bytes, pieces::Link& link) const;

    DataRoot data_;
    std::string key_;
    ProgressFn progress_;
    std::string base_;
    std::shared_ptr<const Fetcher> fetcher_;
    Timeouts timeouts_;
    Log log_;
    // Set by prepare, on the thread that prepares.
    mutable std::optional<Json> offered_;
};

} // namespace ostrelin
