// Winsock 2 as Windows XP has it. select takes up to FD_SETSIZE sockets of
// each kind; the limit is raised here, where the sets are made, as Winsock
// allows.
#define FD_SETSIZE 256
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tools/flexhost/net.h"

namespace net {
namespace {

// FIONBIO with a nonzero value puts the socket in non-blocking mode.
bool nonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

sockaddr_in inet(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}

// Interrupted and in-progress errors are grouped with WSAEWOULDBLOCK, so the connection stays open
// and the call is tried again after the next wait.
bool would_block(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAEINPROGRESS; }

// SOCKET is an unsigned handle held here in the signed sock; NO_SOCKET, -1, converts to
// INVALID_SOCKET.
SOCKET raw(sock s) { return static_cast<SOCKET>(s); }

}  // namespace

bool start(std::string* error) {
  WSADATA d;
  // Asks for Winsock 2.2; the error comes from WSAStartup's return value, since WSAGetLastError
  // cannot be used before startup succeeds.
  const int e = WSAStartup(MAKEWORD(2, 2), &d);
  if (e != 0) {
    *error = "Winsock cannot be started (error " + std::to_string(e) + ")";
    return false;
  }
  return true;
}

// Each successful start must be matched by one stop, as Winsock counts its startups.
void stop() { WSACleanup(); }

sock listen_tcp(std::uint32_t addr, std::uint16_t port, std::string* error) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = "cannot make a socket (error " + std::to_string(WSAGetLastError()) + ")";
    return NO_SOCKET;
  }
  // Without it Windows lets a second program bind the same port with
  // SO_REUSEADDR and take its connections.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  const sockaddr_in a = inet(addr, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
      !nonblocking(s)) {
    // The error is read before closesocket can replace it; WSAEACCES is also shown as a port in
    // use, since a bind to a port another socket holds exclusively fails with it.
    const int e = WSAGetLastError();
    closesocket(s);
    *error =
        address_text(addr, port) + ": " +
        (e == WSAEADDRINUSE || e == WSAEACCES ? std::string("the port is already in use")
                                              : "cannot listen (error " + std::to_string(e) + ")");
    return NO_SOCKET;
  }
  return static_cast<sock>(s);
}

std::uint16_t local_port(sock s) {
  sockaddr_in a{};
  int n = sizeof a;
  // 0 when the socket is not bound or the call fails.
  if (getsockname(raw(s), reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

sock accept_client(sock listener) {
  const SOCKET s = accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return NO_SOCKET;
  BOOL on = TRUE;
  // With Nagle's algorithm off, small replies leave at once; a client that cannot be made
  // non-blocking is closed and reported as none.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (!nonblocking(s)) {
    closesocket(s);
    return NO_SOCKET;
  }
  return static_cast<sock>(s);
}

void close_socket(sock s) {
  if (s != NO_SOCKET) closesocket(raw(s));
}

long receive(sock s, std::uint8_t* buf, std::size_t n) {
  const int r = recv(raw(s), reinterpret_cast<char*>(buf), static_cast<int>(n), 0);
  if (r > 0) return r;
  // 0 means the peer has shut down its side; any error outside the would-block group ends the
  // connection.
  if (r == 0) return CLOSED;
  return would_block(WSAGetLastError()) ? WOULD_BLOCK : CLOSED;
}

long send(sock s, const std::uint8_t* buf, std::size_t n) {
  // Winsock raises no signal on a broken connection, so no flag is needed; the error just maps to
  // CLOSED.
  const int r = ::send(raw(s), reinterpret_cast<const char*>(buf), static_cast<int>(n), 0);
  if (r >= 0) return r;
  return would_block(WSAGetLastError()) ? WOULD_BLOCK : CLOSED;
}

// In Winsock the limit is a count of sockets per set, raised to 256 by the define above; handle
// values do not matter.
std::size_t wait_capacity() { return FD_SETSIZE; }

bool wait(const std::vector<sock>& readable, std::vector<bool>* can_read,
          const std::vector<sock>& writable, std::vector<bool>* can_write, unsigned wait_ms) {
  // The counts are checked first because Winsock's FD_SET skips a socket once the set is full, and
  // that socket would never be reported ready.
  if (readable.size() > FD_SETSIZE || writable.size() > FD_SETSIZE) return false;
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  for (sock s : readable) FD_SET(raw(s), &r);
  for (sock s : writable) FD_SET(raw(s), &w);
  // Flags are cleared before any return below, so a timeout, an error or the empty case leaves
  // every flag false.
  can_read->assign(readable.size(), false);
  can_write->assign(writable.size(), false);
  // 1500 ms gives 1 s and 500000 us.
  timeval tv{static_cast<long>(wait_ms / 1000), static_cast<long>(wait_ms % 1000 * 1000)};
  // With nothing to watch, the call still takes wait_ms, just as a select that times out would.
  if (readable.empty() && writable.empty()) {
    // Winsock's select refuses empty sets.
    Sleep(wait_ms);
    return true;
  }
  // Winsock ignores select's first argument, so no highest handle is tracked; an empty list is
  // passed as a null set while the other list is not.
  const int n =
      select(0, readable.empty() ? nullptr : &r, writable.empty() ? nullptr : &w, nullptr, &tv);
  // Any select error returns false here; unlike the POSIX build, an interrupted wait is not
  // treated as an empty one.
  if (n == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < readable.size(); ++i)
    (*can_read)[i] = FD_ISSET(raw(readable[i]), &r) != 0;
  for (std::size_t i = 0; i < writable.size(); ++i)
    (*can_write)[i] = FD_ISSET(raw(writable[i]), &w) != 0;
  return true;
}

waker::~waker() { close_socket(s_); }

bool waker::open(std::string* error) {
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = inet(0x7F000001, 0);
  int n = sizeof a;
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !nonblocking(s)) {
    *error = "cannot make the wake-up socket (error " + std::to_string(WSAGetLastError()) + ")";
    if (s != INVALID_SOCKET) closesocket(s);
    return false;
  }
  s_ = static_cast<sock>(s);
  return true;
}

void waker::poke() {
  const char b = 1;
  ::send(raw(s_), &b, 1, 0);
}

void waker::drain() {
  char b[64];
  // Loops until recv fails, which on the non-blocking socket means no poke is left.
  while (recv(raw(s_), b, sizeof b, 0) > 0) {
  }
}

}  // namespace net
