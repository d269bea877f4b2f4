// serve's KISS-over-TCP decoder fed any byte stream, against a model written
// the other way round: the stream cut at every FEND, each piece unescaped
// whole and then judged. The two must give the same events in the same order
// with the same frames and TXDELAY values, agree on whether a frame is left
// unfinished at the end, and every data frame must come back unchanged
// through the encoder.
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/flexhost/kiss_tcp.h"

namespace {

using bytes = std::vector<std::uint8_t>;

struct event {
  kiss_tcp_event kind;
  bytes data;  // data frames: the frame; TXDELAY: its value
  bool operator==(const event& o) const { return kind == o.kind && data == o.data; }
};

event judge(const bytes& piece) {
  bytes plain;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != 0xDB) {
      plain.push_back(piece[i]);
      continue;
    }
    if (i + 1 == piece.size() || (piece[i + 1] != 0xDC && piece[i + 1] != 0xDD))
      return {kiss_tcp_event::bad_escape, {}};
    plain.push_back(piece[++i] == 0xDC ? 0xC0 : 0xDB);
  }
  const std::uint8_t command = plain[0];
  const bytes data(plain.begin() + 1, plain.end());
  if (data.size() > KISS_TCP_MAX_DATA) return {kiss_tcp_event::too_long, {}};
  if (command == 0x00)
    return data.empty() ? event{kiss_tcp_event::garbage, {}} : event{kiss_tcp_event::data, data};
  if (command == 0x01 && data.size() == 1) return {kiss_tcp_event::txdelay, data};
  return {kiss_tcp_event::ignored, {}};
}

std::vector<event> model(const bytes& in, bool* unfinished) {
  std::vector<event> out;
  std::size_t start = 0;
  bool framed = false;  // a FEND has been seen
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != 0xC0) continue;
    const bytes piece(in.begin() + static_cast<std::ptrdiff_t>(start),
                      in.begin() + static_cast<std::ptrdiff_t>(i));
    if (i == in.size()) {
      *unfinished = framed && !piece.empty();
      break;
    }
    if (!framed && !piece.empty()) out.push_back({kiss_tcp_event::garbage, {}});
    if (framed && !piece.empty()) out.push_back(judge(piece));
    framed = true;
    start = i + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bytes in(data, data + size);
  kiss_tcp_decoder d;
  std::vector<event> got;
  for (std::uint8_t b : in) {
    const kiss_tcp_event e = d.feed(b);
    if (e == kiss_tcp_event::none) continue;
    if (e == kiss_tcp_event::data) {
      if (d.frame().empty() || d.frame().size() > KISS_TCP_MAX_DATA) std::abort();
      // Back through the encoder and a fresh decoder: the same frame.
      const bytes wire = kiss_tcp_data_frame(d.frame().data(), d.frame().size());
      kiss_tcp_decoder again;
      kiss_tcp_event last = kiss_tcp_event::none;
      for (std::uint8_t w : wire) last = again.feed(w);
      if (last != kiss_tcp_event::data || again.frame() != d.frame()) std::abort();
    }
    got.push_back({e, e == kiss_tcp_event::data      ? d.frame()
                      : e == kiss_tcp_event::txdelay ? bytes{d.value()}
                                                     : bytes{}});
  }
  bool unfinished = false;
  if (model(in, &unfinished) != got || unfinished != d.mid_frame()) std::abort();
  return 0;
}
