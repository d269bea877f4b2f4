// Shared set-up of the Nubix tests: a fresh simulated machine with HID.DLL in
// place, the library back in its loaded state, and a host that calls through
// flexnet_driver, with a receive thread of its own when a test wants one.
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
#include "frame/run.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_hid.h"
#include "usb/nubix.h"

namespace nubix_test {

using bytes = std::vector<std::uint8_t>;
using clock = std::chrono::steady_clock;

inline std::int64_t ms_since(clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
}

// Polls a condition that another thread makes true.
template <typename F>
bool eventually(F ready, int timeout_ms = 3000) {
  const auto start = clock::now();
  while (!ready()) {
    if (ms_since(start) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An RMNC data frame as the modem sends it, written independently of the
// driver's encoder.
inline bytes rmnc_frame(const bytes& data) {
  bytes out{0xC0, 0x20};
  auto put = [&out](std::uint8_t b) {
    if (b == 0xC0) {
      out.insert(out.end(), {0xDB, 0xDC});
    } else if (b == 0xDB) {
      out.insert(out.end(), {0xDB, 0xDD});
    } else {
      out.push_back(b);
    }
  };
  std::uint16_t crc = RMNC_PRESET;
  for (std::uint8_t b : data) {
    crc = rmnc_crc_update(crc, b);
    put(b);
  }
  put(static_cast<std::uint8_t>(crc >> 8));
  put(static_cast<std::uint8_t>(crc));
  out.push_back(0xC0);
  return out;
}

inline bytes payload(std::size_t n, std::uint8_t first = 0x41) {
  bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(first + i);
  return d;
}

// The host's receive thread: calls op_receive over and over and keeps what
// it answers.
class host_receiver {
 public:
  ~host_receiver() { join(); }

  void start() {
    run_ = true;
    thread_ = std::thread([this] {
      while (run_) {
        auto* f = reinterpret_cast<host_frame*>(flexnet_driver(CODE_RECEIVE, 0, 0, 0));
        if (f == nullptr) {
          ++nulls_;
          continue;
        }
        std::lock_guard<std::mutex> g(lock_);
        frames_.emplace_back(f->data, f->data + f->length);
        channels_.push_back(f->channel);
      }
    });
  }
  // Lets the thread end after its current call; that call must come back.
  void join() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }

  int nulls() const { return nulls_; }
  std::size_t frame_count() const {
    std::lock_guard<std::mutex> g(lock_);
    return frames_.size();
  }
  bytes frame(std::size_t i) const {
    std::lock_guard<std::mutex> g(lock_);
    return frames_.at(i);
  }
  std::uint8_t channel(std::size_t i) const {
    std::lock_guard<std::mutex> g(lock_);
    return channels_.at(i);
  }

 private:
  std::thread thread_;
  std::atomic<bool> run_{false};
  std::atomic<int> nulls_{0};
  mutable std::mutex lock_;
  std::vector<bytes> frames_;
  std::vector<std::uint8_t> channels_;
};

class NubixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    sim::hid_reset();
    frame_reset_loaded();
    drv_reset_loaded();
    handles_at_start_ = sim::open_handle_count();
  }

  void TearDown() override {
    // Whatever a test left running is stopped the way the host stops it.
    exit_driver();
    receiver.join();
    EXPECT_EQ(sim::live_thread_count(), 0u);
    EXPECT_EQ(sim::open_handle_count(), handles_at_start_);
    EXPECT_EQ(sim::hid_info_set_count(), 0u);
    EXPECT_EQ(sim::loaded_library_count(), 0u);
  }

  host_word call(host_word code, host_word channel = 0, host_word p1 = 0, host_word p2 = 0) {
    return flexnet_driver(code, channel, p1, p2);
  }
  host_word init(host_word channel = 0) {
    return call(CODE_INIT, channel, 0, reinterpret_cast<host_word>(&key));
  }
  void exit_driver() { call(CODE_EXIT, 0, reinterpret_cast<host_word>(&key)); }
  host_frame* receive() { return reinterpret_cast<host_frame*>(call(CODE_RECEIVE)); }
  bool send(const bytes& data, std::uint8_t txdelay = 0) {
    tx_frame.length = static_cast<std::int16_t>(data.size());
    tx_frame.txdelay = txdelay;
    std::copy(data.begin(), data.end(), tx_frame.data);
    return call(CODE_SEND) == 1;
  }
  std::uint8_t channel_state() { return static_cast<std::uint8_t>(call(CODE_CHANNEL_STATE)); }
  std::uint32_t saved(const char* name) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(key.get_dword(name, &v)) << name;
    return v;
  }

  sim::registry_key key;
  host_receiver receiver;

 private:
  std::size_t handles_at_start_ = 0;
};

}  // namespace nubix_test
