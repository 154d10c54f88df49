#include "release/archive.hpp"

#include "platform/files.hpp"
#include "support/crypto.hpp"

#include <zip.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace ostrelin::publish {

namespace {

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// One member's reading side, called back by libzip while it writes the archive.
// Exceptions must not cross libzip's C frames: they are kept and rethrown
// once zip_close has returned.
struct Reader {
    const Member* member = nullptr;
    std::time_t mtime = 0;
    std::optional<platform::File> file;
    std::unique_ptr<crypto::Sha256> digest;
    Content content;
    std::uint64_t read = 0;
    zip_error_t error{};
    std::exception_ptr failure;

    // Shared by all readers: progress over the whole archive.
    std::uint64_t* files_done = nullptr;
    std::uint64_t* bytes_done = nullptr;
    const WriteProgress* progress = nullptr;

    zip_int64_t fail(std::exception_ptr cause) {
        failure = cause;
        file.reset();
        zip_error_set(&error, ZIP_ER_READ, 0);
        return -1;
    }

    zip_int64_t call(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            file.emplace(member->source, platform::File::Mode::read);
            digest = std::make_unique<crypto::Sha256>();
            read = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            std::size_t got = file->read(data, static_cast<std::size_t>(length));
            if (got == 0) {
                if (read != member->bytes)
                    throw std::runtime_error(member->source.string() +
                                             " changed size while it was being packed");
                content = {digest->hex(), read};
                ++*files_done;
                if (*progress) (*progress)(*files_done, *bytes_done);
                return 0;
            }
            read += got;
            *bytes_done += got;
            if (read > member->bytes)
                throw std::runtime_error(member->source.string() +
                                         " changed size while it was being packed");
            digest->update(data, got);
            if (*progress) (*progress)(*files_done, *bytes_done);
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            if (file) file->close();
            file.reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
            if (!stat) return -1;
            zip_stat_init(stat);
            stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            stat->size = member->bytes;
            stat->mtime = mtime;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        auto* reader = static_cast<Reader*>(self);
        try {
            return reader->call(data, length, command);
        } catch (...) {
            return reader->fail(std::current_exception());
        }
    }
};

std::time_t modified(const fs::path& path) {
    auto time = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
}

// libzip takes file names in UTF-8 on every system.
std::string utf8(const fs::path& path) {
    std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

[[noreturn]] void zip_failure(const std::string& what, zip_error_t* error) {
    throw ZipWriteError(what + ": " + zip_error_strerror(error));
}

} // namespace

std::vector<Content> write_zip(const fs::path& path, const std::vector<Member>& members,
                               const WriteProgress& progress) {
    // The readers outlive the archive: discarding it calls them back.
    std::uint64_t files_done = 0, bytes_done = 0;
    std::vector<Reader> readers(members.size());
    struct Finish {
        std::vector<Reader>& readers;
        ~Finish() {
            for (auto& reader : readers)
                zip_error_fini(&reader.error);
        }
    } finish{readers};
    for (auto& reader : readers)
        zip_error_init(&reader.error);

    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(
        zip_open(utf8(path).c_str(), ZIP_CREATE | ZIP_EXCL, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipWriteError("cannot create " + path.string() + ": " + text);
    }

    for (std::size_t i = 0; i < members.size(); ++i) {
        Reader& reader = readers[i];
        reader.member = &members[i];
        reader.mtime = modified(members[i].source);
        reader.files_done = &files_done;
        reader.bytes_done = &bytes_done;
        reader.progress = &progress;

        zip_source_t* source = zip_source_function(archive.get(), &Reader::callback, &reader);
        if (!source) zip_failure("cannot add " + members[i].name, zip_get_error(archive.get()));
        // Names are UTF-8; libzip sets the UTF-8 flag only for names beyond ASCII.
        zip_int64_t index =
            zip_file_add(archive.get(), members[i].name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            zip_failure("cannot add " + members[i].name, zip_get_error(archive.get()));
        }
        // Level 6, zlib's usual balance; libzip would otherwise take 9, much slower
        // for little gain.
        if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                     ZIP_CM_DEFLATE, 6) != 0)
            zip_failure("cannot compress " + members[i].name, zip_get_error(archive.get()));
    }

    if (zip_close(archive.get()) != 0) {
        for (auto& reader : readers)
            if (reader.failure) std::rethrow_exception(reader.failure);
        zip_failure("cannot write " + path.string(), zip_get_error(archive.get()));
    }
    archive.release(); // zip_close freed it

    std::vector<Content> contents;
    contents.reserve(readers.size());
    for (auto& reader : readers)
        contents.push_back(reader.content);
    return contents;
}

} // namespace ostrelin::publish
