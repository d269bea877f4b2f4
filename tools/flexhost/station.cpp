/*
 * Plays the modem's side of a KISS line. feed unescapes the driver's bytes into frames bounded by
 * FEND and keeps in_frame_, escaped_ and broken_ between calls, so a frame may come split over
 * several reads. Each finished frame goes to frame_done, which records TXDELAY commands, checks
 * the CRC of SMACK or RMNC data frames and asks ax25::station_reply for a reply; kiss_data_frame
 * wraps that reply in the same check variant, ready for the wire.
 */
#include "tools/flexhost/station.h"

#include "frame/kiss.h"
#include "tools/flexhost/ax25.h"

std::vector<std::uint8_t> kiss_data_frame(bool rmnc, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out{FEND, rmnc ? KISS_CMD_RMNC : KISS_CMD_SMACK};
  auto put = [&out](std::uint8_t b) {
    if (b == FEND || b == FESC) {
      out.push_back(FESC);
      out.push_back(b == FEND ? TFEND : TFESC);
    } else {
      out.push_back(b);
    }
  };
  // The CRC covers the unescaped data only; the check bytes are then escaped like data, so a check
  // byte equal to FEND goes out as FESC TFEND.
  std::uint16_t crc = rmnc ? RMNC_PRESET : SMACK_PRESET;
  for (std::uint8_t b : data) {
    crc = rmnc ? rmnc_crc_update(crc, b) : smack_crc_update(crc, b);
    put(b);
  }
  // RMNC sends its check high byte first, SMACK low byte first.
  put(static_cast<std::uint8_t>(rmnc ? crc >> 8 : crc));
  put(static_cast<std::uint8_t>(rmnc ? crc : crc >> 8));
  out.push_back(FEND);
  return out;
}

std::vector<std::uint8_t> kiss_station::feed(const std::uint8_t* bytes, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    // A FEND both closes the current frame and opens the next, so one FEND between frames is
    // enough.
    if (b == FEND) {
      if (in_frame_) frame_done(&out);
      in_frame_ = true;
      escaped_ = broken_ = false;
      frame_.clear();
    } else if (!in_frame_) {
      continue;
    } else if (escaped_) {
      escaped_ = false;
      if (b == TFEND || b == TFESC) {
        frame_.push_back(b == TFEND ? FEND : FESC);
      } else {
        // A bad escape marks the frame broken but still reads on to its closing FEND, where the
        // frame is counted as bad.
        broken_ = true;
      }
    } else if (b == FESC) {
      escaped_ = true;
    } else {
      frame_.push_back(b);
    }
  }
  return out;
}

void kiss_station::frame_done(std::vector<std::uint8_t>* out) {
  if (frame_.empty()) return;  // FEND padding between frames
  const std::uint8_t command = frame_[0];
  if (command == KISS_CMD_TXDELAY && frame_.size() == 2 && !broken_) {
    ++txdelays_;
    last_txdelay_ = frame_[1];
    return;
  }
  if (command != KISS_CMD_SMACK && command != KISS_CMD_RMNC) return;
  const bool rmnc = command == KISS_CMD_RMNC;
  if (broken_ || frame_.size() < 3) {
    ++bad_;
    return;
  }
  std::uint16_t crc = rmnc ? RMNC_PRESET : SMACK_PRESET;
  for (std::size_t i = 1; i < frame_.size(); ++i)
    crc = rmnc ? rmnc_crc_update(crc, frame_[i]) : smack_crc_update(crc, frame_[i]);
  // A CRC run over the data and its received check ends at a fixed residue when the check is
  // right, so the check bytes need not be split off first.
  if (crc != (rmnc ? RMNC_RESIDUE : SMACK_RESIDUE)) {
    ++bad_;
    return;
  }
  ++heard_;
  std::vector<std::uint8_t> reply;
  // Leaves out the command byte and the two check bytes; a 3-byte frame gives 0.
  const std::size_t length = frame_.size() - 3;
  switch (ax25::station_reply(frame_.data() + 1, length, &reply)) {
    case ax25::reply_kind::answer:
      ++answered_;
      break;
    case ax25::reply_kind::digipeat:
      ++digipeated_;
      break;
    case ax25::reply_kind::none:
      return;
  }
  const std::vector<std::uint8_t> wire = kiss_data_frame(rmnc, reply);
  out->insert(out->end(), wire.begin(), wire.end());
}
