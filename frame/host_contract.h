// What the FlexNet host and a driver library exchange through flexnet_driver.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

using plat::host_word;

enum host_code : std::uint32_t {
  CODE_INTERFACE = 1,
  CODE_IDENT = 2,
  CODE_VERSION = 3,
  CODE_CONFIG_DIALOG = 4,
  CODE_CHANNEL_LABEL = 5,
  CODE_INIT = 6,
  CODE_CHANNEL_COUNT = 7,
  CODE_EXIT = 8,
  CODE_CHANNEL_READY = 9,
  CODE_SET_CHANNEL_WORD = 10,
  CODE_STATISTICS = 11,
  CODE_CHANNEL_STATE = 12,
  CODE_SPEED_CODE = 13,
  CODE_NOP14 = 14,
  CODE_NOP15 = 15,
  CODE_RECEIVE = 16,
  CODE_TX_BUFFER = 17,
  CODE_SEND = 18,
  CODE_GET_TXDELAY = 19,
  CODE_GET_CHANNEL_WORD = 20,
  CODE_BITRATE = 21,
  CODE_SET_TXDELAY = 22,
};

enum : std::uint8_t {
  STATE_DCD = 0x10,
  STATE_TX_BUSY = 0x20,
  STATE_RX_PENDING = 0x40,
  // Answer of op_channel_state for a channel this library does not serve.
  STATE_WRONG_CHANNEL = 5,
};

constexpr int HOST_FRAME_DATA = 400;

#pragma pack(push, 1)
struct host_frame {
  std::int16_t length;
  std::uint8_t channel;
  std::uint8_t txdelay;  // 10 ms units
  std::uint8_t data[HOST_FRAME_DATA];
};

struct driver_stats {
  std::uint8_t reserved0[16];
  std::uint32_t rx_frames;
  std::uint8_t reserved1[20];
};
#pragma pack(pop)

static_assert(sizeof(host_frame) == 404, "host_frame is 404 bytes");
static_assert(offsetof(host_frame, length) == 0, "length at 0");
static_assert(offsetof(host_frame, channel) == 2, "channel at 2");
static_assert(offsetof(host_frame, txdelay) == 3, "txdelay at 3");
static_assert(offsetof(host_frame, data) == 4, "data at 4");
static_assert(sizeof(driver_stats) == 40, "driver_stats is 40 bytes");
static_assert(offsetof(driver_stats, rx_frames) == 16, "rx_frames at 16");

// Module state of the entry point, shared with the drivers.
struct frame_state {
  // Read by every call's dispatch; a host may go on calling from its other
  // threads while op_init replaces it.
  std::atomic<std::uint8_t> base_channel{0};
  // The last op_tx_buffer's channel and answer, stamped by op_send: two
  // sending threads may ask for the buffer at once.
  std::atomic<std::uint8_t> pending_tx_channel{0};
  std::atomic<host_frame*> pending_tx_frame{nullptr};
  std::uint16_t channel_word;
};
extern frame_state g_frame;
extern host_frame rx_frame;
extern host_frame tx_frame;

// The statistics record is read by the host through a pointer while the
// receive thread counts in it and another thread may clear it, so every
// change goes through these.
driver_stats* stats_record();
void stats_count_rx_frame();
void stats_clear(std::size_t bytes);

// Back to the state of a freshly loaded library (tests only; no thread may run).
void frame_reset_loaded();

extern "C" host_word flexnet_driver(host_word code, host_word channel, host_word p1, host_word p2);
