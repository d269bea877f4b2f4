/*
 * Tests the flexhost AX.25 helpers. build_ui lays out UI frames byte for byte, and encode_address
 * checks callsigns. describe renders any buffer as a monitor line and falls back to hex when the
 * bytes are not AX.25. station_reply decides whether the virtual station digipeats, answers or
 * ignores a frame. Each address takes 7 bytes: six shifted characters, then an SSID byte whose
 * 0x80 bit marks the C bit or repeated bit, and whose 0x01 bit marks the last address.
 */
#include <gtest/gtest.h>

#include "tools/flexhost/ax25.h"

namespace {

TEST(Ax25, UiFrameBytesAndDescription) {
  std::vector<std::uint8_t> f;
  std::string err;
  ASSERT_TRUE(ax25::build_ui("APRS", "dl1abc-7", {"WIDE1-1"}, "hello", &f, &err)) << err;
  // SSID bytes: 0xE0 is 0x60 with the C bit, 0x6E is 0x60 | 7 << 1, and 0x63 is 0x60 | 1 << 1 |
  // 0x01 (the end mark). Then come control 0x03 (UI) and PID 0xF0.
  const std::vector<std::uint8_t> expected = {
      'A' << 1, 'P' << 1, 'R' << 1, 'S' << 1, ' ' << 1, ' ' << 1, 0xE0,  // dest, C bit
      'D' << 1, 'L' << 1, '1' << 1, 'A' << 1, 'B' << 1, 'C' << 1, 0x6E,  // src, SSID 7
      'W' << 1, 'I' << 1, 'D' << 1, 'E' << 1, '1' << 1, ' ' << 1, 0x63,  // digi, last
      0x03,     0xF0,     'h',      'e',      'l',      'l',      'o'};
  EXPECT_EQ(f, expected);
  EXPECT_EQ(ax25::describe(f.data(), f.size()), "DL1ABC-7>APRS,WIDE1-1: <UI C PID=F0> hello");

  // Byte 20 is the SSID byte of the third address, the first digipeater.
  f[20] |= 0x80;  // repeated by the digipeater
  EXPECT_EQ(ax25::describe(f.data(), f.size()), "DL1ABC-7>APRS,WIDE1-1*: <UI C PID=F0> hello");
}

TEST(Ax25, ControlFieldsAndBinaryInfo) {
  std::vector<std::uint8_t> f;
  std::string err;
  // Only the 14 address bytes of this frame are reused. Each case appends its own control byte
  // after them.
  ASSERT_TRUE(ax25::build_ui("B", "A", {}, "", &f, &err));
  struct c {
    std::uint8_t control;
    const char* shown;
  } const cases[] = {{0x3F, "<SABM C P>"},
                     {0x43, "<DISC C>"},
                     {0x41, "<RR R2 C>"},
                     {0x24, "<I R1 S2 C PID=F0> hex: 01 C0"}};
  for (const c& k : cases) {
    std::vector<std::uint8_t> g(f.begin(), f.begin() + 14);
    g.push_back(k.control);
    if (k.control == 0x24) g.insert(g.end(), {0xF0, 0x01, 0xC0});
    const std::string d = ax25::describe(g.data(), g.size());
    EXPECT_NE(d.find(k.shown), std::string::npos) << d;
  }
}

TEST(Ax25, BadCallsignsAreRefusedWithAMessage) {
  std::uint8_t a[7];
  // Refused, in order: empty, seven characters, a hyphen inside the call, SSID 16, an empty SSID,
  // a character outside letters and digits, and an SSID that is not a number.
  for (const char* bad : {"", "TOOLONG1", "DL-1ABC", "DL1ABC-16", "DL1ABC-", "DL1A#C", "X-1a"}) {
    std::string err;
    EXPECT_FALSE(ax25::encode_address(bad, a, &err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
  std::string err;
  EXPECT_TRUE(ax25::encode_address("N0CALL-15", a, &err));
  // 0x60 | 15 << 1 is 0x7E. Neither the C bit nor the end mark is set.
  EXPECT_EQ(a[6], 0x60 | (15 << 1));
}

TEST(Ax25, NonAx25FallsBackToHex) {
  const std::uint8_t junk[] = {0x01, 0x02, 0xC0};
  EXPECT_EQ(ax25::describe(junk, sizeof junk), "hex: 01 02 C0");
  // An empty buffer still yields the prefix and its trailing space.
  EXPECT_EQ(ax25::describe(junk, 0), "hex: ");
  std::vector<std::uint8_t> f;
  std::string err;
  ASSERT_TRUE(ax25::build_ui("B", "A", {}, "x", &f, &err));
  f.resize(14);  // addresses only, no control field
  // rfind with position 0 tests only whether the text starts with "hex:".
  EXPECT_EQ(ax25::describe(f.data(), f.size()).rfind("hex:", 0), 0u);
}

}  // namespace

namespace {

std::vector<std::uint8_t> ui(const std::string& to, const std::string& from,
                             const std::vector<std::string>& via, const std::string& text) {
  std::vector<std::uint8_t> f;
  std::string err;
  // EXPECT instead of ASSERT, because a fatal assertion cannot return from a function with a
  // value.
  EXPECT_TRUE(ax25::build_ui(to, from, via, text, &f, &err)) << err;
  return f;
}

TEST(Ax25, StationAnswersFromDestinationToSourceOverTheReversedPath) {
  std::vector<std::uint8_t> f = ui("DK0XYZ-2", "DL1ABC-7", {"R1", "R2"}, "ping");
  // Addresses sit at 0, 7, 14 and 21, so bytes 20 and 27 are the SSID bytes of R1 and R2.
  f[20] |= 0x80;  // both hops done on the way out
  f[27] |= 0x80;
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(ax25::station_reply(f.data(), f.size(), &reply), ax25::reply_kind::answer);
  // The repeated marks are cleared and the end mark moves to the new last
  // hop; the command bit goes with the new destination.
  EXPECT_EQ(ax25::describe(reply.data(), reply.size()),
            "DK0XYZ-2>DL1ABC-7,R2,R1: <UI C PID=F0> ping");
  // Built from scratch, the reply must equal a fresh frame along the reversed path, with no
  // repeated bits set.
  EXPECT_EQ(reply, ui("DL1ABC-7", "DK0XYZ-2", {"R2", "R1"}, "ping"));
}

TEST(Ax25, StationRepeatsTheNextHopOnly) {
  const std::vector<std::uint8_t> f = ui("APRS", "DL1ABC", {"R1", "R2"}, "x");
  std::vector<std::uint8_t> once, twice, answer;
  // Each step feeds the previous output back in. The first hop not yet repeated gets its mark.
  // Once every hop is marked, the frame is answered.
  ASSERT_EQ(ax25::station_reply(f.data(), f.size(), &once), ax25::reply_kind::digipeat);
  EXPECT_EQ(ax25::describe(once.data(), once.size()), "DL1ABC>APRS,R1*,R2: <UI C PID=F0> x");
  ASSERT_EQ(ax25::station_reply(once.data(), once.size(), &twice), ax25::reply_kind::digipeat);
  EXPECT_EQ(ax25::describe(twice.data(), twice.size()), "DL1ABC>APRS,R1*,R2*: <UI C PID=F0> x");
  EXPECT_EQ(ax25::station_reply(twice.data(), twice.size(), &answer), ax25::reply_kind::answer);
}

TEST(Ax25, StationIgnoresWhatIsNotAx25) {
  // Twenty bytes is more than addresses plus control, so the refusal does not rest on length
  // alone.
  const std::uint8_t junk[] = {0x01, 0x02, 0x03, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::vector<std::uint8_t> reply;
  EXPECT_EQ(ax25::station_reply(junk, sizeof junk, &reply), ax25::reply_kind::none);
  std::vector<std::uint8_t> f = ui("B", "A", {}, "");
  // Two addresses and nothing after them.
  f.resize(14);  // no control field
  EXPECT_EQ(ax25::station_reply(f.data(), f.size(), &reply), ax25::reply_kind::none);
}

}  // namespace
