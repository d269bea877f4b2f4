/*
 * Formats and parses the " seq/count" tag that ends each loop frame, and keeps the loop test's
 * tally. loop_tally indexes its per-frame vectors by seq directly, with slot 0 unused and -1 for
 * not sent or not back. A seq must go through sent before received, or its copy counts as unknown.
 * Round-trip minimum, maximum and sum are updated as frames come back, so the summary reads them
 * without a pass over the vectors.
 */
#include "tools/flexhost/loop_tally.h"

#include <algorithm>

std::string loop_tag(unsigned seq, unsigned count) {
  return " " + std::to_string(seq) + "/" + std::to_string(count);
}

bool parse_loop_tag(const std::uint8_t* data, std::size_t length, unsigned count, unsigned* seq) {
  const std::string suffix = "/" + std::to_string(count);
  // The shortest tag is a blank, one digit and the suffix.
  if (length < suffix.size() + 2) return false;
  std::size_t end = length - suffix.size();
  if (!std::equal(suffix.begin(), suffix.end(), data + end)) return false;
  std::size_t start = end;
  while (start > 0 && data[start - 1] >= '0' && data[start - 1] <= '9') --start;
  // One to ten digits behind a blank.
  if (start == end || end - start > 10 || start == 0 || data[start - 1] != ' ') return false;
  unsigned long long value = 0;
  // Ten digits at most, so the value cannot overflow unsigned long long.
  for (std::size_t i = start; i < end; ++i) value = value * 10 + (data[i] - '0');
  // With count 100 and a frame ending " 17/100", the suffix "/100" matches, the digits run back to
  // "17" behind a blank, giving seq 17; " 101/100" is rejected as above count.
  if (value > count) return false;
  *seq = static_cast<unsigned>(value);
  return true;
}

loop_tally::loop_tally(unsigned count)
    : count_(count), sent_at_(count + 1, -1.0), rtt_(count + 1, -1.0) {}

void loop_tally::sent(unsigned seq, double at_ms) {
  // Out-of-range or already sent seqs are ignored, so the first send time stands.
  if (seq < 1 || seq > count_ || sent_at_[seq] >= 0) return;
  sent_at_[seq] = at_ms;
  ++sent_count_;
}

loop_tally::back loop_tally::received(unsigned seq, double at_ms) {
  if (seq < 1 || seq > count_ || sent_at_[seq] < 0) {
    ++unknown_;
    return back::unknown;
  }
  if (rtt_[seq] >= 0) {
    ++duplicates_;
    return back::duplicate;
  }
  // A copy cannot come back before it left; clocks of two threads may
  // differ by a tick.
  const double rtt = at_ms > sent_at_[seq] ? at_ms - sent_at_[seq] : 0.0;
  rtt_[seq] = rtt;
  // The first frame back sets both minimum and maximum.
  rtt_min_ = received_count_ == 0 ? rtt : std::min(rtt_min_, rtt);
  rtt_max_ = received_count_ == 0 ? rtt : std::max(rtt_max_, rtt);
  rtt_sum_ += rtt;
  ++received_count_;
  return back::first;
}

bool loop_tally::came_back(unsigned seq) const { return rtt_ms(seq) >= 0; }

double loop_tally::rtt_ms(unsigned seq) const {
  return seq >= 1 && seq <= count_ ? rtt_[seq] : -1.0;
}

double loop_tally::loss_percent() const {
  // received only counts seqs that were sent, so lost() cannot go below zero.
  return sent_count_ == 0 ? 0.0 : 100.0 * lost() / sent_count_;
}

double loop_tally::rtt_min_ms() const { return rtt_min_; }
double loop_tally::rtt_max_ms() const { return rtt_max_; }
double loop_tally::rtt_avg_ms() const {
  return received_count_ == 0 ? 0.0 : rtt_sum_ / received_count_;
}
