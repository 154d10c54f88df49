/*
 * Makes zip archives in two ways. ZipBuilder hands members to libzip, which reads their bytes only
 * when close writes the archive, so contents and source files must last until then. write_raw_zip
 * lays out every record itself from RawMember values, which stored and deflated fill with matching
 * figures and a test can alter before writing. Deflater wraps zlib for deflate and deflate_zeros.
 */
#include "support/zips.hpp"

#include "platform/utf8.hpp"

#include <zip.h>
#include <zlib.h>

#include <deque>
#include <limits>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrelin::test {

namespace {

zip_int32_t libzip_method(Method method) {
    switch (method) {
    case Method::store:
        return ZIP_CM_STORE;
    case Method::deflate:
        return ZIP_CM_DEFLATE;
    case Method::bzip2:
        return ZIP_CM_BZIP2;
    }
    throw std::invalid_argument("unknown method");
}

// Little-endian fields appended to an archive being laid out.
class Bytes {
  public:
    Bytes& u16(std::uint64_t value) { return put(value, 2); }
    Bytes& u32(std::uint64_t value) { return put(value, 4); }
    Bytes& u64(std::uint64_t value) { return put(value, 8); }
    Bytes& raw(std::string_view bytes) {
        text.append(bytes);
        return *this;
    }
    std::string text;

  private:
    // Appends the lowest byte first and drops what width cannot hold: u32(0x04034b50) gives 50 4b
    // 03 04, and u16(0x12345) gives 45 23.
    Bytes& put(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            text.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
        return *this;
    }
};

constexpr std::uint32_t SATURATED = 0xFFFFFFFF;
constexpr std::uint16_t DOS_DATE = 0x0021; // 1980-01-01

// With zip64 the field is all ones, which sends a reader to the Zip64 records for the real value.
// Without it the value must fit in 32 bits, since the cast drops the rest.
std::uint32_t narrow(std::uint64_t value, bool zip64) {
    return zip64 ? SATURATED : static_cast<std::uint32_t>(value);
}

class Deflater {
  public:
    Deflater() {
        // Negative window bits ask zlib for a raw stream without its own header and checksum, the
        // form a zip member holds.
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            throw std::runtime_error("deflateInit2 failed");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void feed(std::string_view input, bool last) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        char block[65536];
        int status;
        // A full block may mean that more output is waiting, so the loop goes on until one is left
        // partly empty and, for the last input, until zlib reports the end of the stream.
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(block);
            stream_.avail_out = sizeof block;
            status = ::deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            output.append(block, sizeof block - stream_.avail_out);
        } while (stream_.avail_out == 0 || (last && status != Z_STREAM_END));
    }
    std::string output;

  private:
    z_stream stream_{};
};

} // namespace

struct ZipBuilder::State {
    zip_t* archive = nullptr;
    // libzip's sources point into these strings. A deque leaves its elements in place as it grows,
    // while a vector would move them and leave earlier pointers dangling.
    std::deque<std::string> contents; // kept until libzip has written them
};

ZipBuilder::ZipBuilder(const fs::path& archive) : state_(std::make_unique<State>()) {
    int error = 0;
    state_->archive = zip_open(platform::utf8(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!state_->archive) {
        // A failed zip_open leaves no archive to ask for its error, so the code is turned into
        // text here. That text belongs to detail and is copied before zip_error_fini.
        zip_error_t detail;
        zip_error_init_with_code(&detail, error);
        std::string message = archive.string() + ": " + zip_error_strerror(&detail);
        zip_error_fini(&detail);
        throw std::runtime_error(message);
    }
}

ZipBuilder::~ZipBuilder() {
    if (state_->archive) zip_discard(state_->archive);
}

// A negative index from a failed add also ends at the throw, so add and add_file need no throw of
// their own for it. The mode goes into the upper 16 bits of the attributes: 0100755 becomes
// 0x81ED0000.
void ZipBuilder::configure(std::int64_t index, const MemberOptions& options) {
    zip_t* archive = state_->archive;
    const auto at = static_cast<zip_uint64_t>(index);
    bool ok =
        index >= 0 && zip_set_file_compression(archive, at, libzip_method(options.method), 0) == 0;
    if (ok && options.mode)
        ok = zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                              unix_mode(*options.mode)) == 0;
    if (ok && options.mtime) ok = zip_file_set_mtime(archive, at, *options.mtime, 0) == 0;
    if (!ok) throw std::runtime_error(zip_strerror(archive));
}

ZipBuilder& ZipBuilder::add(const std::string& name, std::string content, MemberOptions options) {
    const std::string& kept = state_->contents.emplace_back(std::move(content));
    zip_source_t* source = zip_source_buffer(state_->archive, kept.data(), kept.size(), 0);
    if (!source) throw std::runtime_error(zip_strerror(state_->archive));
    const zip_int64_t index = zip_file_add(state_->archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // libzip owns the source once zip_file_add succeeds. After a failure, such as a name already
    // in the archive, it is still the caller's to free.
    if (index < 0) zip_source_free(source);
    configure(index, options);
    return *this;
}

ZipBuilder& ZipBuilder::add_file(const std::string& name, const fs::path& source_path,
                                 MemberOptions options) {
    zip_source_t* source = zip_source_file(state_->archive, platform::utf8(source_path).c_str(), 0, 0);
    if (!source) throw std::runtime_error(zip_strerror(state_->archive));
    const zip_int64_t index = zip_file_add(state_->archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(source);
    configure(index, options);
    return *this;
}

ZipBuilder& ZipBuilder::directory(const std::string& name) {
    if (zip_dir_add(state_->archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
        throw std::runtime_error(zip_strerror(state_->archive));
    return *this;
}

void ZipBuilder::close() {
    // A failed zip_close leaves the handle open for the destructor to discard. A successful one
    // has freed it, so it is cleared to keep the destructor from touching it again.
    if (zip_close(state_->archive) != 0) throw std::runtime_error(zip_strerror(state_->archive));
    state_->archive = nullptr;
    state_->contents.clear();
}

void write_zip(const fs::path& archive, const Tree& tree, Method method) {
    ZipBuilder builder(archive);
    for (const auto& [name, content] : tree)
        builder.add(name, content, {.method = method});
    builder.close();
}

std::uint32_t crc32(std::string_view bytes) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        // zlib takes the length as a uInt, so longer input goes in parts: 5 GiB is one part of
        // 4294967295 bytes and one of 1073741825.
        const auto part = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(part));
        bytes.remove_prefix(part);
    }
    return static_cast<std::uint32_t>(crc);
}

std::string deflate(std::string_view content) {
    Deflater deflater;
    deflater.feed(content, true);
    return std::move(deflater.output);
}

std::string deflate_zeros(std::uint64_t count) {
    Deflater deflater;
    const std::string zeros(1 << 20, '\0');
    // Runs at least once, so that a count of 0 still finishes a valid empty stream. A count of 2.5
    // MiB is fed as 1 MiB, 1 MiB and 512 KiB, the third with last set.
    do {
        const auto part = std::min<std::uint64_t>(count, zeros.size());
        count -= part;
        deflater.feed(std::string_view(zeros).substr(0, part), count == 0);
    } while (count > 0);
    return std::move(deflater.output);
}

RawMember stored(std::string name, std::string_view content) {
    return RawMember{.name = std::move(name),
                     .data = std::string(content),
                     .method = 0,
                     .crc = crc32(content),
                     .size = content.size()};
}

RawMember deflated(std::string name, std::string_view content) {
    return RawMember{.name = std::move(name),
                     .data = deflate(content),
                     .method = 8,
                     .crc = crc32(content),
                     .size = content.size()};
}

// Compressed sizes, name lengths, counts and offsets are worked out here; the other member fields
// are copied unchecked. Without zip64, one member named "a" with 5 data bytes puts the central
// directory at 30 + 1 + 5 = 36 and makes it 46 + 1 = 47 bytes long.
void write_raw_zip(const fs::path& archive, const std::vector<RawMember>& members, bool zip64) {
    const std::uint16_t needed = zip64 ? 45 : 20;
    Bytes out;
    std::vector<std::uint64_t> offsets;
    for (const RawMember& member : members) {
        offsets.push_back(out.text.size());
        Bytes extra;
        // The Zip64 field lists the plain size before the compressed one, the reverse of the
        // header. Its length is 16 here and 24 in the central directory, which adds the offset.
        if (zip64) extra.u16(0x0001).u16(16).u64(member.size).u64(member.data.size());
        out.u32(0x04034b50).u16(needed).u16(member.flags).u16(member.method).u16(0).u16(DOS_DATE);
        out.u32(member.crc).u32(narrow(member.data.size(), zip64)).u32(narrow(member.size, zip64));
        out.u16(member.name.size()).u16(extra.text.size()).raw(member.name).raw(extra.text);
        out.raw(member.data);
    }
    const std::uint64_t directory = out.text.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const RawMember& member = members[i];
        Bytes extra;
        if (zip64)
            extra.u16(0x0001).u16(24).u64(member.size).u64(member.data.size()).u64(offsets[i]);
        // The 3 in the high byte names Unix as the host system, so that readers take the upper
        // half of the attributes as a mode.
        out.u32(0x02014b50).u16(3 << 8 | needed).u16(needed).u16(member.flags).u16(member.method);
        out.u16(0).u16(DOS_DATE).u32(member.crc);
        out.u32(narrow(member.data.size(), zip64)).u32(narrow(member.size, zip64));
        out.u16(member.name.size()).u16(extra.text.size()).u16(0).u16(0).u16(0);
        out.u32(member.attributes).u32(narrow(offsets[i], zip64));
        out.raw(member.name).raw(extra.text);
    }
    const std::uint64_t length = out.text.size() - directory;
    if (zip64) {
        const std::uint64_t end64 = out.text.size();
        // The 44 counts the bytes of this record after its signature and length field: 2 + 2 + 4 +
        // 4 and four numbers of 8.
        out.u32(0x06064b50).u64(44).u16(3 << 8 | needed).u16(needed).u32(0).u32(0);
        out.u64(members.size()).u64(members.size()).u64(length).u64(directory);
        out.u32(0x07064b50).u32(0).u64(end64).u32(1);
        out.u32(0x06054b50).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF).u32(SATURATED).u32(SATURATED);
    } else {
        out.u32(0x06054b50).u16(0).u16(0).u16(members.size()).u16(members.size());
        out.u32(length).u32(directory);
    }
    out.u16(0);
    write_file(archive, out.text);
}

} // namespace ostrelin::test
