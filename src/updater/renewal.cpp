// The bootstrap renewing itself from the program a release carries.

#include "updater/renewal.hpp"

#include "platform/files.hpp"
#include "platform/places.hpp"
#include "platform/process.hpp"
#include "platform/signature.hpp"
#include "platform/utf8.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "updater/installed.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace ostrelin {

namespace {

// X.Y.Z, ASCII digits, each run at most 9 digits so that it fits.
std::optional<std::array<std::uint32_t, 3>> parts(std::string_view version) {
    std::array<std::uint32_t, 3> out{};
    std::size_t part = 0, digits = 0;
    for (char c : version) {
        if (c >= '0' && c <= '9' && digits < 9) {
            out[part] = out[part] * 10 + static_cast<std::uint32_t>(c - '0');
            ++digits;
        } else if (c == '.' && digits > 0 && part < 2) {
            ++part;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    if (part != 2 || digits == 0) return std::nullopt;
    return out;
}

fs::path named_like(const fs::path& program, const char* infix) {
    fs::path name = program.stem();
    name += infix;
    name += program.extension();
    return program.parent_path() / name;
}

} // namespace

std::optional<Carried> carried(const Json& body, std::string_view system) {
    auto member = body.find("bootstrap");
    if (member == body.end()) return std::nullopt;
    if (!member->is_object()) throw UpdateError("\"bootstrap\" is not an object");
    auto entry = member->find(std::string(system));
    if (entry == member->end()) return std::nullopt;
    if (!entry->is_object()) throw UpdateError("its \"" + std::string(system) + "\" is not an object");
    auto path = entry->find("path");
    auto version = entry->find("version");
    if (path == entry->end() || !path->is_string())
        throw UpdateError("its \"" + std::string(system) + "\" has no \"path\"");
    if (version == entry->end() || !version->is_string() ||
        !parts(version->get_ref<const std::string&>()))
        throw UpdateError("its \"" + std::string(system) + "\" has no \"version\" X.Y.Z");
    for (const ReleaseFile& file : files(body))
        if (file.path == path->get_ref<const std::string&>())
            return Carried{file, version->get<std::string>()};
    throw UpdateError("its path " + path->get<std::string>() + " is not a listed file");
}

bool later(std::string_view a, std::string_view b) {
    auto first = parts(a), second = parts(b);
    if (!first || !second) throw std::invalid_argument("not a version X.Y.Z: " +
                                                       std::string(first ? b : a));
    return *first > *second;
}

std::string announced(std::string_view version) {
    return "ostrelin-bootstrap " + std::string(version);
}

ProgramFiles::ProgramFiles(const fs::path& program)
    : program(program), fresh(named_like(program, ".new")), aside(named_like(program, ".old")) {}

ProgramFiles ProgramFiles::of(const fs::path& running) {
    const std::string name = platform::utf8(running.filename());
    const std::string extension = platform::utf8(running.extension());
    for (const std::string infix : {".new", ".old"}) {
        // "<name><infix><extension>", or "<name><infix>" for a name without one.
        for (const std::string& tail : {infix + extension, infix}) {
            if (name.size() <= tail.size() || !name.ends_with(tail)) continue;
            const std::string stem = name.substr(0, name.size() - tail.size());
            const fs::path program =
                running.parent_path() / platform::utf8_path(tail == infix ? stem : stem + extension);
            if (named_like(program, infix.c_str()) == running) return ProgramFiles(program);
        }
    }
    return ProgramFiles(running);
}

Renewal::Renewal(const Updater& updater, const fs::path& running, std::string version)
    : updater_(updater), running_(running), files_(ProgramFiles::of(running)),
      version_(std::move(version)) {}

void Renewal::step(std::string_view name) const {
    if (observer_) observer_(name);
}

void Renewal::tidy() const {
    const Log& log = updater_.log();
    if (running_ != files_.program) {
        try {
            if (platform::examine(files_.program).kind != platform::Entry::Kind::missing) return;
            // The program moved aside comes first in a swap, and the fresh one
            // goes aside only once it has passed its check: with both there,
            // the swap is finished; otherwise this program takes the name back.
            const bool finish = running_ == files_.aside &&
                                platform::examine(files_.fresh).kind == platform::Entry::Kind::regular;
            platform::rename(finish ? files_.fresh : running_, files_.program);
            log("bootstrap: " + platform::utf8(files_.program.filename()) + " was missing; " +
                (finish ? "the interrupted renewal is finished" : "this program takes its name back"));
        } catch (const std::exception& failure) {
            log(std::string("bootstrap: the program's name stays free for now: ") + failure.what());
        }
        return;
    }
    // A fresh program may be a partial copy or one that was never checked; the
    // program aside is the one replaced. Either is gone before anything of the
    // program's folder is used.
    for (const fs::path& left : {files_.fresh, files_.aside}) {
        try {
            if (platform::remove(left))
                updater_.log()("bootstrap: deleted " + platform::utf8(left.filename()) +
                               ", left by an earlier renewal");
        } catch (const std::exception& failure) {
            // Another start may still be running it: a later start deletes it.
            updater_.log()("bootstrap: " + platform::utf8(left.filename()) +
                           " stays for now: " + failure.what());
        }
    }
}

Judged judged(const platform::Ran& ran, std::string_view version, const std::string& own) {
    using Outcome = Judged::Outcome;
    const std::size_t line_end = ran.output.find_first_of("\r\n");
    const std::string said = ran.output.substr(0, line_end);
    const bool as_carried = said == announced(version);
    if (!ran.ended) {
        if (line_end != std::string::npos && !as_carried)
            return {Outcome::refused, "its check said \"" + said + "\" and did not end within " +
                                          std::to_string(QUALIFYING.count()) + " s"};
        return {Outcome::stopped,
                "its check did not end within " + std::to_string(QUALIFYING.count()) + " s"};
    }
    std::string output = ran.output;
    std::replace_if(output.begin(), output.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    const std::string ended = "its check ended with status " + std::to_string(ran.status) + " (" +
                              output + ")" + (ran.crashed ? ", a crash" : "");
    if (!as_carried || ran.crashed) return {Outcome::refused, ended};
    if (ran.status != 0) {
        if (own.empty()) return {Outcome::refused, ended};
        return {Outcome::stopped, ended + ", and this program's own check fails as well: " + own};
    }
    return {};
}

namespace {

// Reads in to its end, each block written to copy too when there is one;
// whether what was read is file's bytes.
bool read_as_listed(platform::File& in, const ReleaseFile& file, platform::File* copy) {
    crypto::Sha256 digest;
    std::vector<char> buffer(1 << 20);
    std::uint64_t size = 0;
    while (std::size_t got = in.read(buffer.data(), buffer.size())) {
        digest.update(buffer.data(), got);
        if (copy) copy->write(buffer.data(), got);
        size += got;
    }
    return size == file.bytes && digest.hex() == file.sha256;
}

} // namespace

void Renewal::copy(const fs::path& source, const Carried& carried) const {
    platform::File in(source, platform::File::Mode::read);
    // Never written through whatever stands at the name: a partial copy of
    // another start, or a file that someone else made to be rewritten later.
    platform::remove(files_.fresh);
    platform::File out(files_.fresh, platform::File::Mode::create);
    const bool listed = read_as_listed(in, carried.file, &out);
    out.permit_like(running_);
    out.sync();
    out.close();
    if (!listed)
        throw std::runtime_error("the installed " + carried.file.path +
                                 " is not the listed file");
}

Judged Renewal::qualify(const Carried& carried) const {
    const platform::Ran ran = platform::run(files_.fresh, {"--check"},
                                            files_.fresh.parent_path(), QUALIFYING);
    // At that moment, as the program checked read it.
    std::string own;
    try {
        if (!updater_.local()) own = "no active release";
    } catch (const std::exception& failure) {
        own = failure.what();
    }
    return judged(ran, carried.version, own);
}

void Renewal::confirm(platform::File& held, const Carried& carried) const {
    held.seek(0);
    if (!read_as_listed(held, carried.file, nullptr))
        throw std::runtime_error(platform::utf8(files_.fresh.filename()) +
                                 " changed after it was written");
}

void Renewal::refuse(const Carried& carried, const std::string& why) const {
    const Log& log = updater_.log();
    log("bootstrap: version " + carried.version + " refused, " + why);
    try {
        platform::remove(files_.fresh);
    } catch (const std::exception& failure) {
        log(std::string("bootstrap: the refused program stays for now: ") + failure.what());
    }
    std::vector<std::string> refused;
    try {
        refused = updater_.data().refused_programs();
    } catch (const std::exception& damaged) {
        log(std::string("bootstrap: the record of refused versions is rewritten: ") + damaged.what());
    }
    refused.push_back(carried.version);
    updater_.data().refuse_programs(refused);
}

void Renewal::swap(platform::File& fresh) const {
    // Where the system replaces a running program's name (POSIX, and where
    // Windows allows it), one rename does it: the name never lacks a program.
    step("swap");
    try {
        fresh.rename(files_.program);
        return;
    } catch (const std::system_error& refused) {
        updater_.log()(std::string("bootstrap: the running program cannot be replaced in one step (") +
                       refused.what() + "), it is moved aside first");
    }
    step("aside");
    platform::rename(files_.program, files_.aside);
    step("in");
    try {
        fresh.rename(files_.program);
    } catch (...) {
        // The running program goes back under its name.
        platform::rename(files_.aside, files_.program);
        throw;
    }
}

void Renewal::renew(const Release& release) const {
    const Log& log = updater_.log();
    std::optional<Carried> program;
    try {
        program = carried(release.body, platform::system_name());
    } catch (const std::exception& malformed) {
        log(std::string("bootstrap: the release's program is ignored, ") + malformed.what());
        return;
    }
    if (!program) return;
    if (running_ != files_.program) return; // tidy() gave the name to another program
    try {
        if (!later(program->version, version_)) {
            if (program->version != version_)
                log("bootstrap: the release carries version " + program->version +
                    ", older than this one; it stays unused");
            return;
        }
        std::vector<std::string> refused;
        try {
            refused = updater_.data().refused_programs();
        } catch (const std::exception& damaged) {
            log(std::string("bootstrap: the record of refused versions is ignored: ") + damaged.what());
        }
        if (std::find(refused.begin(), refused.end(), program->version) != refused.end()) {
            log("bootstrap: version " + program->version + " was refused before; not tried again");
            return;
        }
        log("bootstrap: renewing from " + version_ + " to " + program->version);
        step("copy");
        copy(located(updater_.folder(release.body), relative(Json(program->file.path))), *program);
        // Whoever may sign for the running program is the only one who may
        // replace it.
        if (std::string why; !platform::signed_alike(platform::signature(running_),
                                                      platform::signature(files_.fresh), why))
            return refuse(*program, why);
        // Held from here on: nobody else writes, renames or deletes it.
        platform::File fresh(files_.fresh, platform::File::Mode::sealed);
        step("check");
        const Judged check = qualify(*program);
        if (check.outcome == Judged::Outcome::refused) {
            fresh.close();
            return refuse(*program, check.why);
        }
        if (check.outcome == Judged::Outcome::stopped)
            throw std::runtime_error("version " + program->version + " not taken now, " + check.why);
        // What takes over is what was checked.
        confirm(fresh, *program);
        swap(fresh);
        log("bootstrap: version " + program->version + " is in place; the next start runs it");
    } catch (...) {
        // Not refused: the same program is tried again by a later start.
        log("bootstrap: renewal stopped, " + cause(std::current_exception()));
        try {
            platform::remove(files_.fresh);
        } catch (const std::exception&) {
            // tidy() deletes it at the next start.
        }
    }
}

} // namespace ostrelin
