#pragma once
// A real nginx serving a folder over HTTPS on 127.0.0.1, for tests and
// benchmarks: started in the foreground with its own prefix, configuration and
// logs in a temporary folder, and stopped when destroyed. It is a program of
// the Linux host, started by Wine for the tests that run under it.

#include "support/fixtures.hpp"
#include "support/system.hpp"
#include "support/tls.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace ostrelin::test {

class Nginx {
  public:
    // Serves the files below root (with byte ranges) on a free port, using the
    // process's test certificate unless another is given. Returns once nginx
    // accepts connections; throws when it cannot be started.
    explicit Nginx(const std::filesystem::path& root);
    Nginx(const std::filesystem::path& root, const Certificates& certificates);
    // With more directives inside its server block (a throttled location, say).
    Nginx(const std::filesystem::path& root, const std::string& directives);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return port_; }
    // Its process id on the host.
    int pid() const;
    // "https://127.0.0.1:PORT/"
    std::string base() const;
    // The folder holding nginx's configuration and logs (error.log, access.log,
    // and connections.log: each request's connection number and URI).
    const std::filesystem::path& folder() const { return work_.path(); }

  private:
    bool start(const std::filesystem::path& root, const Certificates& certificates,
               const std::string& directives);
    void stop();

    TempDir work_;
    int port_ = 0;
    std::unique_ptr<HostProcess> process_;
};

} // namespace ostrelin::test
