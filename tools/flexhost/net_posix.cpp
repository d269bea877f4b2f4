/*
 * POSIX sockets behind the net interface: a non-blocking IPv4 TCP listener and its clients,
 * transfers that fold errno into WOULD_BLOCK or CLOSED, a select-based wait, and the waker's
 * loopback datagram socket. wait builds fresh fd_sets from the caller's lists on each call and
 * reports readiness in flags indexed like those lists. start ignores SIGPIPE for the whole
 * process.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "tools/flexhost/net.h"

namespace net {
namespace {

// Adds O_NONBLOCK to the flags already set instead of replacing them; false if either fcntl fails.
bool nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

sockaddr_in inet(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

bool start(std::string*) {
  // A client gone while a send is under way must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

void stop() {}

sock listen_tcp(std::uint32_t addr, std::uint16_t port, std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return NO_SOCKET;
  }
  const int on = 1;
  // As Winsock does by default: a port whose last connections are still in
  // TIME_WAIT can be listened on again at once.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = inet(addr, port);
  // Bind, listen with a backlog of 16, and the switch to non-blocking share one failure path;
  // errno is saved before close can change it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      !nonblocking(fd)) {
    const int e = errno;
    ::close(fd);
    *error = address_text(addr, port) + ": " +
             (e == EADDRINUSE ? std::string("the port is already in use") : std::strerror(e));
    return NO_SOCKET;
  }
  return fd;
}

std::uint16_t local_port(sock s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  // Reads back the port the socket is bound to, which is how a listener opened on port 0 learns
  // the port chosen; 0 when the call fails.
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

sock accept_client(sock listener) {
  const int fd = ::accept(static_cast<int>(listener), nullptr, nullptr);
  if (fd < 0) return NO_SOCKET;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // On Linux an accepted socket does not take O_NONBLOCK from the listener, so it is set here; a
  // client that cannot be switched is closed and reported as none.
  if (!nonblocking(fd)) {
    ::close(fd);
    return NO_SOCKET;
  }
  return fd;
}

void close_socket(sock s) {
  if (s != NO_SOCKET) ::close(static_cast<int>(s));
}

long receive(sock s, std::uint8_t* buf, std::size_t n) {
  const ssize_t r = ::recv(static_cast<int>(s), buf, n, 0);
  if (r > 0) return static_cast<long>(r);
  // recv returns 0 when the peer has shut down its side, so that is CLOSED, not a count of zero.
  if (r == 0) return CLOSED;
  // EINTR counts as a wait, so the connection stays open and the caller tries again after its next
  // wait.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? WOULD_BLOCK : CLOSED;
}

long send(sock s, const std::uint8_t* buf, std::size_t n) {
  // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE; the send fails with EPIPE instead
  // and maps to CLOSED.
  const ssize_t r = ::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
  if (r >= 0) return static_cast<long>(r);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? WOULD_BLOCK : CLOSED;
}

// Here the limit is on descriptor values, not only their count: wait refuses any descriptor at or
// above FD_SETSIZE.
std::size_t wait_capacity() { return FD_SETSIZE; }

bool wait(const std::vector<sock>& readable, std::vector<bool>* can_read,
          const std::vector<sock>& writable, std::vector<bool>* can_write, unsigned wait_ms) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  // select needs one more than the highest descriptor; with both lists empty it gets 0 and only
  // sleeps for the timeout.
  int top = -1;
  for (sock s : readable) {
    if (s < 0 || s >= FD_SETSIZE) return false;
    FD_SET(static_cast<int>(s), &r);
    if (s > top) top = static_cast<int>(s);
  }
  for (sock s : writable) {
    if (s < 0 || s >= FD_SETSIZE) return false;
    FD_SET(static_cast<int>(s), &w);
    if (s > top) top = static_cast<int>(s);
  }
  // Milliseconds split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
  timeval tv{static_cast<time_t>(wait_ms / 1000), static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
  const int n = ::select(top + 1, &r, &w, nullptr, &tv);
  // The flags are sized and cleared before the result is checked, so after a timeout or an error
  // every flag reads false.
  can_read->assign(readable.size(), false);
  can_write->assign(writable.size(), false);
  // An interrupted select is reported as a wait in which nothing became ready, not as an error.
  if (n < 0) return errno == EINTR;
  for (std::size_t i = 0; i < readable.size(); ++i)
    (*can_read)[i] = FD_ISSET(static_cast<int>(readable[i]), &r);
  for (std::size_t i = 0; i < writable.size(); ++i)
    (*can_write)[i] = FD_ISSET(static_cast<int>(writable[i]), &w);
  return true;
}

waker::~waker() { close_socket(s_); }

bool waker::open(std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = inet(0x7F000001, 0);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !nonblocking(fd)) {
    *error = std::string("cannot make the wake-up socket: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  s_ = fd;
  return true;
}

void waker::poke() {
  const std::uint8_t b = 1;
  ::send(static_cast<int>(s_), &b, 1, 0);
}

void waker::drain() {
  std::uint8_t b[64];
  // Loops until recv fails, which on this non-blocking socket means the queue is empty; each poke
  // is one byte, so any buffer size empties it.
  while (::recv(static_cast<int>(s_), b, sizeof b, 0) > 0) {
  }
}

}  // namespace net
