// The KISS decoder fed any byte stream, with either check or a variant that
// has none. Input: one byte choosing the variant (below 0x80: SMACK when even,
// RMNC when odd; from 0x80: one of four unknown variants), then segments of
// the stream, each opened by a byte h: with bit 7 clear, the next h bytes go
// in as they are; with bit 7 set, the next two bytes give a length (modulo
// 512) and that many data bytes follow, which go in as a frame with its check
// (SMACK when bit 0 is clear, else RMNC; bit 6 spoils the check). The framed
// segments let the fuzzer reach good checks, which it could not guess.
//
// Every frame the decoder accepts has 15 to 398 data bytes followed by a good
// check, and re-encodes to a transmission that decodes to the same frame. The
// decoder never touches the frame's channel and TX-delay bytes, and writes the
// length only when it accepts; ASan reports a write beyond rx_frame, which
// ends with its 400 data bytes.
#include <cstring>

#include "frame/host_contract.h"
#include "frame/kiss.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/kiss_reference.h"

namespace {

constexpr std::uint8_t CHANNEL_MARK = 0x5A;
constexpr std::uint8_t TXDELAY_MARK = 0xA5;
constexpr std::int16_t LENGTH_MARK = -7;

std::uint32_t variant_of(std::uint8_t b) {
  static const std::uint32_t unknown[4] = {2, 7, 0x80000000u, 0xFFFFFFFFu};
  return b < 0x80 ? b % 2 : unknown[b % 4];
}

bool has_good_check(std::uint32_t variant, const std::uint8_t* stored, int count) {
  std::uint16_t crc = variant == KISS_RMNC ? RMNC_PRESET : SMACK_PRESET;
  for (int i = 0; i < count; ++i)
    crc = variant == KISS_RMNC ? rmnc_crc_update(crc, stored[i]) : smack_crc_update(crc, stored[i]);
  return crc == (variant == KISS_RMNC ? RMNC_RESIDUE : SMACK_RESIDUE);
}

// Fills stream, whose storage lives from one input to the next: the target
// runs millions of times, and a heap allocation with ASan costs more than the
// decoding it feeds.
void stream_of(fuzz_input& in, std::vector<std::uint8_t>& stream) {
  stream.clear();
  while (!in.empty()) {
    const std::uint8_t h = in.byte();
    if ((h & 0x80) == 0) {
      std::size_t count = h;
      const std::uint8_t* raw = in.take(count);
      stream.insert(stream.end(), raw, raw + count);
      continue;
    }
    std::size_t length = in.byte();
    length = (length | static_cast<std::size_t>(in.byte()) << 8) % 512;
    const std::uint8_t* data = in.take(length);
    append_modem_frame(stream, (h & 1) != 0 ? KISS_RMNC : KISS_SMACK, data, length,
                       (h & 0x40) == 0);
  }
}

// Encodes the accepted frame again and feeds it back. The decoder stands in
// START after an accepted frame, and stands there again after the copy, with
// the same count and check, so the rest of the stream decodes as it would have.
void check_round_trip(kiss_decoder& dec, std::uint32_t variant) {
  host_frame sent{};
  sent.length = rx_frame.length;
  std::memcpy(sent.data, rx_frame.data, static_cast<std::size_t>(sent.length));
  kiss_encoder enc;
  kiss_put_data_frame(enc, variant, sent);
  FUZZ_REQUIRE(enc.count <= KISS_TX_BUFFER_SIZE, "%u bytes encoded", enc.count);
  for (std::uint32_t i = 0; i < enc.count; ++i) {
    const bool accepted = kiss_decoder_feed(dec, enc.buffer[i], variant);
    FUZZ_REQUIRE(accepted == (i + 1 == enc.count), "re-encoded frame accepted at byte %u of %u", i,
                 enc.count);
  }
  FUZZ_REQUIRE(rx_frame.length == sent.length, "length %d came back as %d", sent.length,
               rx_frame.length);
  FUZZ_REQUIRE(std::memcmp(rx_frame.data, sent.data, static_cast<std::size_t>(sent.length)) == 0,
               "re-encoded frame decodes to other data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  const std::uint32_t variant = variant_of(in.byte());
  static std::vector<std::uint8_t> stream;
  stream_of(in, stream);
  const bool known = variant == KISS_SMACK || variant == KISS_RMNC;
  kiss_decoder dec;
  rx_frame.length = LENGTH_MARK;
  rx_frame.channel = CHANNEL_MARK;
  rx_frame.txdelay = TXDELAY_MARK;
  std::int16_t last_length = LENGTH_MARK;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const bool accepted = kiss_decoder_feed(dec, stream[i], variant);
    FUZZ_REQUIRE(rx_frame.channel == CHANNEL_MARK && rx_frame.txdelay == TXDELAY_MARK,
                 "channel or TX delay written at byte %zu", i);
    if (!accepted) {
      FUZZ_REQUIRE(rx_frame.length == last_length, "length written without a frame at byte %zu", i);
      continue;
    }
    FUZZ_REQUIRE(known, "variant %u accepted a frame", variant);
    const int length = rx_frame.length;
    FUZZ_REQUIRE(length >= 15 && length <= 398, "accepted length %d", length);
    FUZZ_REQUIRE(has_good_check(variant, rx_frame.data, length + 2),
                 "accepted a frame with a bad check");
    check_round_trip(dec, variant);
    last_length = rx_frame.length;
  }
  return 0;
}
