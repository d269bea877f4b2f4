// The remote station of the simulated world: the modem's end of the KISS
// line, and a station on the air behind it that answers or digipeats every
// AX.25 frame it hears (ax25::station_reply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class kiss_station {
 public:
  // Bytes the driver wrote to the modem; answers the bytes the modem sends
  // back. Replies go out in the check variant of the frame they answer.
  std::vector<std::uint8_t> feed(const std::uint8_t* bytes, std::size_t n);

  unsigned frames_heard() const { return heard_; }
  unsigned bad_checks() const { return bad_; }
  unsigned answered() const { return answered_; }
  unsigned digipeated() const { return digipeated_; }
  unsigned txdelay_frames() const { return txdelays_; }
  int last_txdelay() const { return last_txdelay_; }  // -1: none yet

 private:
  void frame_done(std::vector<std::uint8_t>* out);

  std::vector<std::uint8_t> frame_;  // command byte first, unescaped
  bool in_frame_ = false;
  bool escaped_ = false;
  bool broken_ = false;
  unsigned heard_ = 0, bad_ = 0, answered_ = 0, digipeated_ = 0, txdelays_ = 0;
  int last_txdelay_ = -1;
};

// A KISS data frame with its check, as a modem sends it; rmnc picks the check.
std::vector<std::uint8_t> kiss_data_frame(bool rmnc, const std::vector<std::uint8_t>& data);
