// ostrelin-release: the publisher's tool. One table of commands; each command
// declares its options and operands, and the shared parser turns every misuse
// into a one-line reason with exit status 2.

#include "bootstrap/configuration.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "platform/utf8.hpp"
#include "release/bootstrap_program.hpp"
#include "release/deployment.hpp"
#include "release/dry_run.hpp"
#include "release/pack.hpp"
#include "release/progress.hpp"
#include "release/readable.hpp"
#include "release/site_check.hpp"
#include "release/signing.hpp"
#include "release/verify.hpp"
#include "support/crypto.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace ostrelin;
using namespace ostrelin::publish;

namespace {

// Printed by --version and used as the start of the context that main puts before usage and
// interruption messages. Other failures are printed without it.
constexpr std::string_view TOOL = "ostrelin-release";

// Misuse of the command line, thrown by main, by the parser and by the commands' own checks of
// their values. main answers it with exit status 2 and a pointer to the help. A refusal of
// well-formed input should be a plain runtime_error instead, which ends with status 1.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Ctrl-C or a request to stop, taken where the work can be undone.
class Interrupted : public std::runtime_error {
  public:
    // Thrown by pack's progress callback, so that a stop travels as an exception through pack and
    // its destructors run. main recognises the type and ends with status 130.
    Interrupted() : std::runtime_error("interrupted") {}
};

// The name is a view and owns nothing, so it must refer to text that outlives the table, as the
// string literals in commands() do.
struct Option {
    std::string_view name; // with its leading "--"
    bool value;            // takes a value (--name VALUE or --name=VALUE); a flag otherwise
};

// The words after the command name, sorted into options and operands.
class Arguments {
  public:
    // One pass from left to right, in which the first misuse throws. It checks only the form of
    // the words. Whether a needed option or operand is there comes out later, when a command calls
    // required() or operands().
    Arguments(std::span<const std::string> words, const std::vector<Option>& known) {
        bool options = true;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            // A lone "-" is an operand, and so is an empty word. After "--" each word is an
            // operand even when it starts with a dash, which is how a file named "-x" can be
            // given.
            if (!options || word == "-" || !word.starts_with("-")) {
                operands_.push_back(word);
                continue;
            }
            if (word == "--") {
                options = false;
                continue;
            }
            // The scan goes on after a help option, so "pack --help --bogus" is still refused for
            // the unknown option and prints no help.
            if (word == "--help" || word == "-h") {
                help_ = true;
                continue;
            }
            // Only the first "=" divides the word: "--key=a=b" gives the name "--key" and the
            // value "a=b". Without one, find returns npos and substr takes the whole word as the
            // name.
            std::size_t equals = word.find('=');
            std::string name = word.substr(0, equals);
            auto option = std::find_if(known.begin(), known.end(),
                                       [&](const Option& o) { return o.name == name; });
            if (option == known.end()) throw UsageError("unknown option " + name);
            // A repeated option is refused, not overwritten, so that neither of two values is
            // dropped silently. This holds for flags too.
            if (values_.contains(name)) throw UsageError(name + " given more than once");
            if (!option->value) {
                if (equals != std::string::npos) throw UsageError(name + " takes no value");
                // A flag is stored with an empty value, because flag() asks only whether the name
                // is present.
                values_[name] = "";
            } else if (equals != std::string::npos) {
                values_[name] = word.substr(equals + 1);
            } else if (i + 1 < words.size()) {
                // The next word is taken as the value whatever it looks like, so "--key --force"
                // gives --key the value "--force" and sets no flag. Advancing i keeps that word
                // from being read again as an option or operand.
                values_[name] = words[++i];
            } else {
                throw UsageError(name + " needs a value");
            }
        }
    }

    bool help() const { return help_; }
    bool flag(std::string_view name) const { return values_.contains(std::string(name)); }
    // Absent and empty differ here: "--ca=" gives an empty string, and an option not given gives
    // nullopt. Callers that use value() for an optional path test for the empty string themselves.
    std::optional<std::string> value(std::string_view name) const {
        auto found = values_.find(std::string(name));
        return found == values_.end() ? std::nullopt : std::optional(found->second);
    }
    // For options that a command can't do without. It refuses an empty value as well as a missing
    // one, so callers may rely on at least one character.
    std::string required(std::string_view name) const {
        auto found = value(name);
        if (!found) throw UsageError("missing " + std::string(name));
        if (found->empty()) throw UsageError(std::string(name) + " is empty");
        return *found;
    }
    // The operands, which must be exactly the ones named (for the message).
    const std::vector<std::string>& operands(std::initializer_list<std::string_view> names) const {
        // The operands fill the names in order, so the count of those present is the index of the
        // first one missing. With one operand for SOURCE_DIR and OUT_DIR, index 1 names OUT_DIR.
        if (operands_.size() < names.size())
            throw UsageError("missing " + std::string(names.begin()[operands_.size()]));
        // Here the count of names is the index of the first surplus operand. Once both tests pass,
        // callers may index the result up to the number of names they gave. The reference lasts as
        // long as this object.
        if (operands_.size() > names.size())
            throw UsageError("unexpected argument '" + operands_[names.size()] + "'");
        return operands_;
    }

  private:
    bool help_ = false;
    std::map<std::string, std::string> values_;
    std::vector<std::string> operands_;
};

// One row of the table in commands(). The parser accepts just the options listed here, so an
// option that run asks for must be in the list or it can never be present. What run returns
// becomes the exit status of the process.
struct Command {
    std::string_view name;
    std::string_view summary;
    std::string_view help;
    std::vector<Option> options;
    int (*run)(const Arguments&);
};

// The key goes to standard output with nothing around it, so a script can capture it as the value
// for --public-key.
int public_key_command(const Arguments& arguments) {
    fs::path file = platform::utf8_path(arguments.operands({"KEY_FILE"})[0]);
    std::cout << PrivateKey::load(file).public_hex() << '\n';
    return 0;
}

int keygen(const Arguments& arguments) {
    fs::path file = platform::utf8_path(arguments.operands({"PRIVATE_KEY_FILE"})[0]);
    // symlink_status looks at the link itself, so even a link whose target is missing counts as
    // existing and is refused. The test comes before a key is generated.
    if (fs::exists(fs::symlink_status(file)))
        throw std::runtime_error(platform::utf8(file) +
                                 ": already exists; keygen never replaces a key");
    PrivateKey key = PrivateKey::generate();
    // The private key is written before the public one is printed. If writing throws, no public
    // key appears that has no private key on disk behind it.
    platform::create_private(file, key.pem());
    std::cout << key.public_hex() << '\n';
    // The advice goes to the error stream, which leaves the public key as the only line on
    // standard output.
    std::cerr << "next: keep " << platform::utf8(file)
              << " secret and out of every release; for a new deployment, put the public key in "
                 "\"bootstrap-config.json\" as \"public_key\" and sign with 'ostrelin-release pack "
                 "--key "
              << platform::utf8(file)
              << " ...'; to replace a signing key, 'ostrelin-release rotate --key OLD_KEY_FILE "
                 "--new "
              << platform::utf8(file) << " OUT_DIR'\n";
    return 0;
}

// Accepts digits only, and all of them must be consumed: "12" gives 12, while "12a" stops at the
// "a" and is refused. So are "0", "+5", an empty text and a number too large for 64 signed bits,
// which from_chars reports as an error.
std::int64_t serial_argument(const std::string& text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The test for empty text comes first because the next two read the first character.
    // from_chars would itself accept a minus sign.
    if (text.empty() || text[0] == '-' || text[0] == '+' || error != std::errc() ||
        end != text.data() + text.size() || value < 1)
        throw UsageError("--serial must be a whole number of at least 1, not '" + text + "'");
    return value;
}

// A public key as given on the command line, refused with its reason before
// anything is read or fetched when no bootstrap would accept it.
std::string checked_key(std::string_view option, const std::string& public_key) {
    // Digits are counted apart from white space, which may stand between them. Counting here lets
    // the message tell how many digits were given, such as 63 for a key cut short by one.
    std::size_t digits = 0;
    bool hexadecimal = true;
    for (char c : public_key) {
        // The cast is needed because the character functions are undefined for negative values,
        // which a plain char can hold for bytes outside ASCII.
        if (std::isxdigit(static_cast<unsigned char>(c))) ++digits;
        else if (!std::isspace(static_cast<unsigned char>(c))) hexadecimal = false;
    }
    if (hexadecimal && digits != 64)
        throw std::runtime_error(std::string(option) + ": a public key has 64 hexadecimal digits, "
                                 "this one has " + std::to_string(digits));
    try {
        // Called for its refusal only, and the result is dropped. Text with a character that is
        // neither a digit nor white space also ends here, since the count above applies to purely
        // hexadecimal text. The caller gets the text back as it was typed, spaces included.
        crypto::public_key(public_key);
    } catch (const crypto::SignatureError& unusable) {
        throw std::runtime_error(std::string(option) + ": " + unusable.what());
    }
    return public_key;
}

// Shared by pack, verify, install and check-site, so that each of them refuses a bad key with the
// same words. It throws when the option is absent, so pack, where the key is optional, asks for
// its presence first.
std::string public_key_argument(const Arguments& arguments) {
    return checked_key("--public-key", arguments.required("--public-key"));
}

// The required values are checked first, then the key is loaded, then the optional ones are looked
// at. pack, which does the long work and writes the files, starts only when all of them have been
// accepted.
int pack_command(const Arguments& arguments) {
    const auto& operands = arguments.operands({"SOURCE_DIR", "OUT_DIR"});
    fs::path key_file = platform::utf8_path(arguments.required("--key"));
    std::int64_t serial = serial_argument(arguments.required("--serial"));
    std::string version = arguments.required("--version");
    if (!publishable_version(version))
        throw UsageError("--version must be three numbers joined by dots, without leading zeros, "
                         "such as 1.4.12, not '" + version + "'");
    PrivateKey key = PrivateKey::load(key_file);
    // Called before pack starts, because the progress callback below polls platform::interrupted()
    // and turns a stop into an exception.
    platform::catch_interrupts();
    // Stays empty when the option is not given. pack receives the optional itself and can tell "no
    // key named" from a key.
    std::optional<std::string> trusted;
    if (arguments.value("--public-key")) trusted = public_key_argument(arguments);
    std::optional<Bootstrap> bootstrap;
    if (auto file = arguments.value("--bootstrap")) {
        if (file->empty()) throw UsageError("--bootstrap is empty");
        bootstrap = identify(platform::utf8_path(*file));
    }

    // One meter for each stage (packing, then checking), on the error stream
    // when it is a terminal: logs get the outcome only.
    const bool terminal = platform::terminal(platform::Stream::error);
    // Both conditions are needed: --quiet hides the meter on a terminal, and output sent to a file
    // or pipe has none even without it.
    const bool shown = terminal && !arguments.flag("--quiet");
    // Both labels are padded to ten characters, so the counts stay in the same column when the
    // stage changes.
    auto text = [](const PackProgress& p) {
        return std::string(p.stage == PackProgress::Stage::packing ? "packing   " : "checking  ") +
               counts(p.files, p.total_files, p.bytes, p.total_bytes);
    };
    // State kept between calls of the callback. last holds the progress shown most recently, so
    // that a stage can be closed with its own final figures. Whenever meter is set, the same call
    // also sets last, and so last may be dereferenced once a meter exists.
    std::optional<Meter> meter;
    std::optional<PackProgress> last;
    Packed packed = pack(key, serial, version, platform::utf8_path(operands[0]),
                         platform::utf8_path(operands[1]), arguments.flag("--force"),
                         arguments.flag("--same-version"),
                         [&](const PackProgress& progress) {
                             // Its temporary files go with the unwinding.
                             if (platform::interrupted()) throw Interrupted();
                             // This return comes after the test for an interruption, so that a
                             // quiet or logged run can be stopped as well.
                             if (!shown) return;
                             // True on the first call and at each change of stage. For packing,
                             // packing, checking: the first call makes a meter, the second only
                             // updates it, and the third finishes it with the last packing text
                             // and makes a new one.
                             if (!last || last->stage != progress.stage) {
                                 if (meter) meter->finish(text(*last));
                                 meter.emplace(std::cerr, terminal);
                             }
                             last = progress;
                             // A stage with no bytes counts as complete, which avoids dividing
                             // zero by zero. Otherwise 50 of 200 bytes gives 0.25. The casts keep
                             // the division from being done in whole numbers, where it would give
                             // 0 until the end.
                             double fraction = progress.total_bytes == 0
                                                   ? 1.0
                                                   : static_cast<double>(progress.bytes) /
                                                         static_cast<double>(progress.total_bytes);
                             meter->show(fraction, text(progress));
                         },
                         bootstrap, trusted);
    // No change of stage follows the last one, so it is closed here. Without a meter, when nothing
    // is shown, last is empty and must not be read.
    if (meter) meter->finish(text(*last));

    // Printed after the meter is finished, so that warnings don't land in the middle of its line.
    for (const auto& warning : packed.warnings)
        std::cerr << "warning: " << warning << '\n';
    std::cout << "wrote " << platform::utf8(packed.archive) << " (the archive, "
              << packed.body.at("files").size() << " files, "
              << packed.body.at("bytes").get<std::uint64_t>() << " bytes)\n"
              << "wrote " << platform::utf8(packed.index) << " (its piece index)\n"
              << "wrote " << platform::utf8(packed.document) << " (serial " << serial
              << ", version " << version << ")\n";
    if (bootstrap)
        std::cout << "carries the " << bootstrap->system << " bootstrap " << bootstrap->version
                  << " as " << bootstrap_path(*bootstrap) << "\n";
    // The order matters: the document names the release to players, so the archive and the index
    // must already be there when it appears. Only file names are shown, without OUT_DIR, since
    // that is what goes to the server.
    std::cout << "next: upload " << platform::utf8(packed.archive.filename()) << ", then "
              << platform::utf8(packed.index.filename()) << ", then "
              << platform::utf8(packed.document.filename())
              << " last (players follow it at once), and try it with 'ostrelin-release "
                 "check-site'\n";
    return 0;
}

// "key chain: A -> B -> C", of raw keys.
std::string shown_chain(const std::vector<std::string>& keys) {
    // The first key follows a space and each later one an arrow, so a single key gives "key chain:
    // A" with no arrow.
    std::string shown = "key chain:";
    for (std::size_t i = 0; i < keys.size(); ++i)
        shown += (i == 0 ? " " : " -> ") + crypto::hex(keys[i]);
    return shown;
}

// Checks the document first and then the archive against it. Nothing goes to standard output until
// both have passed, so an "ok" line means that every requested check succeeded.
int verify_command(const Arguments& arguments) {
    fs::path document = platform::utf8_path(arguments.operands({"STABLE_JSON"})[0]);
    std::string public_key = public_key_argument(arguments);
    // Read once and used both for the verification and for the key chain below, so the chain shown
    // comes from the very text that was verified, even if the file changes meanwhile.
    const std::string text = platform::read(document);
    // The bootstrap's own refusals quoted, in the words its log would have.
    auto refused = [](const fs::path& file, const std::exception& why) {
        // Builds the exception and leaves the throwing to the caller. An UpdateError is put in
        // quotation marks as the bootstrap's own words; any other failure goes through readable(),
        // which is also given the file.
        return std::runtime_error(platform::utf8(file) + ": refused: " +
                                  (dynamic_cast<const UpdateError*>(&why)
                                       ? "\"" + std::string(why.what()) + "\", as players' bootstraps refuse it"
                                       : readable(why, file)));
    };
    Json body;
    try {
        body = metadata(text, public_key);
    } catch (const crypto::SignatureError& unsigned_) {
        // This handler must stand before the general one, which would otherwise take the
        // exception. It tells the user that the key given is what the signature was tested with,
        // since a wrong --public-key ends here too.
        throw std::runtime_error(platform::utf8(document) +
                                 ": refused: its signature does not verify from the key given (" +
                                 unsigned_.what() + ")");
    } catch (const std::exception& why) {
        throw refused(document, why);
    }
    if (auto archive = arguments.value("--archive")) {
        if (archive->empty()) throw UsageError("--archive is empty");
        try {
            // Takes the body that metadata returned, so the archive is compared with values whose
            // signature has been checked.
            verify_archive(platform::utf8_path(*archive), body);
        } catch (const UpdateError& why) {
            // Only the bootstrap's refusals are reworded here. Any other exception passes to main
            // unchanged.
            throw refused(platform::utf8_path(*archive), why);
        }
    }
    std::cout << summary(body) << '\n';
    const std::vector<std::string> keys =
        key_path(json::parse(text), crypto::public_key(public_key));
    // A path of one key means that the given key signed the document itself, so there is no chain
    // to show.
    if (keys.size() > 1) std::cout << shown_chain(keys) << '\n';
    return 0;
}

// Signs with the current key and needs only the public half of the next one. When --new names a
// private key file, it is loaded just to obtain that half.
int rotate_command(const Arguments& arguments) {
    fs::path out = platform::utf8_path(arguments.operands({"OUT_DIR"})[0]);
    fs::path key_file = platform::utf8_path(arguments.required("--key"));
    // A public key is enough, and keeps the new private key off this machine.
    std::string successor = arguments.required("--new");
    PrivateKey key = PrivateKey::load(key_file);
    // Text made only of hexadecimal digits and white space is taken as a key, anything else as a
    // path. A file named "beef" would therefore be read as a key of 4 digits and refused; "./beef"
    // names the file. required() has already excluded empty text, for which all_of would be true.
    const bool digits = std::all_of(successor.begin(), successor.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || std::isspace(static_cast<unsigned char>(c));
    });
    successor = digits ? checked_key("--new", successor)
                       : PrivateKey::load(platform::utf8_path(successor)).public_hex();
    Json chain = rotate(key, successor, out);
    // The chain is shown from its own anchor, so the line lists the path from the oldest key on,
    // not just the step added now.
    std::cout << "wrote " << platform::utf8(chain_file(out)) << '\n'
              << shown_chain(
                     key_path(chain, crypto::public_key(chain.at("anchor").get<std::string>())))
              << '\n'
              << "next: pack the next release with --key set to the new key's file; its "
                 "stable.json carries the chain to players\n";
    return 0;
}

// Trusts a staging server's authority as well as the system's.
void trust_authority(const Arguments& arguments) {
    // Sets a variable for the whole process, so both callers run this before they call https().
    // Without the option nothing changes.
    auto ca = arguments.value("--ca");
    if (!ca) return;
    if (ca->empty()) throw UsageError("--ca is empty");
    // A wrong path is reported here under the option's name, before any request is made, where it
    // might otherwise show only as a failed certificate check.
    if (!fs::is_regular_file(platform::utf8_path(*ca)))
        throw std::runtime_error("--ca: " + *ca + ": no such file");
    // Added to the system's roots by the HTTPS layer, as players' own are.
    platform::set_variable("SSL_CERT_FILE", *ca);
}

int install_command(const Arguments& arguments) {
    // Called only for its check: any operand at all is an error.
    arguments.operands({});
    std::string base = arguments.required("--base");
    // Plain appending would turn a base ending in "launcher" into "launcherstable.json", so a
    // missing slash is refused before anything is fetched.
    if (!base.ends_with('/'))
        throw UsageError("--base must end with \"/\": file names are appended to it as they stand");
    std::string public_key = public_key_argument(arguments);
    fs::path root = platform::utf8_path(arguments.required("--root"));
    trust_authority(arguments);
    // The two are independent: --quiet stops the progress display only, and with --verbose the log
    // lines are still printed.
    const bool quiet = arguments.flag("--quiet"), verbose = arguments.flag("--verbose");

    // Progress and log lines come from the update's threads.
    std::mutex output;
    StatusLines status(std::cerr, platform::terminal(platform::Stream::error));
    // Kept here as well as handed to the updater, because its list of exchanges is read after the
    // update for the warnings and the summary.
    auto counting = std::make_shared<CountingFetcher>(https());
    Updater updater(
        root, public_key,
        [&](double percent, const std::string& text) {
            std::lock_guard hold(output);
            if (!quiet) status.show(percent, text);
        },
        base, counting);
    // Each holds the last log line that matched, and stays empty when none did. They are written
    // under the output lock during the update and read after prepare() has returned.
    std::string pieces, attempt;
    updater.logging(Log([&](const std::string& line) {
        // The same lock as in the progress callback, because both write through status. It also
        // covers the two strings set below.
        std::lock_guard hold(output);
        // The lines that a player's bootstrap writes to its "bootstrap.log".
        if (verbose) status.note(line);
        // Drops the first word of the line. When there is no space, npos + 1 wraps to 0 and the
        // whole line is kept. "T pieces: 3 reused" becomes "pieces: 3 reused".
        const std::string text = line.substr(line.find(' ') + 1);
        // Of the lines about pieces, only one that tells what was reused is kept for the summary.
        // The prefixes here and below must match the wording of the updater's log, or the outcome
        // is silently left out.
        if (text.starts_with("pieces: ") && text.find("reused") != std::string::npos) pieces = text;
        // 16 is the length of "attempt failed: " with its trailing space, so only the reason
        // remains.
        if (text.starts_with("attempt failed: ")) attempt = text.substr(16);
    }));
    // Run on success and on failure alike. The status display is closed first, so that the
    // warnings start on a line of their own.
    auto report = [&] {
        status.finish();
        for (const auto& warning : hosting_warnings(counting->exchanges(), base, updater.offered()))
            std::cerr << "warning: " << warning << '\n';
    };
    std::pair<Release, std::optional<Release>> prepared;
    try {
        prepared = updater.prepare();
    } catch (...) {
        // A mistake in the hosting may be the very cause of the failure, so the warnings are
        // printed before the exception goes on. The bare throw keeps its type, by which main
        // chooses the message and exit status.
        report();
        throw;
    }
    report();
    const auto& [current, previous] = prepared;
    // Done before the "start:" line is printed, so that if recording the release throws, the
    // output does not announce a start.
    if (arguments.flag("--activate")) updater.activate(current);
    std::cout << "start: serial " << current.serial() << ", version " << current.version();
    // Equal serials mean that nothing newer was installed. With current 7: previous 7 prints
    // "already installed", previous 6 prints "previous: serial 6", and no previous release prints
    // "none".
    if (previous && previous->serial() == current.serial())
        std::cout << ", the release already installed\n";
    else
        std::cout << ", previous: "
                  << (previous ? "serial " + std::to_string(previous->serial()) : std::string("none"))
                  << '\n';
    // What happened on the way, beside the progress: the outcome alone on the output.
    if (!attempt.empty()) std::cerr << "not installed: " << attempt << '\n';
    std::cerr << fetched_summary(counting->exchanges(), base, updater.offered()) << '\n';
    if (!pieces.empty()) std::cerr << pieces << '\n';
    // Also reached after a failed attempt, as long as prepare() returned a release to start. The
    // failure is then told on the error stream and the status is still 0; a script that must know
    // has to look there or at the serial printed.
    return 0;
}

// A failed check is a result and not an exception, so the remaining findings are still printed and
// the status is decided after the loop.
int check_site_command(const Arguments& arguments) {
    arguments.operands({});
    const std::string base = arguments.required("--base");
    const std::string public_key = public_key_argument(arguments);
    trust_authority(arguments);
    bool failed = false;
    for (const Finding& finding : check_site(base, public_key, *https())) {
        std::cout << shown(finding) << '\n' << std::flush;
        // Once set, it stays set: findings of ok, failure, ok end with status 1. A warning alone
        // leaves the status at 0.
        failed = failed || finding.verdict == Finding::Verdict::failure;
    }
    return failed ? 1 : 0;
}

int check_config_command(const Arguments& arguments) {
    fs::path file = platform::utf8_path(arguments.operands({"FILE"})[0]);
    bootstrap::Configuration settings;
    Json document;
    try {
        const std::string text = platform::read(file);
        settings = bootstrap::configuration(text);
        // The text is parsed a second time as plain JSON because the settings hold only what the
        // bootstrap reads. Finding unknown members needs the names as they stand in the file.
        document = json::parse_utf8(text);
    } catch (const std::exception& refused) {
        // Reading, the bootstrap's own rules and the second parse share this handler, so whichever
        // fails, the message starts with the file's name.
        throw std::runtime_error(platform::utf8(file) + ": " + readable(refused, file));
    }
    const std::string base = settings.downloads_base.value_or(std::string(BASE));
    // A member the bootstrap does not read is most often a misspelt one.
    for (const auto& name : unknown_members(document))
        std::cerr << "warning: " << platform::utf8(file) << ": \"" << name
                  << "\" is not a setting of the bootstrap, which ignores it"
                  << (settings.downloads_base ? "" : " and uses the built-in download base " + base)
                  << '\n';
    // Tested after the warnings are printed, so that someone who misspelt "downloads_base" sees
    // that first and then understands why the built-in base is the one being judged.
    if (auto problem = base_problem(base))
        throw std::runtime_error(platform::utf8(file) + ": " +
                                 (settings.downloads_base
                                      ? "\"downloads_base\": "
                                      : "no \"downloads_base\", and the built-in download base ") +
                                 *problem);
    // The key is printed from its parsed bytes and not as the file has it, so it can be compared
    // directly with the output of keygen.
    std::cout << "ok: public key " << crypto::hex(crypto::public_key(settings.public_key))
              << ", downloads base " << base << (settings.downloads_base ? "" : " (built in)")
              << '\n';
    return 0;
}

// The single source for dispatch, the list in tool_help() and each command's help, so a new
// command needs one entry here. The options at the end of an entry must agree with both its help
// text and what its function asks for.
const std::vector<Command>& commands() {
    // Built on the first call and kept until the program ends, so references and iterators into it
    // stay valid and those from separate calls can be compared.
    static const std::vector<Command> table{
        {"keygen",
         "make an Ed25519 key pair for signing releases",
         "Usage: ostrelin-release keygen PRIVATE_KEY_FILE\n"
         "\n"
         "Makes an Ed25519 key pair, writes the private key as PKCS#8 PEM to the new file\n"
         "PRIVATE_KEY_FILE (readable by its owner only; an existing file is never replaced)\n"
         "and prints the public key as 64 hexadecimal digits, the \"public_key\" of\n"
         "\"bootstrap-config.json\". The private key is never printed.\n",
         {},
         keygen},
        {"public-key",
         "print the public key of a private key file",
         "Usage: ostrelin-release public-key KEY_FILE\n"
         "\n"
         "Prints the public key of the PKCS#8 PEM private key in KEY_FILE as 64\n"
         "hexadecimal digits, as keygen printed it: the \"public_key\" of\n"
         "\"bootstrap-config.json\", and the value of --public-key and rotate's --new.\n",
         {},
         public_key_command},
        {"pack",
         "make a signed release from a folder",
         "Usage: ostrelin-release pack --key PRIVATE_KEY_FILE --serial N --version X.Y.Z\n"
         "                             [--public-key HEX] [--force] [--same-version]\n"
         "                             [--bootstrap PROGRAM] [--quiet] SOURCE_DIR OUT_DIR\n"
         "\n"
         "Checks every file below SOURCE_DIR against the rules that players' bootstraps\n"
         "apply, and refuses the signing key's own file or any PEM private key in it,\n"
         "reporting every offending path at once; then writes three files, checked the\n"
         "way players check them, to upload in this order:\n"
         "  OUT_DIR/launcher-X.Y.Z.zip     the archive\n"
         "  OUT_DIR/launcher-X.Y.Z.pieces  its piece index, for updates that fetch only\n"
         "                                 what changed\n"
         "  OUT_DIR/stable.json            the release document signed with the key,\n"
         "                                 last: players follow it at once\n"
         "Temporary files are removed when pack is interrupted (Ctrl-C), and those of\n"
         "earlier packs that were killed are removed an hour later.\n"
         "\n"
         "Progress is shown on a terminal only, and not with --quiet.\n"
         "\n"
         "  --key FILE       the PKCS#8 PEM private key made by keygen\n"
         "  --serial N       the release's serial, at least 1; higher is newer\n"
         "  --version X.Y.Z  the release's version, which names its folder; three\n"
         "                   numbers without leading zeros\n"
         "  --public-key HEX the deployment's key (the \"public_key\" of players'\n"
         "                   \"bootstrap-config.json\"): refuse a signing key that\n"
         "                   players do not reach from it through OUT_DIR/keys.json\n"
         "  --force          replace an OUT_DIR/stable.json whose serial is not above N,\n"
         "                   signed with another key, or an archive or index of the same\n"
         "                   name with other bytes (for a folder never uploaded: caches\n"
         "                   keep serving what they were given under a name)\n"
         "  --same-version   allow the version of OUT_DIR/stable.json with other files:\n"
         "                   players install it over the folder of the release they\n"
         "                   run, so a start that fails has nothing to fall back to\n"
         "  --bootstrap PROGRAM  carry this bootstrap program (OstrelinFR.exe, or the\n"
         "                   Linux ostrelin-bootstrap) as bootstrap/NAME: once the\n"
         "                   release's client has come up, players' bootstraps of an\n"
         "                   older version put it in their own place. Its version is\n"
         "                   read from its version resource (Windows) or its check\n"
         "                   mode's first line (Linux)\n"
         "\n"
         "Also refused: OUT_DIR inside SOURCE_DIR or the reverse, and a key other than\n"
         "the one that signed OUT_DIR/stable.json (rotate first). When OUT_DIR/keys.json\n"
         "exists (see rotate), the document carries its key chain, and only the chain's\n"
         "last key may sign. A warning is printed when OstrelinClient.exe is not a\n"
         "Windows program.\n",
         {{"--key", true},
          {"--serial", true},
          {"--version", true},
          {"--force", false},
          {"--same-version", false},
          {"--bootstrap", true},
          {"--public-key", true},
          {"--quiet", false}},
         pack_command},
        {"verify",
         "check a release document (and its archive) as players do",
         "Usage: ostrelin-release verify --public-key HEX [--archive ZIP] STABLE_JSON\n"
         "\n"
         "Runs the bootstrap's verification on STABLE_JSON and prints\n"
         "\"ok: serial N, version V, F files, an archive of B bytes\", then, for a\n"
         "document signed through a key chain, \"key chain: HEX -> HEX ...\" from the\n"
         "given key to the signing one; or the reason it is refused (exit status 1).\n"
         "\n"
         "  --public-key HEX  the public key printed by keygen\n"
         "  --archive ZIP     also check the archive's size and digest, and extract it\n"
         "                    into a temporary folder as players' bootstraps do\n",
         {{"--public-key", true}, {"--archive", true}},
         verify_command},
        {"rotate",
         "hand the signing of releases over to a new key",
         "Usage: ostrelin-release rotate --key PRIVATE_KEY_FILE --new NEW_KEY OUT_DIR\n"
         "\n"
         "Signs, with the current key, the statement that names NEW_KEY as its\n"
         "successor and appends it to the key chain OUT_DIR/keys.json (made with the\n"
         "current key as its anchor, the key of players' \"bootstrap-config.json\", when\n"
         "missing). Every document that pack signs from then on carries the chain and\n"
         "must be signed with NEW_KEY; players' bootstraps follow the chain from the key\n"
         "they trust and, once they run a release signed by NEW_KEY, refuse documents\n"
         "signed by the older keys. Prints the chain.\n"
         "\n"
         "  --key FILE      the current signing key (the chain's last, or its anchor)\n"
         "  --new KEY       the next key: its 64 hexadecimal digits, as keygen prints\n"
         "                  them, or its PKCS#8 PEM private key file\n",
         {{"--key", true}, {"--new", true}},
         rotate_command},
        {"install",
         "try a deployment as players' bootstraps meet it",
         "Usage: ostrelin-release install --base URL --public-key HEX --root DIR\n"
         "                                [--ca FILE] [--activate] [--quiet] [--verbose]\n"
         "\n"
         "Runs the bootstrap's own update preparation on the data root DIR: fetches\n"
         "URL/stable.json, verifies it, installs the release when it is newer than the\n"
         "one active in DIR (from the pieces that changed, when the release has a piece\n"
         "index), or falls back to the installed one, showing the progress players see.\n"
         "Prints \"start: serial N, version V, previous: ...\" naming the release a\n"
         "bootstrap would start, or the reason it cannot start one (exit status 1); and\n"
         "on the error stream what was fetched: the bytes, the requests, the archive's\n"
         "share and, for an update from pieces, the bytes reused. Warns of mistakes that cost\n"
         "players most: a missing archive or index, ranges answered with the whole file.\n"
         "It never starts the client.\n"
         "\n"
         "  --base URL        the download base, ending with \"/\"\n"
         "  --public-key HEX  the releases' public key\n"
         "  --root DIR        the data root to install into (created when missing)\n"
         "  --ca FILE         also trust this PEM certificate authority (a staging server's)\n"
         "  --activate        record the release started as active, as a player's bootstrap\n"
         "                    does once the client has come up, so that the next run on\n"
         "                    DIR shows the update that players of this release get\n"
         "  --quiet           no progress\n"
         "  --verbose         print each step as players' \"bootstrap.log\" has it\n",
         {{"--base", true},
          {"--public-key", true},
          {"--root", true},
          {"--ca", true},
          {"--activate", false},
          {"--quiet", false},
          {"--verbose", false}},
         install_command},
        {"check-site",
         "check that a download service serves what players need",
         "Usage: ostrelin-release check-site --base URL --public-key HEX [--ca FILE]\n"
         "\n"
         "Fetches URL/stable.json and verifies it (and its key chain) from the key, then\n"
         "checks what players' bootstraps need of the service, one line each, \"ok:\",\n"
         "\"warning:\" or \"failure:\" with the URL and what to change: the archive and\n"
         "the piece index are there with their signed sizes (and the index's digest);\n"
         "a single range is answered 206 with the right Content-Range; \"stable.json\"\n"
         "carries validators and a request with them is answered 304, and it is not\n"
         "cached for long (Cache-Control); the certificate is valid for the host and no\n"
         "redirect leaves https. Exit status 0 when nothing fails, 1 otherwise.\n"
         "\n"
         "  --base URL        the download base, ending with \"/\"\n"
         "  --public-key HEX  the releases' public key (bootstrap-config.json's)\n"
         "  --ca FILE         also trust this PEM certificate authority (a staging server's)\n",
         {{"--base", true}, {"--public-key", true}, {"--ca", true}},
         check_site_command},
        {"check-config",
         "check a bootstrap-config.json as the bootstrap reads it",
         "Usage: ostrelin-release check-config FILE\n"
         "\n"
         "Reads FILE with the bootstrap's own code for \"bootstrap-config.json\" and\n"
         "prints \"ok: public key HEX, downloads base URL\" when a bootstrap would start\n"
         "with it, or the reason it would refuse to start (exit status 1), such as a\n"
         "public key that anyone could sign releases for.\n",
         {},
         check_config_command},
    };
    return table;
}

std::string tool_help() {
    std::string text = "Usage: ostrelin-release COMMAND [ARGUMENTS]\n"
                       "\n"
                       "Makes and checks the signed releases of Ostrelin FR.\n"
                       "\n"
                       "Commands:\n";
    for (const auto& command : commands()) {
        std::string name(command.name);
        // Pads the summaries to one column: "pack" gets 10 spaces and "check-config" 2, both
        // ending at 14 characters. Limiting the size to 13 leaves at least one space after a
        // longer name and keeps the unsigned subtraction from wrapping.
        text += "  " + name + std::string(14 - std::min<std::size_t>(name.size(), 13), ' ') +
                std::string(command.summary) + "\n";
    }
    text += "\n'ostrelin-release help COMMAND' (or COMMAND --help) describes each command;\n"
            "'ostrelin-release --version' prints the tool's version.\n"
            "Exit status: 0 done, 1 failed or refused, 2 wrong use.\n";
    return text;
}

} // namespace

// Picks the command, parses its words and runs it. Every error from there on arrives as an
// exception and is turned into a message and an exit status at the bottom, so commands don't print
// their own failures.
int main(int argc, char** argv) {
    // Its install runs the bootstrap's own preparation, and should cost what it does there.
    platform::settle_heap();
    const std::vector<std::string> words = platform::arguments(argc, argv);
    // Holds the tool's name alone until a command is recognised and then the command's too, so the
    // hint in a usage error points to the nearest help, such as 'ostrelin-release pack --help'.
    std::string context(TOOL);
    try {
        if (words.empty()) throw UsageError("missing command");
        // Looked for only as the first word, because pack has an option of the same name that
        // takes the release's version.
        if (words[0] == "--version") {
            if (words.size() > 1) throw UsageError("unexpected argument '" + words[1] + "'");
            std::cout << TOOL << ' ' << OSTRELIN_TOOL_VERSION << '\n';
            return 0;
        }
        const bool help = words[0] == "help";
        // A lone "help" is answered here, and this return is what makes reading words[1] below
        // valid when help is set.
        if (words[0] == "--help" || words[0] == "-h" || (help && words.size() == 1)) {
            std::cout << tool_help();
            return 0;
        }
        const std::string& name = help ? words[1] : words[0];
        if (help && words.size() > 2) throw UsageError("unexpected argument '" + words[2] + "'");
        auto command = std::find_if(commands().begin(), commands().end(),
                                    [&](const Command& c) { return c.name == name; });
        // Tested before the help branch, so "help" with an unknown command is an error and the
        // iterator is not dereferenced at the end of the table.
        if (command == commands().end()) throw UsageError("unknown command '" + name + "'");
        if (help) {
            std::cout << command->help;
            return 0;
        }
        // Added before the arguments are parsed, so that errors from the parser already name the
        // command.
        context += " " + words[0];
        Arguments arguments(std::span<const std::string>(words).subspan(1), command->options);
        // Asked before run, so that a command's help can be had without its required options and
        // operands.
        if (arguments.help()) {
            std::cout << command->help;
            return 0;
        }
        return command->run(arguments);
    } catch (const Interrupted&) {
        std::cerr << context << ": interrupted; nothing was published\n";
        // The usual shell status for a program stopped by Ctrl-C: 128 plus 2, the number of
        // SIGINT.
        return 130;
    } catch (const UsageError& wrong) {
        // This handler and the one for Interrupted must stay above the last one: both types derive
        // from std::runtime_error, so the general handler would take them and return 1.
        std::cerr << context << ": " << wrong.what() << " (see '" << context << " --help')\n";
        return 2;
    } catch (const std::exception& failure) {
        std::cerr << readable(failure) << '\n';
        return 1;
    }
}
