#pragma once
// Reading ZIP archives with libzip: the member list in archive order and a
// streamed, size- and CRC-checked read of one member's data.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelin::zip {

// A damaged or unreadable archive, or a member that cannot be read; carries
// libzip's text.
struct ZipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The block size in which members are streamed.
inline constexpr std::size_t BLOCK = 1'048'576;

// General-purpose flag bits.
inline constexpr std::uint16_t ENCRYPTED = 0x0001;
inline constexpr std::uint16_t UTF8 = 0x0800;

// Compression methods that read.
inline constexpr std::uint16_t STORE = 0;
inline constexpr std::uint16_t DEFLATE = 8;
inline constexpr std::uint16_t BZIP2 = 12;

struct Member {
    // Decoded name (see name below).
    std::string name;
    // Uncompressed size as the central directory records it.
    std::uint64_t size = 0;
    // External attributes; archivers on Unix keep the file mode in the upper 16 bits.
    std::uint32_t attributes = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;

    // True when the upper 16 bits of the attributes, as a Unix mode, have the
    // file type of a symbolic link.
    bool symlink() const;
};

// Decodes a member's raw name bytes: UTF-8 when the name carries the UTF-8
// flag (invalid UTF-8 is a damaged archive), code page 437 otherwise; cut at
// the first NUL; every backslash read as "/".
std::string name(std::string_view raw, bool utf8);

// Streams one member's decompressed data. Delivers exactly the recorded size:
// a member that yields more fails as soon as the excess appears, one that
// yields less fails at its end, and the CRC-32 is checked when the end is read.
// Must not outlive the Archive it came from.
class Stream {
  public:
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads up to size bytes (size > 0); returns 0 only at the end, once all
    // recorded bytes have arrived and the CRC-32 matched.
    std::size_t read(void* data, std::size_t size);

  private:
    friend class Archive;
    struct State;
    explicit Stream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// An archive open for reading, closed by its destructor.
class Archive {
  public:
    explicit Archive(const std::filesystem::path& path);
    ~Archive();
    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // The members in the order of the central directory.
    const std::vector<Member>& members() const { return members_; }

    // Opens the member at index for reading. Fails for an encrypted member and
    // for a compression method other than stored, Deflate and bzip2.
    Stream open(std::size_t index) const;

    // The path it was opened from.
    const std::filesystem::path& path() const { return path_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::vector<Member> members_;
    std::filesystem::path path_;
};

// Calls work(index, reader, block) once for every member of archive, on up to
// threads threads, each reading through an archive handle
// of its own (archive serves the caller's thread) into a block of BLOCK bytes
// of its own. The outcome is the one that a pass in archive order gives: the
// error of the first member that fails is thrown, and no member after it is
// started once it is known.
void each(const Archive& archive, std::size_t threads,
          const std::function<void(std::size_t, const Archive&, char*)>& work);

} // namespace ostrelin::zip
