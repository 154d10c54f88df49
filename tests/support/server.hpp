#pragma once
// A fault-injecting HTTPS (or plain HTTP) server on 127.0.0.1 for tests. It answers each path
// the way the test says (a correct file with ranges, or any of the faults a
// download must survive), records every request it reads, and stops by itself
// when destroyed. Every answer closes its connection.
//
// It is written on OpenSSL and sockets directly rather than on an HTTP server
// library: the faults it exists for (a 200 or a wrong "Content-Range" to a
// ranged request, a lying "Content-Length", a cut TLS stream, a reset, a stall)
// are what such libraries take care never to produce.

#include "support/tls.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelin::test {

// One request as the server read it.
struct Received {
    std::string method;
    std::string target; // as on the request line, e.g. "/a.zip"
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of the named header (without regard to case), without
    // surrounding blanks; none when it is missing.
    std::optional<std::string> header(std::string_view name) const;
};

// How the answer's body ends once the bytes to send have gone out.
enum class Ending {
    close, // TLS closing alert, then the connection closes
    cut,   // the connection closes without the TLS closing alert
    reset, // the connection is reset (TCP RST)
    stall, // nothing more is sent until the client gives up
};

// Whether the server speaks TLS.
enum class Scheme { https, http };

// How the server answers one path.
struct Answer {
    std::string content{}; // the file served

    // The status sent; 0 means 200, or 206 to a request with "Range: bytes=N-"
    // when ranges is true.
    int status = 0;
    // Whether "Range: bytes=N-" and "bytes=N-M" are honoured (206 with those
    // bytes of the file); when false the whole file comes with 200.
    bool ranges = true;
    // Sent in place of the correct "Content-Range"; an empty text sends none.
    std::optional<std::string> content_range{};
    // Sent in place of the true "Content-Length".
    std::optional<std::uint64_t> content_length{};
    // No "Content-Length" at all: the body ends where the connection ends.
    bool unannounced = false;
    // How many bytes of the body go out before the ending (all when none).
    std::optional<std::size_t> sent{};
    // With an interval, the bytes after the first sent ones (all when sent is
    // none) go out one at a time, one per interval, before the ending.
    std::optional<std::chrono::milliseconds> trickle{};
    Ending ending = Ending::close;
    // Nothing at all is answered: the server waits for the client to give up.
    bool silent = false;
    // Extra header lines, e.g. {"Location", "/b"}.
    std::vector<std::pair<std::string, std::string>> headers{};
    // The connection closes without any answer.
    bool unanswered = false;
    // Ranged requests to this path, counted from 0 in order of arrival, that
    // get fault instead (its content aside: the path's own is served).
    struct Fault;
    std::shared_ptr<const Fault> fault{};
};

struct Answer::Fault {
    std::size_t first = 0;
    std::size_t count = 1; // SIZE_MAX: every ranged request from first on
    Answer answer{};
};

class Server {
  public:
    // Listens on a free port of 127.0.0.1 with the process's test certificate
    // (or the one given) and serves on its own threads.
    Server();
    explicit Server(const Certificates& certificates);
    // With Scheme::http, plain HTTP.
    explicit Server(Scheme scheme);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    // "https://127.0.0.1:PORT/" ("http://..." for a plain server)
    std::string base() const;
    // base() followed by path without its leading "/".
    std::string url(std::string_view path) const;

    // Answers requests for path (e.g. "/a.zip"); unknown paths get 404.
    void serve(const std::string& path, Answer answer);
    // Answers path with a redirect to location (a path on this server or a URL).
    void redirect(const std::string& path, const std::string& location, int status = 302);

    // The requests read so far, in order of arrival.
    std::vector<Received> requests() const;
    std::size_t count() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace ostrelin::test
