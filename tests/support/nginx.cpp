/*
 * Fills in an nginx configuration, launches nginx with it and polls the port until a connection
 * succeeds. Construction makes up to five attempts through start(), and each attempt picks a port,
 * rewrites nginx.conf and makes a new process in the same work folder. A start that returns false
 * is tried again, while one that throws ends construction. The ends of the logs go into the text
 * of the exception, because the folder belongs to the object and goes with it.
 */
#include "support/nginx.hpp"

#include "support/socket.hpp"
#include "support/system.hpp"

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelin::test {
namespace {

using Clock = std::chrono::steady_clock;

// Foreground, one process, everything it writes kept in its own folder.
constexpr std::string_view TEMPLATE = R"(daemon off;
master_process off;
worker_processes 1;
pid "@WORK@/nginx.pid";
lock_file "@WORK@/nginx.lock";
error_log "@WORK@/error.log" warn;
events { worker_connections 256; }
http {
  access_log "@WORK@/access.log";
  log_format connections '$connection $request_uri';
  access_log "@WORK@/connections.log" connections;
  client_body_temp_path "@WORK@/client_body";
  proxy_temp_path "@WORK@/proxy";
  fastcgi_temp_path "@WORK@/fastcgi";
  uwsgi_temp_path "@WORK@/uwsgi";
  scgi_temp_path "@WORK@/scgi";
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:@PORT@ ssl http2;
    ssl_certificate "@CERT@";
    ssl_certificate_key "@KEY@";
    root "@ROOT@";
@EXTRA@
  }
}
)";

std::string configuration(const fs::path& work, const fs::path& root, int port,
                          const Certificates& certificates, const std::string& directives) {
    std::string text(TEMPLATE);
    // The search resumes behind the inserted value, so a value that contains its own marker is not
    // expanded again and cannot make the loop endless.
    auto fill = [&](std::string_view name, const std::string& value) {
        for (auto at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    };
    fill("@WORK@", host_path(work));
    fill("@ROOT@", host_path(root));
    fill("@PORT@", std::to_string(port));
    fill("@CERT@", host_path(certificates.certificate));
    fill("@KEY@", host_path(certificates.key));
    // Filled in last, so a marker such as "@ROOT@" inside the caller's directives stays as
    // written.
    fill("@EXTRA@", directives);
    return text;
}

// nginx is a program of the host, also when the tests run under Wine.
std::string program() {
    // Existence is checked through host_file(), but the plain host path is returned, since the
    // host is where it will run.
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
        if (fs::exists(host_file(candidate))) return candidate;
    return "nginx";
}

// Gives at most the last 2000 bytes. An exception while reading yields an empty text, so a log
// that was never written does not replace the error being reported.
std::string tail(const fs::path& path) {
    try {
        std::string text = read_file(path);
        return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

Nginx::Nginx(const fs::path& root) : Nginx(root, certificates()) {}

Nginx::Nginx(const fs::path& root, const Certificates& certificates) {
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(fs::absolute(root), certificates, "")) return;
    throw std::runtime_error("nginx did not start: " + tail(work_ / "error.log") +
                             tail(work_ / "output.log"));
}

Nginx::Nginx(const fs::path& root, const std::string& directives) {
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(fs::absolute(root), certificates(), directives)) return;
    throw std::runtime_error("nginx did not start: " + tail(work_ / "error.log") +
                             tail(work_ / "output.log"));
}

Nginx::~Nginx() {
    stop();
}

std::string Nginx::base() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

// True once the port accepts, false when the process ended first; throws when neither happens
// within 15 seconds.
bool Nginx::start(const fs::path& root, const Certificates& certificates,
                  const std::string& directives) {
    // nginx binds the port itself, so a start that loses the race is retried with another.
    port_ = net::free_port();
    const fs::path conf = work_ / "nginx.conf";
    write_file(conf, configuration(work_.path(), root, port_, certificates, directives));

    process_ = std::make_unique<HostProcess>(
        std::vector<std::string>{program(), "-p", host_path(work_.path()) + "/", "-c",
                                 host_path(conf), "-e", host_path(work_ / "error.log")},
        work_ / "output.log", work_.path());

    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
        // Asked before the port is tried: if another program took the port, a connection would
        // succeed there although this nginx is gone.
        if (process_->ended()) {
            process_.reset(); // ended at once: most likely the port was taken meanwhile
            return false;
        }
        if (net::accepting(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("nginx did not accept connections: " + tail(work_ / "error.log"));
}

void Nginx::stop() {
    process_.reset();
}

// Gives -1 while there is no process.
int Nginx::pid() const {
    return process_ ? process_->pid() : -1;
}

} // namespace ostrelin::test
