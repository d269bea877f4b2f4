#include "tools/flexhost/session.h"

#include <cstring>

#include "frame/host_contract.h"

namespace {
const host_frame* frame_at(word answer) { return reinterpret_cast<const host_frame*>(answer); }
}  // namespace

session::~session() {
  // The receive thread ends only after op_exit; a session left without one
  // (an error on the way) must not leave the thread blocked in the driver.
  if (receiving_.load() && !exit_done_.load()) exit(0);
  receiver_.join();
}

std::uint32_t session::init(word key) {
  return static_cast<std::uint32_t>(link_call(CODE_INIT, channel_, 0, key));
}

bool session::start_receiving() {
  receiving_.store(true);
  if (receiver_.start(receive_loop, this)) return true;
  receiving_.store(false);
  return false;
}

void session::receive_loop(void* arg) {
  auto* s = static_cast<session*>(arg);
  for (;;) {
    const bool after_exit = s->exit_done_.load();
    const word answer = s->call(CODE_RECEIVE);
    if (answer != 0) {
      // The driver refills its frame on the next call: copy it now.
      const host_frame* f = frame_at(answer);
      os::received_frame r;
      const int length = f->length < 0                 ? 0
                         : f->length > HOST_FRAME_DATA ? HOST_FRAME_DATA
                                                       : f->length;
      r.data.assign(f->data, f->data + length);
      r.channel = f->channel;
      r.txdelay = f->txdelay;
      r.at_ms = os::now_ms();
      r.at_wall_us = os::wall_us();
      s->frames_.put(std::move(r));
      continue;
    }
    if (after_exit) return;
    if (s->exit_started_.load()) {
      os::sleep_ms(1);
    } else {
      // The modem cannot be opened now; the next call tries again.
      s->nulls_.fetch_add(1);
      os::sleep_ms(100);
    }
  }
}

session::send_result session::send(const std::vector<std::uint8_t>& data, std::uint8_t txdelay,
                                   unsigned wait_ms, double* sent_at) {
  const double deadline = os::now_ms() + wait_ms;
  for (;;) {
    const word answer = call(CODE_TX_BUFFER);
    if (answer != 0) {
      auto* f = reinterpret_cast<host_frame*>(answer);
      f->length = static_cast<std::int16_t>(data.size());
      f->txdelay = txdelay;
      if (!data.empty()) std::memcpy(f->data, data.data(), data.size());
      if (sent_at != nullptr) *sent_at = os::now_ms();
      return (call(CODE_SEND) & 0xFF) == 1 ? send_result::sent : send_result::refused;
    }
    if (os::now_ms() >= deadline) return send_result::busy;
    os::sleep_ms(10);
  }
}

void session::exit(word key) {
  exit_started_.store(true);
  call(CODE_EXIT, key);
  exit_done_.store(true);
  receiver_.join();
  receiving_.store(false);
}
