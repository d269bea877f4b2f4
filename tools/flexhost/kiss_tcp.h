// KISS over a TCP stream, as packet programs speak it to a network TNC: plain
// KISS framing with no check bytes, the command byte's high nibble the KISS
// port and its low nibble the command. serve decodes each client's stream
// with one kiss_tcp_decoder and sends it frames made by kiss_tcp_data_frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What ended with a byte of the stream. Everything but data and txdelay is
// dropped; the server counts each by its kind.
enum class kiss_tcp_event {
  none,        // the byte went into a frame, or was FEND padding
  data,        // a data frame for KISS port 0: frame() holds its bytes
  txdelay,     // TXDELAY for port 0: value() holds it (10 ms units)
  ignored,     // another command, another port, or a TXDELAY without one value
  too_long,    // more data bytes than a host frame holds
  bad_escape,  // FESC followed by neither TFEND nor TFESC
  garbage,     // bytes before the first FEND, or a data frame with no data
};

constexpr std::size_t KISS_TCP_MAX_DATA = 400;  // a host frame's data bytes

class kiss_tcp_decoder {
 public:
  kiss_tcp_event feed(std::uint8_t b);
  // The last data frame, until the next one ends.
  const std::vector<std::uint8_t>& frame() const { return done_; }
  std::uint8_t value() const { return value_; }
  // True while a frame has begun and not ended: a client that leaves now
  // leaves that much unsent.
  bool mid_frame() const { return in_frame_ && started_; }
  // True after bytes that came before any FEND, until one comes: a client
  // that leaves now sent only garbage.
  bool out_of_step() const { return garbage_; }

 private:
  kiss_tcp_event frame_end();

  std::vector<std::uint8_t> frame_;  // data bytes, unescaped
  std::vector<std::uint8_t> done_;
  int command_ = -1;  // -1: no command byte yet
  std::uint8_t value_ = 0;
  bool in_frame_ = false;  // a FEND has been seen
  bool started_ = false;   // a byte after the FEND
  bool escaped_ = false;
  bool bad_escape_ = false;
  bool too_long_ = false;
  bool garbage_ = false;  // bytes before the first FEND, not yet counted
};

// FEND, command 0x00, the data escaped, FEND.
std::vector<std::uint8_t> kiss_tcp_data_frame(const std::uint8_t* data, std::size_t n);
