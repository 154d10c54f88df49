#include "link.hpp"

#include "support/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr std::size_t CHUNK = 16 * 1024;
// Far above what a link of 100 Mbit/s holds in flight at 150 ms (1.9 MB), so
// it never slows a transfer; past it the sender meets TCP's own back-pressure.
constexpr std::size_t HELD = 8 * 1024 * 1024;
// How often a waiting thread looks at the stop flag.
constexpr auto TICK = std::chrono::milliseconds(50);

// A connection to 127.0.0.1:port with no Nagle delay; -1 when refused.
int connect_to(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

void no_delay(int socket) {
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction of a connection: what is read from one socket is written to
// the other once the link would have delivered it. An empty chunk is the end
// of the stream, passed on as a shutdown of writing.
class Pipe {
  public:
    Pipe(int from, int to, Clock::time_point free, microseconds one_way, double rate)
        : from_(from), to_(to), free_(free), one_way_(one_way), rate_(rate) {}

    void run(const std::atomic<bool>& stop) {
        while (!stop && !(ended_ && queue_.empty())) {
            const auto now = Clock::now();
            const bool due = !queue_.empty() && queue_.front().due <= now;
            pollfd wait[2];
            nfds_t count = 0;
            int in = -1, out = -1;
            if (!ended_ && held_ < HELD) {
                wait[count] = {from_, POLLIN, 0};
                in = static_cast<int>(count++);
            }
            if (due) {
                wait[count] = {to_, POLLOUT, 0};
                out = static_cast<int>(count++);
            }
            nanoseconds timeout = TICK;
            if (!queue_.empty() && !due) timeout = std::min(timeout, queue_.front().due - now);
            const timespec wait_for{static_cast<time_t>(timeout.count() / 1'000'000'000),
                                    static_cast<long>(timeout.count() % 1'000'000'000)};
            if (::ppoll(wait, count, &wait_for, nullptr) < 0 && errno != EINTR) break;
            if (in >= 0 && wait[in].revents != 0) take();
            if (out >= 0 && wait[out].revents != 0 && !give()) {
                // A side that went away ends the other direction too.
                ::shutdown(from_, SHUT_RDWR);
                ::shutdown(to_, SHUT_RDWR);
                break;
            }
        }
    }

  private:
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes;
        std::size_t sent = 0;
    };

    void take() {
        std::vector<char> bytes(CHUNK);
        const auto got = ::recv(from_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        const auto now = Clock::now();
        const auto start = std::max(now, free_);
        if (got <= 0) { // the end, or a reset: passed on as the end after the bytes before it
            ended_ = true;
            queue_.push_back({start + one_way_, {}});
            return;
        }
        bytes.resize(static_cast<std::size_t>(got));
        free_ = rate_ > 0 ? start + std::chrono::duration_cast<nanoseconds>(
                                        std::chrono::duration<double>(got / rate_))
                          : start;
        held_ += bytes.size();
        queue_.push_back({free_ + one_way_, std::move(bytes)});
    }

    // Sends what it can of the chunk that is due; false when the peer is gone.
    bool give() {
        Chunk& chunk = queue_.front();
        if (chunk.bytes.empty()) {
            ::shutdown(to_, SHUT_WR);
            queue_.pop_front();
            return true;
        }
        const auto put = ::send(to_, chunk.bytes.data() + chunk.sent,
                                chunk.bytes.size() - chunk.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        chunk.sent += static_cast<std::size_t>(put);
        if (chunk.sent == chunk.bytes.size()) {
            held_ -= chunk.bytes.size();
            queue_.pop_front();
        }
        return true;
    }

    int from_, to_;
    Clock::time_point free_; // when the link has sent what it holds
    microseconds one_way_;
    double rate_;
    std::deque<Chunk> queue_;
    std::size_t held_ = 0;
    bool ended_ = false;
};

} // namespace

struct Link::Connection {
    Connection(int client, int server, microseconds one_way, double rate,
               const std::atomic<bool>& stop)
        : client_(client), server_(server),
          up_(client, server, Clock::now() + 2 * one_way, one_way, rate),
          down_(server, client, Clock::now(), one_way, rate),
          up_thread_([this, &stop] { run(up_, stop); }),
          down_thread_([this, &stop] { run(down_, stop); }) {}

    ~Connection() {
        up_thread_.join();
        down_thread_.join();
        ::close(client_);
        ::close(server_);
    }

    bool done() const { return running_ == 0; }

  private:
    void run(Pipe& pipe, const std::atomic<bool>& stop) {
        pipe.run(stop);
        --running_;
    }

    int client_, server_;
    Pipe up_, down_;
    std::atomic<int> running_{2};
    std::thread up_thread_, down_thread_;
};

Link::Link(int upstream, microseconds one_way, double bytes_per_second)
    : upstream_(upstream), one_way_(one_way), rate_(bytes_per_second) {
    listener_ = static_cast<int>(ostrelin::test::net::listen(port_));
    server_ = std::thread([this] { serve(); });
}

Link::~Link() {
    stop_ = true;
    server_.join();
    connections_.clear();
    ::close(listener_);
}

std::string Link::base() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

void Link::serve() {
    namespace net = ostrelin::test::net;
    while (!stop_) {
        connections_.remove_if([](const auto& connection) { return connection->done(); });
        if (!net::readable(listener_, TICK)) continue;
        const auto client = net::accept(listener_);
        if (client == net::NONE) continue;
        const int server = connect_to(upstream_);
        if (server < 0) {
            net::close(client);
            continue;
        }
        no_delay(static_cast<int>(client));
        no_delay(server);
        connections_.push_back(
            std::make_unique<Connection>(static_cast<int>(client), server, one_way_, rate_, stop_));
    }
}

} // namespace bench
