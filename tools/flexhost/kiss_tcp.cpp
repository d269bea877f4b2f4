/*
 * Decodes a KISS byte stream one byte at a time and encodes outgoing data frames. feed keeps the
 * framing state between calls. Each FEND closes whatever frame was open and opens a new one, so
 * back-to-back FENDs act as padding. frame_end judges a finished frame by its errors first, then
 * by port and command. A data frame is swapped into done_, so frame() stays valid until the next
 * data frame ends.
 */
#include "tools/flexhost/kiss_tcp.h"

#include "frame/kiss.h"

namespace {
constexpr std::uint8_t COMMAND_DATA = 0x00;
constexpr std::uint8_t COMMAND_TXDELAY = 0x01;
}  // namespace

kiss_tcp_event kiss_tcp_decoder::feed(std::uint8_t b) {
  if (b == FEND) {
    kiss_tcp_event e = kiss_tcp_event::none;
    // Bytes seen before the first FEND are reported at that FEND. After it, in_frame_ is never
    // cleared, so garbage can only come before the first FEND.
    if (garbage_) {
      e = kiss_tcp_event::garbage;
    } else if (in_frame_ && started_) {
      e = frame_end();
    }
    garbage_ = false;
    in_frame_ = true;
    started_ = escaped_ = bad_escape_ = too_long_ = false;
    command_ = -1;
    frame_.clear();
    return e;
  }
  // Bytes before any FEND are only flagged; none goes into a frame.
  if (!in_frame_) {
    garbage_ = true;
    return kiss_tcp_event::none;
  }
  started_ = true;
  if (escaped_) {
    escaped_ = false;
    if (b == TFEND) {
      b = FEND;
    } else if (b == TFESC) {
      b = FESC;
    } else {
      // The bad byte is dropped, but decoding goes on, and the frame is reported as bad_escape
      // when it ends.
      bad_escape_ = true;
      return kiss_tcp_event::none;
    }
  } else if (b == FESC) {
    escaped_ = true;
    return kiss_tcp_event::none;
  }
  // The first unescaped byte is the command; an escaped FEND as command gives 0xC0, whose nonzero
  // high nibble makes the frame ignored.
  if (command_ < 0) {
    command_ = b;
  } else if (frame_.size() < KISS_TCP_MAX_DATA) {
    frame_.push_back(b);
  } else {
    // Bytes past the limit are dropped, but the flag makes the whole frame too_long when it ends.
    too_long_ = true;
  }
  return kiss_tcp_event::none;
}

kiss_tcp_event kiss_tcp_decoder::frame_end() {
  // An escape cut by the FEND is as bad as a wrong one.
  if (bad_escape_ || escaped_) return kiss_tcp_event::bad_escape;
  if (too_long_) return kiss_tcp_event::too_long;
  // Another port's frame, or return (0xFF), which no port owns.
  if ((command_ & 0xF0) != 0) return kiss_tcp_event::ignored;
  if (command_ == COMMAND_DATA) {
    if (frame_.empty()) return kiss_tcp_event::garbage;
    // The swap hands the old done_ contents to frame_, which the next FEND clears.
    done_.swap(frame_);
    return kiss_tcp_event::data;
  }
  // TXDELAY counts only with exactly one value byte; an empty or longer one is ignored.
  if (command_ == COMMAND_TXDELAY && frame_.size() == 1) {
    value_ = frame_[0];
    return kiss_tcp_event::txdelay;
  }
  return kiss_tcp_event::ignored;
}

std::vector<std::uint8_t> kiss_tcp_data_frame(const std::uint8_t* data, std::size_t n) {
  std::vector<std::uint8_t> out;
  // Only a reservation: the worst case is 2n + 3 bytes, when every byte needs escaping, and the
  // vector grows past it if needed.
  out.reserve(n + n / 8 + 4);
  out.push_back(FEND);
  out.push_back(COMMAND_DATA);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    if (b == FEND || b == FESC) {
      out.push_back(FESC);
      out.push_back(b == FEND ? TFEND : TFESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(FEND);
  return out;
}
