// The parts of the assembly that need no template: reading installed files
// fully, the checks before a file goes to its place, and whole-file copies.

#include "updater/pieces/assembly.hpp"

#include "updater/installed.hpp"

namespace ostrelin::pieces {

std::size_t read_fully(platform::File& in, unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = in.read(buffer + got, size - got);
        if (n == 0) break;
        got += n;
    }
    return got;
}

bool admissible(const fs::path& target, const fs::path& resolved) {
    const fs::path parent = target.parent_path();
    platform::create_folders(parent);
    return !platform::link(target) && contains(resolved, platform::real(parent) / target.filename());
}

// A file that installed files hold whole, going where no file is yet: it is
// copied straight into place, on a thread of its own, while the rest is
// assembled and fetched. It counts once its size and digest are the listed
// ones; until then it is one more file of the new folder that is not intact.
void copy_whole(const Job& job, const std::vector<Source>& sources, const ReleaseFile& file,
                const fs::path& resolved, unsigned char* buffer, std::atomic<std::uint64_t>& copied,
                const std::atomic<bool>& stopping) {
    if (!admissible(job.target, resolved)) throw UpdateError(messages::MEMBER_REFUSED);
    crypto::Sha256 digest;
    std::uint64_t written = 0;
    {
        platform::File out(job.target, platform::File::Mode::truncate);
        std::optional<platform::File> reading;
        std::size_t open = static_cast<std::size_t>(-1);
        for (const Placed& step : job.steps) {
            if (stopping) throw Unusable("stopped");
            if (step.local->source != open) {
                reading.reset();
                reading.emplace(sources[step.local->source].path, platform::File::Mode::read);
                open = step.local->source;
            }
            reading->seek(step.local->at);
            const auto size = static_cast<std::size_t>(step.piece->size);
            if (read_fully(*reading, buffer, size) != size)
                throw Unusable("an installed file changed while its pieces were copied");
            digest.update(buffer, size);
            out.write(buffer, size);
            written += size;
            copied += size;
        }
        out.close();
    }
    if (written != file.bytes || digest.hex() != file.sha256) {
        platform::remove(job.target);
        throw Unusable("an assembled file does not match its listed digest: " + file.path);
    }
}

} // namespace ostrelin::pieces
