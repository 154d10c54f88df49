/*
 * Gives the tests TCP sockets on the loopback address over Winsock. Sockets made here come from
 * one opener, which starts Winsock first and keeps programs started later from inheriting them.
 * Failures in setting up a listener throw, while accepting, sending and receiving report failure
 * in their return value. The caller owns each socket returned and must close it.
 */
#include "support/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

namespace ostrelin::test::net {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

// Winsock is started once, before the first socket, and left running.
void started() {
    // A static local is initialised once even with several threads; if the initialiser throws, the
    // next call tries again.
    static const bool done = [] {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) fail("WSAStartup");
        return true;
    }();
    (void)done;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

SOCKET native(Socket socket) {
    return static_cast<SOCKET>(socket);
}

// A socket that no program started later inherits.
SOCKET open() {
    started();
    SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) fail("socket");
    return socket;
}

} // namespace

Socket listen(int& port) {
    SOCKET listener = open();
    // Port 0 lets the system choose a free port; getsockname then overwrites address with the one
    // chosen.
    sockaddr_in address = loopback(0);
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Kept before closesocket, which may change the last error.
        int error = WSAGetLastError();
        ::closesocket(listener);
        throw std::system_error(error, std::system_category(), "listen");
    }
    port = ntohs(address.sin_port);
    return static_cast<Socket>(listener);
}

int free_port() {
    int port = 0;
    close(listen(port));
    return port;
}

bool accepting(int port) {
    SOCKET socket = open();
    sockaddr_in address = loopback(port);
    // The connection is dropped at once, so a listening server sees one that sends nothing.
    bool ok = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::closesocket(socket);
    return ok;
}

bool readable(Socket socket, std::chrono::milliseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(native(socket), &set);
    // Whole seconds, then the rest in microseconds: 1500 ms gives 1 and 500000.
    timeval time{static_cast<long>(timeout.count() / 1000),
                 static_cast<long>(timeout.count() % 1000 * 1000)};
    return ::select(0, &set, nullptr, nullptr, &time) != 0;
}

Socket accept(Socket listener) {
    SOCKET connection = ::accept(native(listener), nullptr, nullptr);
    if (connection == INVALID_SOCKET) return NONE;
    // accept takes no flag against inheritance as WSASocketW does, so it is cleared here.
    SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
    return static_cast<Socket>(connection);
}

void prepare(Socket connection, std::chrono::seconds limit) {
    // Winsock takes these limits as a DWORD of milliseconds: 5 s gives 5000, and 0 means no limit.
    DWORD time = static_cast<DWORD>(limit.count() * 1000);
    ::setsockopt(native(connection), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&time),
                 sizeof time);
    ::setsockopt(native(connection), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&time),
                 sizeof time);
    BOOL on = TRUE;
    ::setsockopt(native(connection), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

// 0 means that the peer has closed its side, and SOCKET_ERROR a failure, such as the limit set by
// prepare running out.
int receive(Socket connection, char* buffer, int size) {
    return ::recv(native(connection), buffer, size, 0);
}

int send(Socket connection, const char* data, int size) {
    return ::send(native(connection), data, size, 0);
}

void reset_on_close(Socket connection) {
    // Lingering for 0 seconds makes closesocket drop unsent data and reset the connection.
    linger now{1, 0};
    ::setsockopt(native(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now),
                 sizeof now);
}

void shutdown(Socket connection) {
    ::shutdown(native(connection), SD_BOTH);
}

void close(Socket socket) {
    ::closesocket(native(socket));
}

} // namespace ostrelin::test::net
