/*
 * Wraps the POSIX calls behind the test servers' sockets, with descriptors widened to Socket for
 * the callers and narrowed again by fd(). Only the listening calls throw; the others report
 * failure through their result or not at all. Listening also turns SIGPIPE off for the whole
 * process.
 */
#include "support/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace ostrelin::test::net {
namespace {

// Reads errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

int fd(Socket socket) {
    return static_cast<int>(socket);
}

} // namespace

Socket listen(int& port) {
    // A client that hangs up while the server writes must not end the test
    // (OpenSSL writes to the descriptor itself).
    std::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    // Port 0 lets the kernel choose; getsockname() then writes the chosen port into the same
    // address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        ::close(listener);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    port = ntohs(address.sin_port);
    return listener;
}

int free_port() {
    int port = 0;
    close(listen(port));
    return port;
}

bool accepting(int port) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    sockaddr_in address = loopback(port);
    // The probe is a real connection, which the server sees being opened and closed.
    bool ok = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return ok;
}

bool readable(Socket socket, std::chrono::milliseconds timeout) {
    pollfd wait{fd(socket), POLLIN, 0};
    // Zero means that the time ran out. A hang-up is reported even though only POLLIN is asked
    // for, so the read that follows finds the end.
    return ::poll(&wait, 1, static_cast<int>(timeout.count())) != 0;
}

Socket accept(Socket listener) {
    // The flag is given again because an accepted socket does not take it over from the listener.
    int connection = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return connection < 0 ? NONE : connection;
}

void prepare(Socket connection, std::chrono::seconds limit) {
    // After the limit a blocked call fails with -1, which callers treat like a lost client.
    timeval time{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd(connection), SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
    ::setsockopt(fd(connection), SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time);
    int on = 1;
    ::setsockopt(fd(connection), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int receive(Socket connection, char* buffer, int size) {
    return static_cast<int>(::recv(fd(connection), buffer, static_cast<std::size_t>(size), 0));
}

int send(Socket connection, const char* data, int size) {
    return static_cast<int>(
        ::send(fd(connection), data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
}

void reset_on_close(Socket connection) {
    // Lingering for zero seconds makes close() discard unsent data and send RST.
    linger now{1, 0};
    ::setsockopt(fd(connection), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void shutdown(Socket connection) {
    ::shutdown(fd(connection), SHUT_RDWR);
}

void close(Socket socket) {
    ::close(fd(socket));
}

} // namespace ostrelin::test::net
