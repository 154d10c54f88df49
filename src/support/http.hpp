#pragma once
// HTTPS GET over libcurl: request headers, the final response's status and
// headers, and the body streamed to a callback.
//
// Every request:
// - verifies the server's certificate against the system's store, with the
//   files that SSL_CERT_FILE and SSL_CERT_DIR name added to it;
// - speaks only http and https, for the first request and for every redirect,
//   so that no URL can make it read a local file or use another protocol; a
//   request that starts on https is never redirected to http;
// - follows 301, 302, 303, 307 and 308 up to 10 times, sending the same
//   headers ("Range" included) with each redirected request;
// - sends "Accept-Encoding: identity", so the body is the resource's own bytes;
// - honours the standard proxy variables (https_proxy, no_proxy, ...);
// - fails when connecting takes longer than the time-out, and when nothing at
//   all arrives for the time-out while waiting for the answer or its body;
//   fails as well past the request's deadline, or below its speed floor, when
//   it has them (a server that sends a byte now and then resets no bound);
// - fails as HttpError when the final status is outside 200 to 299, before
//   the caller sees a byte of that answer's body;
// - fails as HttpError when the transport reports the body as cut (the
//   connection closed before the announced length, TLS ended without its
//   closing alert, a reset): only a body that ends cleanly returns normally.
//
// Errors thrown by the callbacks end the transfer and pass through unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelin::http {

// A failed transfer, with libcurl's text; status is the final HTTP status when
// one was received (0 otherwise).
class HttpError : public std::runtime_error {
  public:
    HttpError(const std::string& message, long status = 0)
        : std::runtime_error(message), status_(status) {}
    long status() const { return status_; }

  private:
    long status_;
};

// Header fields in the order received (or to send), names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// What one answer's transfer showed of the link, once its body has ended:
// the wait from the request sent to the first byte of the answer (about one
// round trip), the time its body took, its bytes, and whether its connection
// carries several requests at once (HTTP/2).
struct Timing {
    std::chrono::microseconds first_byte{0};
    std::chrono::microseconds body{0};
    std::uint64_t bytes = 0;
    bool multiplexed = false;
};

struct Response {
    long status = 0;
    Headers headers{};
    Timing timing{};

    // The first field with this name (compared without regard to case), its
    // value without leading blanks and tabs; none when there is no such field.
    std::optional<std::string> header(std::string_view name) const;
};

// A lowest transfer speed: fewer than bytes a second, on average over the
// period, fails the transfer.
struct Floor {
    long bytes = 0;
    std::chrono::seconds period{0};
};

struct Request {
    std::string url{};
    Headers headers{};
    // Connect time-out, and longest wait for the next byte of the answer.
    std::chrono::milliseconds timeout{45'000};
    // Longest time for the whole transfer, redirects included.
    std::optional<std::chrono::milliseconds> deadline{};
    std::optional<Floor> floor{};
};

// Called once with the final (2xx) response, before any of its body.
using ResponseFn = std::function<void(const Response& response)>;
// Called with each piece of the body as it arrives; returning false stops the
// transfer early, which is not an error.
using BodyFn = std::function<bool(std::string_view piece)>;

// Performs one GET; returns the final response once its body has ended (or
// been stopped by on_body).
Response get(const Request& request, const ResponseFn& on_response, const BodyFn& on_body);

// GET that returns the body's first limit bytes (the whole body when it is
// shorter) and leaves the rest unread.
std::string fetch(const Request& request, std::size_t limit);

// One of several requests made at once, and how many bytes its answer should
// bring: what is held for it while earlier answers are still coming.
struct Part {
    Request request{};
    std::uint64_t bytes = 0;
};
using PartResponseFn = std::function<void(std::size_t part, const Response& response)>;
using PartBodyFn = std::function<bool(std::size_t part, std::string_view piece)>;

// How many requests run at once: streams of one HTTP/2 connection, or
// HTTP/1.1 connections; and the answers' bytes held, in all, for the parts
// whose turn has not come.
struct Concurrency {
    std::size_t streams = 64;
    std::size_t connections = 8;
    std::uint64_t held = 4 * 1024 * 1024;
};

// Performs parts as get performs each one, several at once, and hands their
// answers over in order: every callback of part k comes before those of part
// k + 1, as if they ran one after the other. A part that fails before its turn,
// or brings more than its bytes before it, is asked for again once at its turn,
// and its outcome then is final. on_body returning false stops every part,
// which is not an error; the first error of a part at its turn ends them all
// and passes through.
void get_all(const std::vector<Part>& parts, const PartResponseFn& on_response,
             const PartBodyFn& on_body, const Concurrency& concurrency = {});

// Whether this build speaks HTTP/2, where get_all's requests go as streams of
// one connection; without it they take a few HTTP/1.1 connections.
bool multiplexes();

} // namespace ostrelin::http
