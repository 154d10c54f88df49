#pragma once
// A network link between the benchmarks' programs and a server on 127.0.0.1,
// since this kernel has no netem: a TCP relay that delivers each chunk it
// reads a one-way delay later, each direction of each connection sent at most
// at a rate, as a link with that round trip and bandwidth would. A
// connection's first bytes to the server also wait one round trip, the TCP
// handshake that the relay's own accept does not cost.

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace bench {

class Link {
  public:
    // Relays a new port of 127.0.0.1 to upstream; bytes_per_second 0 is no
    // limit. Throws std::system_error when it cannot listen.
    Link(int upstream, std::chrono::microseconds one_way, double bytes_per_second);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:PORT/"
    std::string base() const;

    struct Connection;

  private:
    void serve();

    int upstream_;
    std::chrono::microseconds one_way_;
    double rate_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::list<std::unique_ptr<Connection>> connections_;
    std::thread server_;
};

} // namespace bench
