// KISS framing with the SMACK and RMNC frame checks. Pure code: no system call.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/host_contract.h"

enum : std::uint8_t {
  FEND = 0xC0,
  FESC = 0xDB,
  TFEND = 0xDC,
  TFESC = 0xDD,
  KISS_CMD_SMACK = 0x80,
  KISS_CMD_RMNC = 0x20,
  KISS_CMD_TXDELAY = 0x01,
};

enum kiss_variant : std::uint32_t { KISS_SMACK = 0, KISS_RMNC = 1 };

constexpr std::uint16_t SMACK_PRESET = 0xA001;
constexpr std::uint16_t RMNC_PRESET = 0xDEFD;
constexpr std::uint16_t SMACK_RESIDUE = 0x0000;
constexpr std::uint16_t RMNC_RESIDUE = 0x7070;

extern const std::uint16_t smack_crc_table[256];
extern const std::uint16_t rmnc_crc_table[256];

inline std::uint16_t smack_crc_update(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>(smack_crc_table[(crc ^ b) & 0xFF] ^ (crc >> 8));
}
inline std::uint16_t rmnc_crc_update(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>(((crc << 8) & 0xFFFF) ^
                                    rmnc_crc_table[((crc >> 8) ^ b) & 0xFF]);
}

// The longest transmission a host frame can produce: a TXDELAY frame with an
// escaped value (4), then FEND, command, 400 data bytes and two check bytes
// all escaped, FEND (807).
constexpr std::uint32_t KISS_TX_BUFFER_SIZE = 811;

// The encoder's output, owned by whoever encodes (a driver: the thread that
// holds its transmit slot).
struct kiss_encoder {
  std::uint8_t buffer[KISS_TX_BUFFER_SIZE];
  std::uint32_t count = 0;
};

void kiss_encoder_reset(kiss_encoder& e);
void kiss_put_escaped(kiss_encoder& e, std::uint8_t b);
void kiss_put_txdelay(kiss_encoder& e, std::uint8_t value);
void kiss_put_data_frame(kiss_encoder& e, std::uint32_t variant, const host_frame& frame);

enum kiss_state : std::int32_t { HUNT = 0, START = 1, DATA = 2, ESCAPE = 3 };

// The decoder's state, owned by its caller; zero is hunting, so a fresh value
// is a reset. Plain fields: one thread feeds it. Another thread that wants
// the frame in progress dropped asks through kiss_receiver.
struct kiss_decoder {
  std::int32_t state = HUNT;
  std::int32_t count = 0;
  std::uint16_t crc = 0;
};

// Feeds one received byte; true when it completed a frame with a good check,
// which then stands in rx_frame with its length set.
bool kiss_decoder_feed(kiss_decoder& d, std::uint8_t b, std::uint32_t variant);
inline bool kiss_decoder_hunting(const kiss_decoder& d) { return d.state == HUNT; }

// A decoder with a receive thread that feeds it and other threads that may
// look whether a frame is in progress and ask for it to be dropped. The
// receive thread carries a requested reset out before it feeds its next byte:
// a frame in progress when the request is made never completes, and nothing
// else is lost.
struct kiss_receiver {
  kiss_decoder decoder;  // the receive thread only
  // RX_IN_FRAME: written by the receive thread when the decoder leaves or
  // enters HUNT. RX_RESET_REQUESTED: raised by any thread, taken by the
  // receive thread. One word, changed by read-modify-write only, so that
  // neither writer can lose the other's bit.
  std::atomic<std::uint8_t> shared{0};
};
enum : std::uint8_t { RX_RESET_REQUESTED = 1, RX_IN_FRAME = 2 };

// Receive thread: carries out a pending request, then feeds b.
bool kiss_receiver_feed(kiss_receiver& r, std::uint8_t b, std::uint32_t variant);
// Receive thread: drops the frame in progress now, and any request with it.
void kiss_receiver_reset(kiss_receiver& r);
// Any thread.
inline void kiss_receiver_request_reset(kiss_receiver& r) {
  r.shared.fetch_or(RX_RESET_REQUESTED, std::memory_order_relaxed);
}
// Any thread: no frame in progress, or one that is to be dropped.
inline bool kiss_receiver_hunting(const kiss_receiver& r) {
  const std::uint8_t v = r.shared.load(std::memory_order_relaxed);
  return (v & RX_RESET_REQUESTED) != 0 || (v & RX_IN_FRAME) == 0;
}
