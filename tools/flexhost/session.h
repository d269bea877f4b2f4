// The host's side of the driver contract: op_init first, op_receive on a
// thread of its own until it answers null after op_exit, op_tx_buffer then
// fill then op_send, op_exit at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "tools/flexhost/host_os.h"
#include "tools/flexhost/link.h"

class session {
 public:
  explicit session(std::uint32_t channel) : channel_(channel) {}
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();

  word call(word code, word p1 = 0, word p2 = 0) { return link_call(code, channel_, p1, p2); }
  std::uint32_t init(word key);
  bool start_receiving();
  bool next_frame(os::received_frame* f, unsigned wait_ms) { return frames_.take(f, wait_ms); }
  // notify(arg) is called on the receive thread after each frame; set it
  // before start_receiving.
  void on_frame(void (*notify)(void*), void* arg) { frames_.on_put(notify, arg); }

  enum class send_result { sent, refused, busy };
  // Asks for the transmit frame until the driver hands it out (at most
  // wait_ms), fills it and sends it; *sent_at is when op_send was called.
  send_result send(const std::vector<std::uint8_t>& data, std::uint8_t txdelay, unsigned wait_ms,
                   double* sent_at = nullptr);
  // op_exit; returns once the receive thread has had its null answer.
  void exit(word key);

  // Null answers of op_receive before op_exit: the modem could not be opened.
  unsigned receive_nulls() const { return nulls_.load(); }
  bool exited() const { return exit_done_.load(); }

 private:
  static void receive_loop(void* self);

  std::uint32_t channel_;
  os::thread receiver_;
  os::mailbox frames_;
  std::atomic<bool> receiving_{false};
  std::atomic<bool> exit_started_{false};
  std::atomic<bool> exit_done_{false};
  std::atomic<unsigned> nulls_{0};
};
