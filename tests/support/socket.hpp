#pragma once
// The few socket calls of the test servers, on Linux (socket_posix.cpp) and
// on Windows (socket_win.cpp, Winsock).

#include <chrono>
#include <cstdint>

namespace ostrelin::test::net {

// A descriptor, or a Winsock SOCKET.
using Socket = std::intptr_t;
inline constexpr Socket NONE = -1;

// A socket listening on a free port of 127.0.0.1, which port gets; throws
// std::system_error when there is none. Programs started later never inherit it.
Socket listen(int& port);
// A port of 127.0.0.1 that was free a moment ago.
int free_port();
// True when something accepts connections on port of 127.0.0.1.
bool accepting(int port);

// True when socket has something to read (or its peer went away) within timeout.
bool readable(Socket socket, std::chrono::milliseconds timeout);
// The next connection; NONE when there is none.
Socket accept(Socket listener);
// Reads and writes give up after limit, and short writes go out at once (no
// Nagle delay waiting for an ACK).
void prepare(Socket connection, std::chrono::seconds limit);
int receive(Socket connection, char* buffer, int size);
// Never raises SIGPIPE.
int send(Socket connection, const char* data, int size);
// Closing then resets the connection (TCP RST) rather than ending it.
void reset_on_close(Socket connection);
// Ends both directions, which wakes a thread that waits on the connection.
void shutdown(Socket connection);
void close(Socket socket);

} // namespace ostrelin::test::net
