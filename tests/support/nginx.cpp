#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace ostrelin::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A port that was free a moment ago; nginx binds it itself, so a start that
// loses the race is retried with another.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepting(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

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
    listen 127.0.0.1:@PORT@ ssl;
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
    auto fill = [&](std::string_view name, const std::string& value) {
        for (auto at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    };
    fill("@WORK@", work.string());
    fill("@ROOT@", root.string());
    fill("@PORT@", std::to_string(port));
    fill("@CERT@", certificates.certificate.string());
    fill("@KEY@", certificates.key.string());
    fill("@EXTRA@", directives);
    return text;
}

std::string program() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
        if (fs::exists(candidate)) return candidate;
    return "nginx";
}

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

bool Nginx::start(const fs::path& root, const Certificates& certificates,
                  const std::string& directives) {
    port_ = free_port();
    const fs::path conf = work_ / "nginx.conf";
    write_file(conf, configuration(work_.path(), root, port_, certificates, directives));

    const std::string exe = program();
    const std::string prefix = work_.path().string() + "/";
    const std::string errors = (work_ / "error.log").string();
    const std::string output = (work_ / "output.log").string();
    std::vector<std::string> args = {exe, "-p", prefix, "-c", conf.string(), "-e", errors};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start nginx");
    pid_ = pid;

    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1; // ended at once: most likely the port was taken meanwhile
            return false;
        }
        if (accepting(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("nginx did not accept connections: " + tail(work_ / "error.log"));
}

void Nginx::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

} // namespace ostrelin::test
