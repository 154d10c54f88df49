/*
 * Runs a small HTTP/1.1 server on threads of its own. The acceptor thread polls the listener and
 * hands each connection to a new thread, which reads one request, records it, sends what the
 * path's Answer asks for and ends the connection in the chosen way. One mutex guards the tables,
 * the request log and the lists of sockets and threads; it is not held while a connection is read
 * or written. Stopping sets a flag, joins the acceptor, wakes the open connections and then joins
 * their threads.
 */
#include "support/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/utf8.hpp"
#include "support/socket.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace ostrelin::test {
namespace {

using Clock = std::chrono::steady_clock;

// No connection is kept longer than this, whatever the client does.
constexpr auto LONGEST = std::chrono::seconds(60);
// The most bytes handed to one write, which is also the most plaintext a single TLS record can
// carry.
constexpr std::size_t PIECE = 16 * 1024;

// Folds ASCII letters only, whatever the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string trim(std::string_view text) {
    auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(start, end - start + 1));
}

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// The offset N of "bytes=N-", the only range form the server honours.
std::optional<std::uint64_t> open_range(const std::optional<std::string>& value) {
    if (!value || !value->starts_with("bytes=") || !value->ends_with("-")) return std::nullopt;
    std::string_view digits(*value);
    // Both checks above guarantee at least seven characters, so the length cannot wrap.
    // "bytes=500-" has ten, which leaves three from position 6: "500". "bytes=-" leaves nothing
    // and is refused.
    digits = digits.substr(6, digits.size() - 7);
    if (digits.empty()) return std::nullopt;
    std::uint64_t offset = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        offset = offset * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return offset;
}

// The range "bytes=N-M": its first and last byte.
std::optional<std::pair<std::uint64_t, std::uint64_t>> closed_range(
    const std::optional<std::string>& value) {
    if (!value || !value->starts_with("bytes=")) return std::nullopt;
    const std::string_view bounds = std::string_view(*value).substr(6);
    const auto dash = bounds.find('-');
    // Both bounds must be there: "bytes=5-" and "bytes=-5" are refused here, and the first of them
    // is left to open_range().
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == bounds.size()) return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t out = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return out;
    };
    auto first = number(bounds.substr(0, dash)), last = number(bounds.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    return std::pair{*first, *last};
}

// Splits the request line at its first and last space. In "GET /a.zip HTTP/1.1" these are at 3 and
// 10, so the target is the six characters from position 4. A line with fewer than two spaces gives
// none.
std::optional<Received> parse(std::string_view head) {
    Received request;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto first = line.find(' ');
    auto second = line.rfind(' ');
    if (first == std::string_view::npos || second == first) return std::nullopt;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
        auto end = head.find("\r\n");
        std::string_view field = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        auto colon = field.find(':');
        // A line without a colon is skipped and does not spoil the request.
        if (colon == std::string_view::npos) continue;
        // Names stay as the client wrote them and repeated headers are all kept, in order;
        // header() does the matching without regard to case.
        request.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
    }
    return request;
}

// One accepted connection, with TLS or without.
struct Connection {
    net::Socket socket;
    SSL* ssl; // null for plain HTTP

    // For TLS and plain sockets alike a positive result is a byte count, and the callers take zero
    // or less to mean that the connection is over.
    int read(char* buffer, int size) {
        if (ssl) return SSL_read(ssl, buffer, size);
        return net::receive(socket, buffer, size);
    }
    int write(const char* data, int size) {
        if (ssl) return SSL_write(ssl, data, size);
        return net::send(socket, data, size);
    }
};

} // namespace

std::optional<std::string> Received::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

// Connection threads hold a pointer to this object, so it must stay in place and outlive them;
// ~Server joins them before state_ is destroyed.
struct Server::State {
    SSL_CTX* context = nullptr;
    net::Socket listener = net::NONE;
    int port = 0;
    // Atomic because the waiting loops read it without taking the mutex.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    // Answers are shared and constant, so a connection keeps the one it looked up even if serve()
    // replaces it meanwhile.
    std::map<std::string, std::shared_ptr<const Answer>> answers;
    // Ranged requests counted for each target, for faults given to some of them.
    std::map<std::string, std::size_t> ranged;
    std::vector<Received> received;
    std::set<net::Socket> open; // connections being served, so that stopping can wake them
    std::vector<std::thread> connections;
    std::thread acceptor;

    // Also frees the context when secure() throws during construction, before there is a thread.
    ~State() {
        if (listener != net::NONE) net::close(listener);
        if (context) SSL_CTX_free(context);
    }

    // Must come before listen(): connection threads read context without a lock and take a null
    // one to mean plain HTTP.
    void secure(const Certificates& certificates) {
        context = SSL_CTX_new(TLS_server_method());
        if (!context ||
            SSL_CTX_use_certificate_chain_file(
                context, platform::utf8(certificates.certificate).c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, platform::utf8(certificates.key).c_str(),
                                        SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot set up the test server's TLS");
    }

    // Listens on a free port of 127.0.0.1 and starts accepting.
    void listen() {
        listener = net::listen(port);
        // Started last, once listener and port are set.
        acceptor = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        while (!stopping) {
            // The short wait lets the loop notice stopping within about 50 ms even if no client
            // comes.
            if (!net::readable(listener, std::chrono::milliseconds(50))) continue;
            net::Socket socket = net::accept(listener);
            if (socket == net::NONE) continue;
            std::lock_guard lock(mutex);
            // Entered before the thread exists, so that the erase at the end of serve() cannot
            // come first.
            open.insert(socket);
            connections.emplace_back([this, socket] { serve(socket); });
        }
    }

    // Waits until the client closes its side (or sends anything) or the server stops.
    void wait_for_client(net::Socket socket) {
        const auto until = Clock::now() + LONGEST;
        while (!stopping && Clock::now() < until)
            if (net::readable(socket, std::chrono::milliseconds(50))) return;
    }

    // A write may take less than it was offered, so only the accepted bytes are dropped before the
    // next round. Empty data succeeds without a write, which is what an answer with sent = 0
    // relies on.
    bool send_all(Connection& connection, std::string_view data) {
        while (!data.empty()) {
            const auto size = static_cast<int>(std::min(data.size(), PIECE));
            const int sent = connection.write(data.data(), size);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Sends data one byte per interval, until done, the client goes away or
    // the server stops.
    bool trickle(Connection& connection, std::string_view data, std::chrono::milliseconds interval) {
        // The limit covers the whole body, not each byte.
        const auto until = Clock::now() + LONGEST;
        for (char byte : data) {
            // The interval passes before every byte, the first included: three bytes at 100 ms
            // take at least 300 ms. Sleeping in slices of at most 20 ms keeps a long interval from
            // delaying the stop.
            for (auto next = Clock::now() + interval; Clock::now() < next;) {
                if (stopping || Clock::now() >= until) return false;
                std::this_thread::sleep_for(std::min<Clock::duration>(
                    next - Clock::now(), std::chrono::milliseconds(20)));
            }
            if (connection.write(&byte, 1) <= 0) return false;
        }
        return true;
    }

    // Reads the request head; none when the client went away first.
    std::optional<Received> read_request(Connection& connection) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            // Checked before each read, so an endless head is given up after at most 65536 + 4096
            // bytes.
            if (head.size() > 65536) return std::nullopt;
            int n = connection.read(buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // The two extra bytes keep the line end of the last header and leave out the blank line.
        // Anything read beyond the head is dropped.
        return parse(std::string_view(head).substr(0, head.find("\r\n\r\n") + 2));
    }

    // Answers one request; returns how the connection is to end.
    Ending answer(Connection& connection, const Received& request) {
        std::shared_ptr<const Answer> found;
        {
            std::lock_guard lock(mutex);
            // The query plays no part in the lookup: "/a.zip?x=1" finds the answer for "/a.zip".
            auto path = request.target.substr(0, request.target.find('?'));
            if (auto it = answers.find(path); it != answers.end()) found = it->second;
        }
        static const Answer missing{.content = "not found\n", .status = 404};
        const Answer* chosen = found ? found.get() : &missing;
        // Declared at this level because chosen may point to it until the answer has been sent.
        Answer faulty;
        if (chosen->fault && request.header("Range")) {
            std::size_t number = 0;
            {
                std::lock_guard lock(mutex);
                // Counted under the lock, so that two connections arriving together get different
                // numbers.
                number = ranged[request.target]++;
            }
            const Answer::Fault& fault = *chosen->fault;
            // With first = 1 and count = 2, requests 1 and 2 get the fault, 0 and 3 do not.
            // Subtracting, rather than adding first and count, keeps a count of SIZE_MAX from
            // wrapping.
            if (number >= fault.first && number - fault.first < fault.count) {
                faulty = fault.answer;
                faulty.content = chosen->content;
                chosen = &faulty;
            }
        }
        const Answer& answer = *chosen;
        // Both of these cases must be settled before the first byte of a reply is written.
        if (answer.unanswered) return Ending::cut;
        if (answer.silent) {
            wait_for_client(connection.socket);
            return Ending::close;
        }

        const std::string& content = answer.content;
        std::uint64_t start = 0;
        int status = 200;
        std::string content_range;
        std::optional<std::uint64_t> end; // one past the last byte asked for
        if (auto asked = answer.ranges ? closed_range(request.header("Range")) : std::nullopt;
            asked && asked->first < content.size()) {
            start = asked->first;
            // For 1000 bytes of content, "bytes=200-299" gives start 200 and end 300, so 100 bytes
            // go out as "bytes 200-299/1000". A last byte beyond the content is cut back to its
            // end.
            end = std::min<std::uint64_t>(asked->second + 1, content.size());
            status = 206;
            content_range = "bytes " + std::to_string(start) + "-" + std::to_string(*end - 1) +
                            "/" + std::to_string(content.size());
        } else if (auto offset = answer.ranges ? open_range(request.header("Range")) : std::nullopt) {
            if (*offset < content.size()) {
                start = *offset;
                status = 206;
                content_range = "bytes " + std::to_string(start) + "-" +
                                std::to_string(content.size() - 1) + "/" +
                                std::to_string(content.size());
            } else {
                status = 416;
                start = content.size();
                content_range = "bytes */" + std::to_string(content.size());
            }
        }
        // Overrides change what is announced, not which bytes are picked: with status = 200, a
        // request for "bytes=200-" still gets the content from byte 200 on.
        if (answer.status != 0) status = answer.status;
        if (answer.content_range) content_range = *answer.content_range;
        std::string_view body = std::string_view(content).substr(start);
        if (end) body = body.substr(0, *end - start);

        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        head += "Content-Type: application/octet-stream\r\n";
        // Taken before sent shortens the body, so an answer with sent = 10 and a body of 100 bytes
        // still announces 100 and then falls short.
        if (!answer.unannounced)
            head +=
                "Content-Length: " + std::to_string(answer.content_length.value_or(body.size())) +
                "\r\n";
        if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
        for (const auto& [name, value] : answer.headers)
            head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";

        std::string_view rest;
        if (answer.trickle) {
            // The first sent bytes go out at once and the remainder is trickled; without sent,
            // everything is trickled.
            const std::size_t now = std::min(answer.sent.value_or(0), body.size());
            rest = body.substr(now);
            body = body.substr(0, now);
        } else if (answer.sent) {
            body = body.substr(0, std::min(*answer.sent, body.size()));
        }
        if (!send_all(connection, head) || !send_all(connection, body)) return Ending::cut;
        // A transfer that fails or is stopped ends as a cut, whatever ending the answer asked for.
        if (answer.trickle && !trickle(connection, rest, *answer.trickle)) return Ending::cut;
        return answer.ending;
    }

    void serve(net::Socket socket) {
        // Reads and writes give up after 10 s; the head and a short body go out at
        // once, not after a delayed ACK.
        net::prepare(socket, std::chrono::seconds(10));
        // Null for plain HTTP, but also when SSL_new fails, which is why the condition below looks
        // at context as well.
        SSL* ssl = context ? SSL_new(context) : nullptr;
        Connection connection{socket, ssl};
        // Stays in force when the handshake fails or no request arrives.
        Ending ending = Ending::cut;
        // OpenSSL takes a Winsock SOCKET as an int too.
        if (!context ||
            (ssl && SSL_set_fd(ssl, static_cast<int>(socket)) == 1 && SSL_accept(ssl) == 1)) {
            if (auto request = read_request(connection)) {
                {
                    std::lock_guard lock(mutex);
                    // Recorded before the reply starts, so a client that has its answer will find
                    // its request in requests().
                    received.push_back(*request);
                }
                ending = answer(connection, *request);
            }
        }
        switch (ending) {
        case Ending::close:
            // Sends the closing alert without waiting for the client's own.
            if (ssl) SSL_shutdown(ssl);
            break;
        case Ending::cut:
            break;
        case Ending::reset:
            // Only prepares the reset; it happens at the close below.
            net::reset_on_close(socket);
            break;
        case Ending::stall:
            wait_for_client(socket);
            break;
        }
        // Accepts null, and leaves the descriptor open because SSL_set_fd does not hand over its
        // ownership.
        SSL_free(ssl);
        ERR_clear_error();
        std::lock_guard lock(mutex);
        // Removing and closing under one lock matters: once closed, the number can be given to
        // another socket, and the destructor must not shut that one down by mistake.
        open.erase(socket);
        net::close(socket);
    }
};

Server::Server() : Server(certificates()) {}

Server::Server(Scheme scheme) : state_(std::make_unique<State>()) {
    if (scheme == Scheme::https) state_->secure(certificates());
    state_->listen();
}

Server::Server(const Certificates& certificates) : state_(std::make_unique<State>()) {
    state_->secure(certificates);
    state_->listen();
}

Server::~Server() {
    auto& state = *state_;
    state.stopping = true;
    // With the acceptor gone, no connection can be added after the list is taken below.
    state.acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(state.mutex);
        for (net::Socket socket : state.open)
            net::shutdown(socket);
        // Moved out so that the joins happen without the mutex, which each connection thread still
        // needs in order to finish.
        connections.swap(state.connections);
    }
    for (auto& connection : connections)
        connection.join();
}

int Server::port() const {
    return state_->port;
}

std::string Server::base() const {
    return std::string(state_->context ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(port()) + "/";
}

std::string Server::url(std::string_view path) const {
    if (path.starts_with("/")) path.remove_prefix(1);
    return base() + std::string(path);
}

// Replaces an earlier answer for the same path. The path needs its leading "/", since it is
// compared with the target as the client sent it.
void Server::serve(const std::string& path, Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers[path] = std::make_shared<const Answer>(std::move(answer));
}

void Server::redirect(const std::string& path, const std::string& location, int status) {
    serve(path, Answer{.status = status, .headers = {{"Location", location}}});
}

// Returns a copy, as connection threads may be adding to the list.
std::vector<Received> Server::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::size_t Server::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->received.size();
}

} // namespace ostrelin::test
