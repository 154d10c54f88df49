// The signed release document and the rules for release paths.

#include "updater/release.hpp"

#include "updater/messages.hpp"

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/unicode.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace ostrelin {

using namespace messages;

namespace {

// A member's string value; a missing or non-string member reads as "".
std::string text(const Json& object, const char* name) {
    // Callers count on "" failing their own test: no format, version, archive name, digest, key or
    // signature rule accepts it, so a missing member is refused like a wrong one.
    if (!object.is_object()) return {};
    auto member = object.find(name);
    return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

bool lower_hex_digest(const std::string& value) {
    // Digests are compared as plain text, so only one spelling passes: exactly 64 characters, with
    // upper-case hex refused.
    return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A JSON number with a whole value from 0 to MAX_RELEASE (booleans are not numbers).
std::optional<std::uint64_t> size_of(const Json& value) {
    // An integer above MAX_RELEASE comes back as it is; bounded applies the upper limit.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
    }
    if (value.is_number_float()) {
        // The range is tested before the cast, because converting a double that does not fit is
        // undefined; NaN fails that test too. 1024.0 gives 1024, while 10.5 casts to 10, differs
        // and is refused.
        double d = value.get<double>();
        // A fractional size could never match a byte count; refuse it rather than round it.
        if (d >= 0 && d <= static_cast<double>(MAX_RELEASE) &&
            d == static_cast<double>(static_cast<std::uint64_t>(d)))
            return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// Whether the member is a size from low to MAX_RELEASE; a missing one reads as 0.
bool bounded(const Json& object, const char* name, std::uint64_t low) {
    auto member = object.is_object() ? object.find(name) : object.end();
    // With low at 1 a missing member fails by itself; with low at 0 it would pass, so the caller
    // must test for its presence separately.
    std::optional<std::uint64_t> size = member == object.end() ? 0 : size_of(*member);
    return size && *size >= low && *size <= MAX_RELEASE;
}

bool serial_valid(const Json& body) {
    auto member = body.is_object() ? body.find("serial") : body.end();
    if (member == body.end()) return false;
    // is_number_integer holds for unsigned values too, hence the second test. A float such as 5.0
    // is neither kind and fails the return below, even though it is whole.
    if (member->is_number_integer() && !member->is_number_unsigned())
        return member->get<std::int64_t>() >= 1;
    // Serials are kept as signed 64-bit integers.
    return member->is_number_unsigned() &&
           member->get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           member->get<std::uint64_t>() >= 1;
}

} // namespace

// The whole string is \d+\.\d+\.\d+ where \d is any Unicode decimal digit.
bool valid_version(std::string_view value) {
    if (!unicode::valid(value)) return false;
    int runs = 0;
    bool digits = false;
    for (char32_t c : unicode::decode(value)) {
        if (unicode::digit(c)) {
            digits = true;
        } else if (c == U'.' && digits && runs < 2) {
            ++runs;
            digits = false;
        } else {
            return false;
        }
    }
    return runs == 2 && digits;
}

// The whole string is launcher-[0-9.]+\.zip.
bool valid_archive(std::string_view value) {
    const std::string_view prefix = "launcher-", suffix = ".zip";
    // At least one character must stand between the two, so "launcher-.zip" is refused. This also
    // keeps prefix and suffix from overlapping and the subtractions below from wrapping.
    if (value.size() <= prefix.size() + suffix.size()) return false;
    if (value.compare(0, prefix.size(), prefix) != 0) return false;
    if (value.compare(value.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return std::all_of(value.begin() + prefix.size(), value.end() - suffix.size(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

namespace {

bool reserved_device(const std::string& segment) {
    // Windows reserves a device name whatever extension follows, so only the part before the first
    // dot counts: "nul.tar.gz" is tested as "NUL".
    std::string base = segment.substr(0, segment.find('.'));
    std::transform(base.begin(), base.end(), base.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
    // The prefix test above guarantees three characters. "COM1" leaves "1" and is reserved; "COM"
    // leaves nothing and "COM10" two digits, and both pass.
    const std::string_view digit = std::string_view(base).substr(3);
    // Windows reserves the superscript digits one to three too.
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" ||
           digit == "\u00B2" || digit == "\u00B3";
}

bool segment_valid(const std::string& segment) {
    // back() needs a non-empty segment, which relative ensures before it calls this. Windows drops
    // a trailing dot or space, so "a.dll." would land on "a.dll".
    char last = segment.back();
    if (last == ' ' || last == '.') return false;
    // Read as unsigned, so that the UTF-8 bytes of a non-ASCII name do not turn negative and count
    // as control characters.
    for (unsigned char c : segment)
        if (c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return false;
    return !reserved_device(segment);
}

} // namespace

std::vector<std::string> relative(const Json& value) {
    if (!value.is_string()) throw UpdateError(INVALID_PATH);
    const auto& path = value.get_ref<const std::string&>();
    // The empty test comes first because front() needs a character. Refusing the colon shuts out
    // drive letters and NTFS stream names.
    if (path.empty() || path.front() == '/' || path.find_first_of("\\:") != std::string::npos)
        throw UpdateError(INVALID_PATH);
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        std::size_t end = path.find('/', start);
        std::string piece =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty piece comes from "a//b" or from a trailing slash; ".." could lead out of the
        // release's folder.
        if (piece.empty() || piece == "." || piece == "..") throw UpdateError(INVALID_PATH);
        segments.push_back(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Names are checked only once the whole path has been split, so "con/../x" is reported as
    // INVALID_PATH, not INVALID_NAME.
    for (const auto& segment : segments)
        if (!segment_valid(segment)) throw UpdateError(INVALID_NAME);
    return segments;
}

Json metadata(std::string_view raw, std::string_view public_key) {
    return verified(json::parse(raw), public_key);
}

std::string key_statement(std::string_view previous, std::string_view successor) {
    // Named for what it is, so that no other signed text can pass for one.
    return "ostrelin-key-statement-v1\n" + crypto::hex(previous) + "\n" + crypto::hex(successor);
}

std::vector<KeyLink> key_chain(const Json& envelope) {
    std::vector<KeyLink> chain;
    auto member = envelope.is_object() ? envelope.find("keys") : envelope.end();
    if (member == envelope.end()) return chain;
    // A "keys" member that is present but empty is an error, unlike an absent one. The length is
    // limited before any link is decoded.
    if (!member->is_array() || member->empty() || member->size() > MAX_CHAIN)
        throw crypto::SignatureError("the key chain is not a list of 1 to " +
                                     std::to_string(MAX_CHAIN) + " statements");
    for (const auto& statement : *member) {
        const std::string key = text(statement, "key"), signature = text(statement, "signature");
        if (key.size() != 64 || signature.empty())
            throw crypto::SignatureError("a key statement needs a \"key\" and a \"signature\"");
        try {
            chain.push_back({crypto::public_key(key), base64::decode(signature)});
        } catch (const base64::Base64Error&) {
            throw crypto::SignatureError("a key statement's signature is not base64");
        }
    }
    return chain;
}

std::vector<std::string> key_path(const Json& envelope, std::string_view trusted) {
    const std::vector<KeyLink> chain = key_chain(envelope);
    // A trusted key named in the chain vouches for what follows it only: the
    // links before it were checked when it was accepted.
    auto start = std::find_if(chain.rbegin(), chain.rend(),
                              [&](const KeyLink& link) { return link.key == trusted; });
    std::vector<std::string> path{std::string(trusted)};
    // base() points just past the link found, or at the chain's start when none was. With links B,
    // C, D: trusting C checks only D, trusting D checks nothing, and trusting A checks all three,
    // B's signature against A.
    for (auto link = start.base(); link != chain.end(); ++link) {
        // verify throws on a bad signature, so a key joins the path, and vouches for the next one,
        // only after its own link has passed.
        crypto::verify(path.back(), key_statement(path.back(), link->key), link->signature);
        path.push_back(link->key);
    }
    return path;
}

std::string signer(const Json& envelope, std::string_view trusted) {
    return key_path(envelope, trusted).back();
}

Json verified(const Json& envelope, std::string_view public_key) {
    std::string payload = base64::decode(envelope.at("payload").get_ref<const std::string&>());
    std::string signature = base64::decode(envelope.at("signature").get_ref<const std::string&>());
    // The signature covers the decoded payload's exact bytes, so it is checked before they are
    // parsed; the hexadecimal key is made raw here, as signer expects.
    crypto::verify(signer(envelope, crypto::public_key(public_key)), payload, signature);

    Json body = json::parse(payload);
    if (text(body, "format") != FORMAT || !serial_valid(body) ||
        !valid_version(text(body, "version")) || !valid_archive(text(body, "archive")) ||
        !bounded(body, "bytes", 1) || !lower_hex_digest(text(body, "sha256")))
        throw UpdateError(INVALID_HEAD);

    // A body that is not an object has already failed the format test above, so find works on an
    // object here.
    auto list = body.find("files");
    if (list == body.end() || !list->is_array() || list->empty() || list->size() > MAX_FILES)
        throw UpdateError(INVALID_LIST);

    std::set<std::string> keys;
    for (const auto& entry : *list) {
        if (!entry.is_object()) throw UpdateError(INVALID_FILE);
        auto path = entry.find("path");
        // Called for its checks only. A missing path is passed as null, which relative refuses, so
        // path can be dereferenced as a string below.
        relative(path == entry.end() ? Json() : *path);
        std::string key = unicode::file_key(path->get_ref<const std::string&>());
        if (keys.contains(key) || !lower_hex_digest(text(entry, "sha256")) ||
            !entry.contains("bytes") || !bounded(entry, "bytes", 0))
            throw UpdateError(INVALID_FILE);
        keys.insert(std::move(key));
    }
    // Looked up by the same key as the duplicates, so both tests agree on which paths are the same
    // file.
    if (!keys.contains(unicode::file_key(CLIENT))) throw UpdateError(NO_CLIENT);
    return body;
}

std::int64_t serial(const Json& body) {
    return body.at("serial").get<std::int64_t>();
}

std::string version(const Json& body) {
    return body.at("version").get<std::string>();
}

std::vector<ReleaseFile> files(const Json& body) {
    const Json& list = body.at("files");
    std::vector<ReleaseFile> out;
    out.reserve(list.size());
    // For a body that verified has accepted: size_of is dereferenced unchecked, and at() throws on
    // a missing member.
    for (const auto& entry : list)
        out.push_back({entry.at("path").get<std::string>(), entry.at("sha256").get<std::string>(),
                       *size_of(entry.at("bytes"))});
    return out;
}

std::string named(const Release& release) {
    return "serial " + std::to_string(release.serial()) + ", version " + release.version();
}

std::int64_t Release::serial() const {
    // The qualification is needed: inside the member, plain serial would find the member itself,
    // not the free function.
    return ostrelin::serial(body);
}
std::string Release::version() const {
    return ostrelin::version(body);
}
std::vector<ReleaseFile> Release::files() const {
    return ostrelin::files(body);
}

} // namespace ostrelin
