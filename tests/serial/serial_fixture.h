// Shared set-up of the serial driver tests: a freshly loaded library on a
// simulated machine with COM1 and COM3 present, a modem on COM1, and helpers
// that talk to the driver as the host does, through flexnet_driver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/driver_ops.h"
#include "frame/error_latch.h"
#include "frame/host_contract.h"
#include "frame/kiss.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_serial.h"
#include "tests/kiss_reference.h"

#if defined(SERIAL_PROFILE_VORNO)
constexpr bool VORNO = true;
#else
constexpr bool VORNO = false;
#endif

using bytes = std::vector<std::uint8_t>;

// Data bytes 0..n-1, offset by seed.
inline bytes payload(std::size_t n, std::uint8_t seed = 0) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

inline bytes frame_data(const host_frame* f) {
  return bytes(f->data, f->data + (f->length > 0 ? f->length : 0));
}

class serial_test : public ::testing::Test {
 protected:
  sim::registry_key key;
  std::size_t handles_at_start = 0;

  void SetUp() override {
    sim::reset();
    sim::clear_trace();
    sim::set_sleep_cap(10);
    sim::set_wait_cap(10);
    sim::serial_install({1, 3});
    sim::com(1).attach_modem();
    drv_reset_loaded();
    frame_reset_loaded();
    handles_at_start = sim::open_handle_count();
  }

  void TearDown() override {
    stop_receiver();
    host(CODE_EXIT, 0, key_word());
    EXPECT_EQ(sim::open_handle_count(), handles_at_start) << "a handle was left open";
    EXPECT_EQ(sim::com(1).overlapped_misuse(), 0);
  }

  static host_word host(std::uint32_t code, host_word channel = 0, host_word p1 = 0,
                        host_word p2 = 0) {
    return flexnet_driver(code, channel, p1, p2);
  }
  host_word key_word() { return reinterpret_cast<host_word>(&key); }

  // op_init with COM1 (or the given port) and the given variant.
  void init(std::uint32_t port = 1, std::uint32_t mode = KISS_SMACK, host_word channel = 0) {
    key.set_dword("Port", port);
    key.set_dword("Mode", mode);
    ASSERT_EQ(host(CODE_INIT, channel, 0, key_word()), 1u);
  }
  void host_exit() { host(CODE_EXIT, 0, key_word()); }

  host_frame* receive() { return reinterpret_cast<host_frame*>(host(CODE_RECEIVE)); }

  // Calls op_receive while the modem sends wire once the port is open and
  // polled (a port drops whatever arrives while it is closed, and the open
  // purges). An open whose line settings cannot be read queries the queues
  // once before its purge: two queries mean the poll has begun. Should the
  // poll never start, op_exit ends the wait.
  host_frame* receive_after_open(const bytes& wire) {
    const int polls = sim::calls("ClearCommError");
    std::thread modem([this, wire, polls] {
      if (eventually([polls] { return sim::calls("ClearCommError") > polls + 1; })) {
        sim::com(1).inject(wire);
      } else {
        ADD_FAILURE() << "the receive poll never started";
        host_exit();
      }
    });
    host_frame* f = receive();
    modem.join();
    return f;
  }

  // Opens the port the way the host does, by receiving a first frame.
  host_frame* open_with_frame(const bytes& data = payload(20)) {
    return receive_after_open(modem_frame(settings_variant(), data));
  }

  std::uint32_t settings_variant() {
    std::uint32_t v = 0;
    key.get_dword("Mode", &v);
    return v;
  }

  std::uint32_t saved(const char* name) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(key.get_dword(name, &v)) << name;
    return v;
  }

  host_frame* tx_buffer(host_word channel = 0) {
    return reinterpret_cast<host_frame*>(host(CODE_TX_BUFFER, channel));
  }

  // Fills tx_frame and sends it.
  host_word send(const bytes& data, std::uint8_t txdelay) {
    tx_frame.length = static_cast<std::int16_t>(data.size());
    tx_frame.txdelay = txdelay;
    std::copy(data.begin(), data.end(), tx_frame.data);
    return host(CODE_SEND);
  }

  std::uint8_t channel_state(host_word channel = 0) {
    return static_cast<std::uint8_t>(host(CODE_CHANNEL_STATE, channel));
  }

  // The host's receive thread: calls op_receive until it answers null.
  struct receiver {
    std::thread thread;
    std::mutex lock;
    std::vector<bytes> frames;
    std::vector<std::uint8_t> channels;
    std::atomic<bool> finished{false};
  };
  receiver rx;

  void start_receiver() {
    rx.finished = false;
    rx.thread = std::thread([this] {
      while (host_frame* f = receive()) {
        std::lock_guard<std::mutex> g(rx.lock);
        rx.frames.push_back(frame_data(f));
        rx.channels.push_back(f->channel);
      }
      rx.finished = true;
    });
  }
  void stop_receiver() {
    if (!rx.thread.joinable()) return;
    host_exit();
    rx.thread.join();
  }
  std::size_t received_count() {
    std::lock_guard<std::mutex> g(rx.lock);
    return rx.frames.size();
  }

  // Polls cond every millisecond for up to real_ms.
  template <typename Cond>
  static bool eventually(Cond cond, int real_ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static bool port_open(int n = 1) { return sim::com(n).is_open(); }

  // Waits until the last open of COM1 has raised RTS, its final step. (The
  // line itself rises briefly at open already, before the driver's settings.)
  static bool wait_line_up() {
    return eventually([] {
      const auto events = sim::com(1).events();
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->what == "SETRTS") return true;
        if (it->what == "open") return false;
      }
      return false;
    });
  }
};
