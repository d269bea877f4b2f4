// Accounting of the loop test: frames sent with a sequence tag, the copies
// that come back, loss and round-trip times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The tag that ends the text of loop frame seq of count: " 17/100". Frame 0
// goes first and is not counted: it waits for the driver and the station to
// be ready (a serial driver's receive side, for one, needs a second to open
// the port).
std::string loop_tag(unsigned seq, unsigned count);
// Reads the tag (0 to count) back from the last bytes of a frame; false when
// the frame does not end with a tag of a loop of this count.
bool parse_loop_tag(const std::uint8_t* data, std::size_t length, unsigned count, unsigned* seq);

class loop_tally {
 public:
  explicit loop_tally(unsigned count);

  void sent(unsigned seq, double at_ms);

  enum class back { first, duplicate, unknown };
  // A frame that came back: its first copy counts, later ones are duplicates;
  // a tag that was never sent is unknown.
  back received(unsigned seq, double at_ms);
  bool came_back(unsigned seq) const;
  // The round trip of a frame that came back, else a negative number.
  double rtt_ms(unsigned seq) const;

  unsigned count() const { return count_; }
  unsigned sent_count() const { return sent_count_; }
  unsigned received_count() const { return received_count_; }
  unsigned lost() const { return sent_count_ - received_count_; }
  unsigned duplicates() const { return duplicates_; }
  unsigned unknown() const { return unknown_; }
  double loss_percent() const;
  // Round-trip times of the frames that came back; 0 when none did.
  double rtt_min_ms() const;
  double rtt_avg_ms() const;
  double rtt_max_ms() const;

 private:
  unsigned count_;
  unsigned sent_count_ = 0;
  unsigned received_count_ = 0;
  unsigned duplicates_ = 0;
  unsigned unknown_ = 0;
  std::vector<double> sent_at_;  // negative: not sent
  std::vector<double> rtt_;      // negative: not back
  double rtt_sum_ = 0, rtt_min_ = 0, rtt_max_ = 0;
};
