#pragma once
// The bootstrap renewing itself: a release may carry a newer bootstrap
// program, which takes the running one's place once that release's client
// has come up, after it has shown that it starts and reads this installation.

#include "updater/release.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelin {

// A bootstrap program that a release lists among its files.
struct Carried {
    ReleaseFile file;
    std::string version;
};

// The body's "bootstrap" member for system ("windows", "linux"), an object
// of such objects keyed by system: {"path", "version"}, path one of the
// listed files and version X.Y.Z in ASCII digits. None without a member or
// without one for system. Throws UpdateError, its reason in English, for a
// member that says something else.
std::optional<Carried> carried(const Json& body, std::string_view system);

// Whether version a (X.Y.Z, ASCII digits) comes after b. Throws
// std::invalid_argument for a version of another shape.
bool later(std::string_view a, std::string_view b);

// The first line that a program prints in its check mode.
std::string announced(std::string_view version);

// How long a carried program may take to show that it starts.
inline constexpr std::chrono::seconds QUALIFYING{20};

// The names a renewal gives program files in the program's folder: the
// carried program while it is checked ("<name>.new<ext>"), and the running
// one moved out of its way where the system cannot replace a running program
// ("<name>.old<ext>").
struct ProgramFiles {
    std::filesystem::path program, fresh, aside;
    explicit ProgramFiles(const std::filesystem::path& program);
    // The names of the program that running is one of: running may be the
    // program itself, or one of the two names a renewal gives.
    static ProgramFiles of(const std::filesystem::path& running);
};

class Renewal {
  public:
    // running: the running program's file; version: its own version.
    Renewal(const Updater& updater, const std::filesystem::path& running, std::string version);

    // At a start that holds the single-instance guard: deletes what an
    // earlier renewal left beside the program. Started under a renewal's name
    // while the program's own name is free (a kill between the two renames of
    // a swap, after which a shortcut may resolve to the program moved aside),
    // it finishes the swap instead. Never throws; logged.
    void tidy() const;

    // Once release's client has come up: puts the program that release
    // carries for this system in place of the running one, when it is later
    // than the running one, was never refused, is the listed file, is signed
    // like the running one and passes its check. Every outcome is logged;
    // never throws.
    void renew(const Release& release) const;

    // For tests: called with each step's name ("copy", "check", "swap",
    // "aside", "in") just before it is taken.
    void observe(std::function<void(std::string_view)> observer) { observer_ = std::move(observer); }

  private:
    void step(std::string_view name) const;
    // Copies source to the fresh name, checked against the listed file.
    void copy(const std::filesystem::path& source, const Carried& carried) const;
    // Why the fresh program may not take over; empty when it may.
    std::string qualify(const Carried& carried) const;
    void refuse(const Carried& carried, const std::string& why) const;
    void swap() const;

    const Updater& updater_;
    std::filesystem::path running_;
    ProgramFiles files_;
    std::string version_;
    std::function<void(std::string_view)> observer_;
};

} // namespace ostrelin
