#pragma once
// The update logic: signed release documents, the per-user data root with its
// installed versions and records, download, extraction and the choice of the
// release to start.

#include "endpoints/endpoints.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelin {

// Bound on the archive and on every single file of a release (800 MiB).
inline constexpr std::uint64_t MAX_RELEASE = 838'860'800;
// Most files one release may list.
inline constexpr std::size_t MAX_FILES = 3000;
inline constexpr std::string_view FORMAT = "zr014-release-v1";
inline constexpr std::string_view CLIENT = "OstrelinClient.exe";

// A refusal by the updater's own checks, carrying one fixed French message.
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reports (percent from 0 to 100, not rounded; status line).
using ProgressFn = std::function<void(double percent, const std::string& text)>;

struct ReleaseFile {
    std::string path;
    std::string sha256;
    std::uint64_t bytes = 0;
};

// One verified release document: the envelope as received or stored, and the
// body that metadata returned for it.
struct Release {
    Json envelope;
    Json body;

    std::int64_t serial() const;
    std::string version() const;
    std::vector<ReleaseFile> files() const;
};

// "serial N, version V", as the log names a release.
std::string named(const Release& release);

// Accessors for a verified body.
std::int64_t serial(const Json& body);
std::string version(const Json& body);
std::vector<ReleaseFile> files(const Json& body);

// Verifies a release document (bytes) against a hexadecimal Ed25519 public
// key and validates its body; returns the body.
Json metadata(std::string_view raw, std::string_view public_key);
// The same for a document already parsed (its envelope).
Json verified(const Json& envelope, std::string_view public_key);

// Checks a release path and returns its "/"-separated segments.
std::vector<std::string> relative(const Json& value);

// File digest: SHA-256 of the content as 64 lowercase hex digits.
std::string sha(const std::filesystem::path& path);

// True when target lies inside folder once both are resolved through links as
// far as they exist, compared component by component without regard to case.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& target);
// The same comparison for paths already resolved through links.
bool within(const std::filesystem::path& folder, const std::filesystem::path& target);

// folder joined with the segments of a release path.
std::filesystem::path located(const std::filesystem::path& folder,
                              const std::vector<std::string>& segments);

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

class Updater {
  public:
    Updater(std::filesystem::path root, std::string key, ProgressFn progress = {},
            std::string base = std::string(BASE));

    const std::filesystem::path& root() const { return root_; }
    const std::string& base() const { return base_; }

    // The version folder that a body's "version" names.
    std::filesystem::path folder(const Json& body) const;

    std::optional<Release> local() const;
    // Given up as soon as stop is requested; the answer is then meaningless.
    bool checked(const Json& body, std::stop_token stop = {}) const;
    // Writes the active record unless it already holds exactly this document.
    void activate(const Release& release) const;
    void fail(const Release& release) const;

    // Brings the body's archive into "downloads", resuming a partial one;
    // returns the path of the complete, verified archive.
    std::filesystem::path download(const Json& body) const;

    // Installs a downloaded archive into the body's version folder; returns it.
    std::filesystem::path extract(const std::filesystem::path& archive, const Json& body) const;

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

    std::filesystem::path root_;
    std::string key_;
    ProgressFn progress_;
    std::string base_;
    Timeouts timeouts_;
    Log log_;
    // Set by prepare, on the thread that prepares.
    mutable std::optional<Json> offered_;
};

} // namespace ostrelin
