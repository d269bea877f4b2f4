// serve's network side: a listening socket and its KISS-over-TCP clients.
// Frames from the radio go to every client; each client's data frames and
// TXDELAY commands go, in arrival order, into one bounded queue that the
// sender thread empties into the driver. A full queue, a bad frame or a
// client that stops reading costs that client alone.
//
// Threads: poll, broadcast, counts and client_count belong to the network
// thread; wake, take_for_radio, release_radio and queued may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tools/flexhost/host_os.h"
#include "tools/flexhost/kiss_tcp.h"
#include "tools/flexhost/net.h"

struct serve_limits {
  unsigned max_clients = 8;
  std::size_t client_buffer = 64 * 1024;  // unsent bytes before a client is dropped
  std::size_t queue = 64;                 // frames and commands waiting for the radio
};

// Counted by the network thread.
struct serve_counts {
  unsigned long accepted = 0, refused = 0, left = 0;
  unsigned long to_clients = 0;  // frames from the radio, once per frame
  unsigned long queued = 0;      // data frames put in the radio queue
  unsigned long txdelays = 0;
  unsigned long ignored = 0;  // other commands and ports
  unsigned long too_long = 0, bad_escape = 0, garbage = 0;
  unsigned long cut = 0;         // a client left mid-frame
  unsigned long queue_full = 0;  // data frames or commands that found the queue full
  unsigned long slow = 0;        // clients dropped for not reading
};

struct radio_item {
  bool txdelay = false;  // a TXDELAY command: value
  std::uint8_t value = 0;
  std::vector<std::uint8_t> data;
};

class kiss_server {
 public:
  explicit kiss_server(const serve_limits& l) : limits_(l) {}
  kiss_server(const kiss_server&) = delete;
  kiss_server& operator=(const kiss_server&) = delete;
  ~kiss_server();

  // Listens on addr:port (port 0: one the system picks); false with a
  // one-line message.
  bool open(std::uint32_t addr, std::uint16_t port, std::string* error);
  std::uint16_t port() const { return net::local_port(listener_); }

  // Ends the wait of poll early.
  void wake() { waker_.poke(); }
  // Waits up to wait_ms for a connection, client input, room to send, or
  // wake; then serves them all.
  void poll(unsigned wait_ms);
  // A frame from the radio to every client.
  void broadcast(const std::uint8_t* data, std::size_t n);

  // The next item for the radio, oldest first; false when none came within
  // wait_ms, or at once after release_radio.
  bool take_for_radio(radio_item* item, unsigned wait_ms);
  // Ends every wait of take_for_radio, now and later: the sender stops.
  void release_radio();
  std::size_t queued();

  const serve_counts& counts() const { return counts_; }
  std::size_t client_count() const { return clients_.size(); }

 private:
  struct client {
    net::sock s = net::NO_SOCKET;
    kiss_tcp_decoder decoder;
    std::vector<std::uint8_t> out;
    std::size_t out_at = 0;  // out[0, out_at) is sent
    bool gone = false;
  };

  void accept_all();
  void read_from(client* c);
  void write_to(client* c);
  void take(client* c, kiss_tcp_event e);
  void enqueue(radio_item item);
  void drop_gone();

  serve_limits limits_;
  net::sock listener_ = net::NO_SOCKET;
  net::waker waker_;
  std::vector<client> clients_;
  serve_counts counts_;

  os::mutex queue_lock_;
  std::deque<radio_item> queue_;  // guarded by queue_lock_
  bool released_ = false;         // guarded by queue_lock_
  os::event queue_ready_;
};
