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

extern std::uint8_t kiss_tx_buffer[KISS_TX_BUFFER_SIZE];
extern std::uint32_t kiss_tx_count;

void kiss_encoder_reset();
void kiss_put_escaped(std::uint8_t b);
void kiss_put_txdelay(std::uint8_t value);
void kiss_put_data_frame(std::uint32_t variant, const host_frame& frame);

enum kiss_state : std::int32_t { HUNT = 0, START = 1, DATA = 2, ESCAPE = 3 };

// Feeds one received byte; true when it completed a frame with a good check,
// which then stands in rx_frame with its length set.
bool kiss_decoder_feed(std::uint8_t b, std::uint32_t variant);
// May be called from the sending thread while the receive thread decodes:
// the frame in progress is then lost, nothing else.
void kiss_decoder_reset();
bool kiss_decoder_hunting();

// Back to the loaded state (tests only).
void kiss_reset_loaded();
