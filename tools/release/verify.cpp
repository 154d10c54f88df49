#include "release/verify.hpp"

#include "updater/messages.hpp"
#include "updater/updater.hpp"

#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ostrelin::publish {

namespace {

// A fresh folder under the system's temporary directory, removed with its content.
class Scratch {
  public:
    Scratch() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / ("ostrelin-verify-" + std::to_string(random()));
            if (fs::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

} // namespace

void verify_archive(const fs::path& archive, const Json& body) {
    // The message a player's download gives for a wrong size or digest.
    if (fs::file_size(archive) != body.at("bytes").get<std::uint64_t>() ||
        sha(archive) != body.at("sha256").get<std::string>())
        throw UpdateError(messages::INCOMPLETE);
    Scratch scratch;
    // The key is not used by extraction; the body is already verified.
    Updater updater(scratch.path() / "data", "");
    updater.extract(archive, body);
}

std::string summary(const Json& body) {
    return "ok: serial " + std::to_string(serial(body)) + ", version " + version(body) + ", " +
           std::to_string(files(body).size()) + " files, " +
           std::to_string(body.at("bytes").get<std::uint64_t>()) + " bytes";
}

} // namespace ostrelin::publish
