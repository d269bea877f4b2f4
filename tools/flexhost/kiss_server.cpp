/*
 * The network-thread side of serving KISS over TCP. poll waits on the listener, a waker socket and
 * every client. It then feeds each client's input through its decoder, flushes pending output,
 * removes clients marked gone and accepts new connections last. Decoded data frames and TXDELAY
 * commands pass through enqueue into the lock-guarded queue, which take_for_radio empties on
 * another thread when queue_ready_ wakes it; once release_radio sets released_, every take returns
 * false. broadcast encodes a radio frame once, appends it to every client's buffer and tries to
 * send it at once. Clients are removed only in drop_gone, so indexes stay valid during a pass.
 */
#include "tools/flexhost/kiss_server.h"

#include <utility>

// Only the sockets need closing here; clients_ and the queue free themselves.
kiss_server::~kiss_server() {
  for (client& c : clients_) net::close_socket(c.s);
  net::close_socket(listener_);
}

bool kiss_server::open(std::uint32_t addr, std::uint16_t port, std::string* error) {
  if (!waker_.open(error)) return false;
  listener_ = net::listen_tcp(addr, port, error);
  return listener_ != net::NO_SOCKET;
}

void kiss_server::poll(unsigned wait_ms) {
  // Index layout of readable: 0 is the listener, 1 the waker, 2 + i client i. writable holds only
  // clients with unsent output, in client order, so its index is counted separately by w below.
  std::vector<net::sock> readable{listener_, waker_.socket()}, writable;
  for (const client& c : clients_) {
    readable.push_back(c.s);
    if (c.out_at < c.out.size()) writable.push_back(c.s);
  }
  std::vector<bool> can_read, can_write;
  // Sleeping the whole wait_ms after a failed wait keeps the caller's loop from spinning.
  if (!net::wait(readable, &can_read, writable, &can_write, wait_ms)) {
    os::sleep_ms(wait_ms);
    return;
  }
  // Draining keeps the waker's socket from staying readable and ending every later wait at once.
  if (can_read[1]) waker_.drain();
  // Clients first, by the index they had in the wait; accepting comes last
  // so that the indexes still hold.
  std::size_t w = 0;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    client& c = clients_[i];
    // Same test that built writable, so w tracks it: if clients 0 and 2 have output, writable[0]
    // is client 0 and writable[1] is client 2.
    const bool has_output = c.out_at < c.out.size();
    if (can_read[2 + i]) read_from(&c);
    // A client that read_from just found closed is not written to.
    if (has_output && can_write[w] && !c.gone) write_to(&c);
    if (has_output) ++w;
  }
  // Removal comes before accepting because erasing shifts the client indexes that can_read and
  // can_write refer to.
  drop_gone();
  if (can_read[0]) accept_all();
}

void kiss_server::accept_all() {
  for (;;) {
    const net::sock s = net::accept_client(listener_);
    if (s == net::NO_SOCKET) return;
    // Beyond max_clients, the listener and waker must also fit in one wait: with a capacity of 64,
    // the 62nd client is accepted (61 + 2 < 64) and the 63rd refused (62 + 2 >= 64). The loop goes
    // on until no connection is pending, so every waiting one is either taken or closed.
    if (clients_.size() >= limits_.max_clients || clients_.size() + 2 >= net::wait_capacity()) {
      net::close_socket(s);
      ++counts_.refused;
      continue;
    }
    client c;
    c.s = s;
    clients_.push_back(std::move(c));
    ++counts_.accepted;
  }
}

void kiss_server::read_from(client* c) {
  std::uint8_t buf[4096];
  for (;;) {
    // Reads until the socket would block, so one readable signal empties everything that has
    // arrived.
    const long n = net::receive(c->s, buf, sizeof buf);
    if (n == net::WOULD_BLOCK) return;
    if (n == net::CLOSED) {
      c->gone = true;
      return;
    }
    // Each byte's event is handled at once, because the decoder's frame() is replaced when the
    // next data frame ends.
    for (long i = 0; i < n; ++i) take(c, c->decoder.feed(buf[i]));
  }
}

void kiss_server::take(client* c, kiss_tcp_event e) {
  switch (e) {
    case kiss_tcp_event::none:
      return;
    case kiss_tcp_event::data: {
      radio_item item;
      // Copies the decoder's finished frame into the item before later bytes replace it.
      item.data = c->decoder.frame();
      enqueue(std::move(item));
      return;
    }
    case kiss_tcp_event::txdelay: {
      radio_item item;
      item.txdelay = true;
      item.value = c->decoder.value();
      enqueue(std::move(item));
      return;
    }
    // Rejected frames only count; the client stays connected.
    case kiss_tcp_event::ignored:
      ++counts_.ignored;
      return;
    case kiss_tcp_event::too_long:
      ++counts_.too_long;
      return;
    case kiss_tcp_event::bad_escape:
      ++counts_.bad_escape;
      return;
    case kiss_tcp_event::garbage:
      ++counts_.garbage;
      return;
  }
}

void kiss_server::enqueue(radio_item item) {
  {
    os::lock_guard g(queue_lock_);
    // A full queue drops just this item, and no wake-up is signalled for it.
    if (queue_.size() >= limits_.queue) {
      ++counts_.queue_full;
      return;
    }
    // TXDELAY commands and data frames are counted apart.
    ++(item.txdelay ? counts_.txdelays : counts_.queued);
    queue_.push_back(std::move(item));
  }
  // Set after the lock is released, so the woken sender can take the lock at once.
  queue_ready_.set();
}

bool kiss_server::take_for_radio(radio_item* item, unsigned wait_ms) {
  // The loop re-checks after every wake-up, since the event can fire with nothing left to take.
  const double deadline = os::now_ms() + wait_ms;
  for (;;) {
    {
      os::lock_guard g(queue_lock_);
      // Checked before the queue, so items still queued are never handed out after release.
      if (released_) return false;
      if (!queue_.empty()) {
        *item = std::move(queue_.front());
        queue_.pop_front();
        return true;
      }
    }
    const double left = deadline - os::now_ms();
    if (left <= 0) return false;
    // The + 1 keeps a fraction of a millisecond from rounding to a zero wait: 0.4 ms left waits 1
    // ms.
    queue_ready_.wait(static_cast<unsigned>(left) + 1);
  }
}

void kiss_server::release_radio() {
  {
    os::lock_guard g(queue_lock_);
    released_ = true;
  }
  // Wakes a sender blocked in wait so it sees released_ at once.
  queue_ready_.set();
}

std::size_t kiss_server::queued() {
  os::lock_guard g(queue_lock_);
  return queue_.size();
}

void kiss_server::broadcast(const std::uint8_t* data, std::size_t n) {
  // Counted once per radio frame, whatever the number of clients.
  ++counts_.to_clients;
  const std::vector<std::uint8_t> wire = kiss_tcp_data_frame(data, n);
  for (client& c : clients_) {
    // A fully sent buffer restarts from zero instead of growing.
    if (c.out_at == c.out.size()) {
      c.out.clear();
      c.out_at = 0;
    }
    c.out.insert(c.out.end(), wire.begin(), wire.end());
    // Sending at once may mark a slow or closed client gone; drop_gone then removes it, so this
    // runs on the network thread only.
    write_to(&c);
  }
  drop_gone();
}

void kiss_server::write_to(client* c) {
  while (c->out_at < c->out.size()) {
    const long n = net::send(c->s, c->out.data() + c->out_at, c->out.size() - c->out_at);
    if (n == net::CLOSED) {
      c->gone = true;
      return;
    }
    // Whatever stays unsent waits for poll to find the socket writable.
    if (n == net::WOULD_BLOCK || n == 0) break;
    c->out_at += static_cast<std::size_t>(n);
  }
  // With the default 64 KiB limit, a client holding more unsent bytes than that is dropped as
  // slow.
  if (c->out.size() - c->out_at > limits_.client_buffer) {
    ++counts_.slow;
    c->gone = true;
    return;
  }
  // Keep the buffer from growing with what has been sent.
  if (c->out_at > 0 && c->out_at * 2 >= c->out.size()) {
    // Erasing only once at least half is sent keeps the copying cheap: 1000 bytes with 600 sent
    // leaves 400 at the front.
    c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(c->out_at));
    c->out_at = 0;
  }
}

void kiss_server::drop_gone() {
  // i is not advanced after an erase, because the next client moves into slot i.
  for (std::size_t i = 0; i < clients_.size();) {
    client& c = clients_[i];
    if (!c.gone) {
      ++i;
      continue;
    }
    // What the client had begun of a frame goes with it.
    if (c.decoder.mid_frame()) ++counts_.cut;
    // Garbage is otherwise counted only when a FEND follows it, so a client that leaves before one
    // is counted here.
    if (c.decoder.out_of_step()) ++counts_.garbage;
    net::close_socket(c.s);
    ++counts_.left;
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}
