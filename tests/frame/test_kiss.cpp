#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/host_contract.h"
#include "frame/kiss.h"

namespace {

using bytes = std::vector<std::uint8_t>;

std::uint16_t reflected_table_entry(std::uint16_t poly, int i) {
  auto c = static_cast<std::uint16_t>(i);
  for (int r = 0; r < 8; ++r) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ poly) : c >> 1;
  return c;
}

class Kiss : public ::testing::Test {
 protected:
  // The codec's state is its caller's: here one decoder and one encoder for
  // each test.
  static kiss_decoder dec;
  static kiss_encoder enc;

  void SetUp() override {
    frame_reset_loaded();
    reset_decoder();
  }

  static void reset_decoder() { dec = kiss_decoder{}; }
  static bytes encoded() { return bytes(enc.buffer, enc.buffer + enc.count); }

  static host_frame frame_of(const bytes& data) {
    host_frame f{};
    f.length = static_cast<std::int16_t>(data.size());
    // An empty vector's data() may be null, which memcpy must not get.
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    return f;
  }

  static bytes encode(std::uint32_t variant, const bytes& data) {
    kiss_encoder_reset(enc);
    kiss_put_data_frame(enc, variant, frame_of(data));
    return encoded();
  }

  // Feeds the stream and collects every frame the decoder completes.
  static std::vector<bytes> decode(const bytes& stream, std::uint32_t variant) {
    std::vector<bytes> frames;
    for (std::uint8_t b : stream)
      if (kiss_decoder_feed(dec, b, variant))
        frames.emplace_back(rx_frame.data, rx_frame.data + rx_frame.length);
    return frames;
  }

  static bytes counting(std::size_t n) {
    bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return d;
  }
};

kiss_decoder Kiss::dec;
kiss_encoder Kiss::enc;

TEST_F(Kiss, TablesFollowTheirDefiningFormulas) {
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(smack_crc_table[i], reflected_table_entry(0xA001, i)) << i;
    EXPECT_EQ(rmnc_crc_table[i], reflected_table_entry(0x8408, i) ^ 0x0F87) << i;
  }
  EXPECT_EQ(smack_crc_table[1], 0xC0C1);
  EXPECT_EQ(smack_crc_table[128], 0xA001);
  EXPECT_EQ(smack_crc_table[255], 0x4040);
  EXPECT_EQ(rmnc_crc_table[0], 0x0F87);
  EXPECT_EQ(rmnc_crc_table[1], 0x1E0E);
  EXPECT_EQ(rmnc_crc_table[2], 0x2C95);
  EXPECT_EQ(rmnc_crc_table[128], 0x8B8F);
  EXPECT_EQ(rmnc_crc_table[255], 0x00FF);
}

TEST_F(Kiss, CheckVectorsAndPresets) {
  struct vec {
    const char* text;
    std::uint16_t smack, rmnc;
  } const vectors[] = {{"abc", 0x9738, 0x431C}, {"123456789", 0xBB3D, 0x9FB5}};
  for (const vec& v : vectors) {
    std::uint16_t s = 0x0000, r = 0xFFFF;
    for (const char* p = v.text; *p; ++p) {
      s = smack_crc_update(s, static_cast<std::uint8_t>(*p));
      r = rmnc_crc_update(r, static_cast<std::uint8_t>(*p));
    }
    EXPECT_EQ(s, v.smack) << v.text;
    EXPECT_EQ(r, v.rmnc) << v.text;
  }
  EXPECT_EQ(smack_crc_update(0x0000, KISS_CMD_SMACK), SMACK_PRESET);
  EXPECT_EQ(rmnc_crc_update(0xFFFF, KISS_CMD_RMNC), RMNC_PRESET);
}

TEST_F(Kiss, EncoderWireBytes) {
  EXPECT_EQ(encode(KISS_SMACK, {0x61, 0x62, 0x63}),
            (bytes{0xC0, 0x80, 0x61, 0x62, 0x63, 0x11, 0x57, 0xC0}));
  EXPECT_EQ(encode(KISS_RMNC, {0x61, 0x62, 0x63}),
            (bytes{0xC0, 0x20, 0x61, 0x62, 0x63, 0xDB, 0xDD, 0x54, 0xC0}));

  // Special data bytes go out escaped, but the check covers them unescaped.
  bytes special = encode(KISS_SMACK, {0xC0, 0xDB});
  ASSERT_GE(special.size(), 6u);
  EXPECT_EQ(bytes(special.begin() + 2, special.begin() + 6), (bytes{0xDB, 0xDC, 0xDB, 0xDD}));
  std::uint16_t crc = smack_crc_update(smack_crc_update(SMACK_PRESET, 0xC0), 0xDB);
  bytes check;
  for (std::uint8_t b : {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)}) {
    if (b == FEND)
      check.insert(check.end(), {FESC, TFEND});
    else if (b == FESC)
      check.insert(check.end(), {FESC, TFESC});
    else
      check.push_back(b);
  }
  EXPECT_EQ(bytes(special.begin() + 6, special.end() - 1), check);

  kiss_encoder_reset(enc);
  kiss_put_txdelay(enc, 192);
  EXPECT_EQ(encoded(), (bytes{0xC0, 0x01, 0xDB, 0xDC}));

  // No data bytes for a length of 0 or below.
  for (std::int16_t len : {0, -5}) {
    host_frame f{};
    f.length = len;
    f.data[0] = 0x55;
    kiss_encoder_reset(enc);
    kiss_put_data_frame(enc, KISS_RMNC, f);
    bytes out = encoded();
    bytes empty = encode(KISS_RMNC, {});
    EXPECT_EQ(out, empty) << len;
  }
}

TEST_F(Kiss, LongestTransmissionFitsTheBuffer) {
  // A TXDELAY value and 400 data bytes that all need escaping.
  host_frame f = frame_of(bytes(400, 0xC0));
  kiss_encoder_reset(enc);
  kiss_put_txdelay(enc, 0xDB);
  kiss_put_data_frame(enc, KISS_SMACK, f);
  EXPECT_LE(enc.count, KISS_TX_BUFFER_SIZE);
  EXPECT_EQ(enc.buffer[enc.count - 1], FEND);
  EXPECT_GE(enc.count, 4u + 805u);  // the check bytes may or may not need escaping
  EXPECT_EQ(bytes(enc.buffer, enc.buffer + 6), (bytes{0xC0, 0x01, 0xDB, 0xDD, 0xC0, 0x80}));
  for (std::uint32_t i = 0; i < 400; ++i) {
    ASSERT_EQ(enc.buffer[6 + 2 * i], FESC) << i;
    ASSERT_EQ(enc.buffer[7 + 2 * i], TFEND) << i;
  }
}

TEST_F(Kiss, EveryByteValueRoundTripsInBothVariants) {
  for (std::uint32_t variant : {KISS_SMACK, KISS_RMNC}) {
    bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto frames = decode(encode(variant, all), variant);
    ASSERT_EQ(frames.size(), 1u) << variant;
    EXPECT_EQ(frames[0], all);
    // The check bytes are stored behind the data.
    std::uint16_t crc = variant == KISS_SMACK ? SMACK_PRESET : RMNC_PRESET;
    for (std::uint8_t b : all)
      crc = variant == KISS_SMACK ? smack_crc_update(crc, b) : rmnc_crc_update(crc, b);
    const bytes check =
        variant == KISS_SMACK
            ? bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)}
            : bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    EXPECT_EQ(bytes(rx_frame.data + 256, rx_frame.data + 258), check);
  }
}

TEST_F(Kiss, LengthLimits) {
  struct lim {
    std::size_t data;
    bool delivered;
  } const cases[] = {{3, false}, {14, false}, {15, true}, {398, true}, {399, false}};
  for (std::uint32_t variant : {KISS_SMACK, KISS_RMNC}) {
    for (const lim& c : cases) {
      reset_decoder();
      bytes d = counting(c.data);
      auto frames = decode(encode(variant, d), variant);
      ASSERT_EQ(frames.size(), c.delivered ? 1u : 0u) << variant << " " << c.data;
      if (c.delivered) {
        EXPECT_EQ(rx_frame.length, static_cast<std::int16_t>(c.data));
        EXPECT_EQ(frames[0], d);
      }
    }
  }
}

TEST_F(Kiss, AbandonedFrameDiscardsUpToNextFend) {
  // 399 data bytes abandon at the 401st stored byte; what follows up to the
  // next FEND is ignored, and the next frame is received.
  bytes stream = encode(KISS_RMNC, counting(399));
  stream.pop_back();
  bytes good = encode(KISS_RMNC, counting(20));
  bytes tail = {0x20, 0x11, 0x22};  // would start a frame if the decoder were not hunting
  stream.insert(stream.end(), tail.begin(), tail.end());
  stream.insert(stream.end(), good.begin(), good.end());
  auto frames = decode(stream, KISS_RMNC);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(rx_frame.length, 20);
}

TEST_F(Kiss, DecoderStreamCases) {
  const bytes a = encode(KISS_SMACK, counting(20));
  const bytes b = encode(KISS_SMACK, bytes(30, 0x42));
  auto body = [](const bytes& f) { return bytes(f.begin() + 1, f.end()); };  // without opening FEND
  auto join = [](std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  bytes bad_check = a;
  bad_check[5] ^= 0x01;
  bytes fesc_junk = a;
  fesc_junk[5] = FESC;
  fesc_junk[6] = 0x41;
  // An escape of nothing inside a frame that is good without it.
  bytes fesc_inside = a;
  fesc_inside.insert(fesc_inside.begin() + 6, {FESC, 0x41});
  // The same in a frame already full: the FEND after it still delimits.
  bytes fesc_full = {FEND, KISS_CMD_SMACK};
  fesc_full.insert(fesc_full.end(), HOST_FRAME_DATA, 0x42);
  fesc_full.insert(fesc_full.end(), {FESC, 0x41, 0x42});
  // The longest frame with its check, and one byte more before its FEND.
  bytes overlong = encode(KISS_SMACK, counting(398));
  overlong.insert(overlong.end() - 1, 0x42);
  bytes fesc_fend = bytes(a.begin(), a.begin() + 6);
  fesc_fend.insert(fesc_fend.end(), {FESC, FEND});

  struct stream_case {
    const char* name;
    bytes stream;
    std::vector<std::size_t> lengths;  // lengths of the delivered frames, in order
  } const cases[] = {
      {"leading runs of FEND", join({bytes(5, FEND), a}), {20}},
      {"two frames sharing one FEND", join({a, body(b)}), {20, 30}},
      {"noise before the first FEND", join({bytes{0x01, 0x80, 0x55}, a}), {20}},
      {"plain KISS command discarded to next FEND",
       join({bytes{FEND, 0x00, 0x80, 0x01, 0x02}, a}),
       {20}},
      {"RMNC command while SMACK in force", join({encode(KISS_RMNC, counting(20)), b}), {30}},
      {"FESC then junk loses the frame", join({fesc_junk, b}), {30}},
      {"FESC then junk ends even a frame good without them", join({fesc_inside, b}), {30}},
      {"FESC then junk in a full frame", join({fesc_full, b}), {30}},
      {"FESC then FEND: the FEND still delimits", join({fesc_fend, body(b)}), {30}},
      {"a byte past a full frame with a good check", join({overlong, body(b)}), {30}},
      {"frame after a bad check", join({bad_check, body(b)}), {30}},
  };
  for (const stream_case& c : cases) {
    reset_decoder();
    auto frames = decode(c.stream, KISS_SMACK);
    std::vector<std::size_t> lengths;
    for (const bytes& f : frames) lengths.push_back(f.size());
    EXPECT_EQ(lengths, c.lengths) << c.name;
  }
}

TEST_F(Kiss, EscapedFendAtFullFrameHunts) {
  // FESC FEND normally leaves the decoder ready for a command byte; with 400
  // bytes already stored it goes hunting instead.
  for (std::size_t stored : {399u, 400u}) {
    reset_decoder();
    bytes stream = {FEND, KISS_CMD_RMNC};
    for (std::size_t i = 0; i < stored; ++i) stream.push_back(0x11);
    stream.insert(stream.end(), {FESC, FEND});
    bytes next = encode(KISS_RMNC, counting(20));
    stream.insert(stream.end(), next.begin() + 1, next.end());  // no FEND of its own
    EXPECT_EQ(decode(stream, KISS_RMNC).size(), stored == 399 ? 1u : 0u) << stored;
  }
}

TEST_F(Kiss, VariantInForceDecidesEachByte) {
  const bytes smack = encode(KISS_SMACK, counting(20));
  // Switching to RMNC halfway through changes the check rule and the residue.
  reset_decoder();
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < smack.size(); ++i)
    delivered += kiss_decoder_feed(dec, smack[i], i < 10 ? KISS_SMACK : KISS_RMNC) ? 1 : 0;
  EXPECT_EQ(delivered, 0u);

  // The command byte must be the one of the variant in force, even before a
  // body whose check is right for that variant.
  for (std::uint32_t variant : {KISS_SMACK, KISS_RMNC}) {
    bytes other = encode(variant, counting(20));
    other[1] = variant == KISS_SMACK ? KISS_CMD_RMNC : KISS_CMD_SMACK;
    reset_decoder();
    EXPECT_TRUE(decode(other, variant).empty()) << variant;
    other[1] = 0x00;  // a plain KISS data frame
    reset_decoder();
    EXPECT_TRUE(decode(other, variant).empty()) << variant;
  }

  // Variants other than the two known ones start no frame.
  for (std::uint32_t variant : {2u, 7u, 0xFFFFFFFFu}) {
    reset_decoder();
    EXPECT_TRUE(decode(smack, variant).empty()) << variant;
    EXPECT_TRUE(decode(encode(KISS_RMNC, counting(20)), variant).empty()) << variant;
    // ...and the encoder sends them without check bytes.
    EXPECT_EQ(encode(variant, {0x61, 0x62}), (bytes{0xC0, 0x80, 0x61, 0x62, 0xC0})) << variant;
  }
}

TEST_F(Kiss, RequestedResetDropsOnlyTheFrameInProgress) {
  kiss_receiver r;
  auto feed = [&r](const bytes& stream) {
    std::vector<std::int16_t> lengths;
    for (std::uint8_t b : stream)
      if (kiss_receiver_feed(r, b, KISS_RMNC)) lengths.push_back(rx_frame.length);
    return lengths;
  };
  EXPECT_TRUE(kiss_receiver_hunting(r));
  const bytes a = encode(KISS_RMNC, counting(20));
  const bytes b = encode(KISS_RMNC, counting(25));
  feed(bytes(a.begin(), a.begin() + 10));
  EXPECT_FALSE(kiss_receiver_hunting(r));
  // Asked for by another thread: hunting at once, carried out at the next
  // byte, so the rest of the frame is hunted over and the next one arrives.
  kiss_receiver_request_reset(r);
  EXPECT_TRUE(kiss_receiver_hunting(r));
  bytes rest(a.begin() + 10, a.end());
  rest.insert(rest.end(), b.begin() + 1, b.end());
  EXPECT_EQ(feed(rest), (std::vector<std::int16_t>{25}));
  // After a frame the decoder rests in START, not HUNT.
  EXPECT_FALSE(kiss_receiver_hunting(r));

  // A request between frames costs nothing: the next whole frame arrives.
  kiss_receiver_request_reset(r);
  EXPECT_EQ(feed(a), (std::vector<std::int16_t>{20}));
  // The receive thread's own reset drops a frame in progress and a pending
  // request with it.
  feed(bytes(a.begin(), a.begin() + 10));
  kiss_receiver_request_reset(r);
  kiss_receiver_reset(r);
  EXPECT_TRUE(kiss_receiver_hunting(r));
  EXPECT_EQ(feed(rest), (std::vector<std::int16_t>{25}));
}

TEST_F(Kiss, DroppedFrameLeavesLengthUntouched) {
  rx_frame.length = 0;
  decode(encode(KISS_SMACK, counting(14)), KISS_SMACK);
  EXPECT_EQ(rx_frame.length, 0);
}

}  // namespace
