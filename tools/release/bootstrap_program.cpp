/*
 * Recognises a program by its first bytes, then gets its version in the way that fits its kind:
 * from the resource data of a Windows file, or from the output of a Linux one, which is started
 * here. Both ways end in the same format check, so a Bootstrap that is returned has a version that
 * later() accepts.
 */
#include "release/bootstrap_program.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "release/program_version.hpp"
#include "updater/renewal.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace ostrelin::publish {

namespace {


// One read may return fewer bytes than asked, hence the loop. A file shorter than size gives a
// shorter string, not an error.
std::string head(const fs::path& file, std::size_t size) {
    platform::File in(file, platform::File::Mode::read);
    std::string bytes(size, '\0');
    std::size_t held = 0;
    while (held < size) {
        std::size_t got = in.read(bytes.data() + held, size - held);
        if (got == 0) break;
        held += got;
    }
    bytes.resize(held);
    return bytes;
}

std::string version_of_linux_program(const fs::path& file) {
    // Its check mode prints the version first, whether or not it finds an
    // installation to check.
    const platform::Ran ran = platform::run(fs::absolute(file), {"--check"},
                                            fs::absolute(file).parent_path(), std::chrono::seconds(10));
    const std::string line = ran.output.substr(0, ran.output.find_first_of("\r\n"));
    // With an empty version, announced() leaves just the text before it; the rest of the line is
    // the version.
    const std::string prefix = announced("");
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    throw std::runtime_error(platform::utf8(file) +
                             ": its check mode states no bootstrap version (it printed \"" + line +
                             "\")");
}

} // namespace

Bootstrap identify(const fs::path& file) {
    const std::string start = head(file, 4);
    Bootstrap program{file, {}, {}};
    // Two bytes decide here, while ELF needs all four. Its literal is split because E is a hex
    // digit and would join the \x7f escape.
    if (start.rfind("MZ", 0) == 0) {
        program.system = "windows";
        std::optional<std::string> version = program_version(platform::read(file));
        if (!version)
            throw std::runtime_error(platform::utf8(file) + ": a Windows program without a version resource");
        program.version = *version;
    } else if (start == "\x7f" "ELF") {
        program.system = "linux";
        program.version = version_of_linux_program(file);
    } else {
        throw std::runtime_error(platform::utf8(file) + ": neither a Windows nor a Linux program");
    }
    try {
        // Called only to parse the version; the result of the comparison is dropped.
        later(program.version, "0.0.0");
    } catch (const std::invalid_argument&) {
        throw std::runtime_error(platform::utf8(file) + ": its version " + program.version +
                                 " is not three numbers joined by dots");
    }
    return program;
}

} // namespace ostrelin::publish
