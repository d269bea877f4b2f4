// KISS data frames as a modem sends them, written apart from the driver's
// encoder so that a fault there cannot hide itself in the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/kiss.h"

// A data frame in the given variant; good = false spoils the check.
inline std::vector<std::uint8_t> modem_frame(std::uint32_t variant,
                                             const std::vector<std::uint8_t>& data,
                                             bool good = true) {
  const bool rmnc = variant == KISS_RMNC;
  std::uint16_t crc = rmnc ? RMNC_PRESET : SMACK_PRESET;
  std::vector<std::uint8_t> out{FEND, rmnc ? KISS_CMD_RMNC : KISS_CMD_SMACK};
  auto put = [&out](std::uint8_t b) {
    if (b == FEND || b == FESC) {
      out.push_back(FESC);
      out.push_back(b == FEND ? TFEND : TFESC);
    } else {
      out.push_back(b);
    }
  };
  for (std::uint8_t b : data) {
    crc = rmnc ? rmnc_crc_update(crc, b) : smack_crc_update(crc, b);
    put(b);
  }
  if (!good) crc ^= 0x0100;
  put(static_cast<std::uint8_t>(rmnc ? crc >> 8 : crc));
  put(static_cast<std::uint8_t>(rmnc ? crc : crc >> 8));
  out.push_back(FEND);
  return out;
}
