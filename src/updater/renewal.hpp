#pragma once
// The bootstrap renewing itself: a release may carry a newer bootstrap
// program, which takes the running one's place once that release's client
// has come up, after it has shown that it starts and reads this installation.

#include "platform/files.hpp"
#include "platform/process.hpp"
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

// What a carried program's check says of it: it may take over; it is refused
// for good, for what is its own fault (a first line that is not the version
// it is carried as, a crash, a failure while the running program's own check
// of the installation passes); or this renewal stops and a later start tries
// again (no end within QUALIFYING, which may be the machine sleeping, or a
// failure that the running program's own check shares).
struct Judged {
    enum class Outcome { passed, refused, stopped };
    Outcome outcome = Outcome::passed;
    std::string why; // empty when passed
};
// ran: its check; version: the version it is carried as; own: why the running
// program's own check of the installation fails now, empty when it passes.
Judged judged(const platform::Ran& ran, std::string_view version, const std::string& own);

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

    // Once release's client has come up and release is the active record:
    // puts the program that release carries for this system in place of the
    // running one, when it is later than the running one, was never refused,
    // is the listed file, is signed like the running one and passes its
    // check. The file checked is created afresh, for this user alone, and its
    // digest is taken again from a handle that nobody else can write through
    // just before it is moved in. Every outcome is logged; never throws.
    void renew(const Release& release) const;

    // For tests: called with each step's name ("copy", "check", "swap",
    // "aside", "in") just before it is taken.
    void observe(std::function<void(std::string_view)> observer) { observer_ = std::move(observer); }

  private:
    void step(std::string_view name) const;
    // Copies source to the fresh name, made anew, checked against the listed
    // file, with the running program's permissions less others' writing.
    void copy(const std::filesystem::path& source, const Carried& carried) const;
    Judged qualify(const Carried& carried) const;
    // Throws when held's content is not the listed file's.
    void confirm(platform::File& held, const Carried& carried) const;
    void refuse(const Carried& carried, const std::string& why) const;
    void swap(platform::File& fresh) const;

    const Updater& updater_;
    std::filesystem::path running_;
    ProgramFiles files_;
    std::string version_;
    std::function<void(std::string_view)> observer_;
};

} // namespace ostrelin
