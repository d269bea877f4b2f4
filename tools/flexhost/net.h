// TCP sockets as flexhost needs them for serve: one listening socket, its
// clients, and a way for another thread to wake the loop that waits on them.
// Winsock in the Windows build (only what Windows XP has: select, no
// WSAPoll), POSIX sockets natively. Every socket is non-blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace net {

using sock = std::intptr_t;
constexpr sock NO_SOCKET = -1;

// Once before anything else; false with a message when there are no sockets.
bool start(std::string* error);
void stop();

// "ADDR:PORT" with a dotted IPv4 address; port 0 lets the system choose.
bool parse_address(const std::string& text, std::uint32_t* addr, std::uint16_t* port);
bool is_loopback(std::uint32_t addr);  // host byte order
std::string address_text(std::uint32_t addr, std::uint16_t port);

// Listens on addr:port; NO_SOCKET with a one-line message on failure.
sock listen_tcp(std::uint32_t addr, std::uint16_t port, std::string* error);
std::uint16_t local_port(sock s);
// The next waiting connection, or NO_SOCKET.
sock accept_client(sock listener);
void close_socket(sock s);

// recv and send without waiting: a count of bytes, WOULD_BLOCK, or CLOSED
// (the peer has gone, or the connection failed).
constexpr long WOULD_BLOCK = -1;
constexpr long CLOSED = -2;
long receive(sock s, std::uint8_t* buf, std::size_t n);
long send(sock s, const std::uint8_t* buf, std::size_t n);

// Waits up to wait_ms until a socket of readable can be read (or a listener
// accepted) or one of writable written; marks those ready in the flags.
// Answers false on an error of the wait itself.
bool wait(const std::vector<sock>& readable, std::vector<bool>* can_read,
          const std::vector<sock>& writable, std::vector<bool>* can_write, unsigned wait_ms);
// The most sockets one wait takes.
std::size_t wait_capacity();

// A socket that another thread makes readable with poke(): a datagram to
// itself on the loopback address.
class waker {
 public:
  waker() = default;
  waker(const waker&) = delete;
  waker& operator=(const waker&) = delete;
  ~waker();
  bool open(std::string* error);
  sock socket() const { return s_; }
  void poke();
  // Reads every waiting poke.
  void drain();

 private:
  sock s_ = NO_SOCKET;
};

}  // namespace net
