#include <gtest/gtest.h>

#include "tools/flexhost/ax25.h"

namespace {

TEST(Ax25, UiFrameBytesAndDescription) {
  std::vector<std::uint8_t> f;
  std::string err;
  ASSERT_TRUE(ax25::build_ui("APRS", "dl1abc-7", {"WIDE1-1"}, "hello", &f, &err)) << err;
  const std::vector<std::uint8_t> expected = {
      'A' << 1, 'P' << 1, 'R' << 1, 'S' << 1, ' ' << 1, ' ' << 1, 0xE0,  // dest, C bit
      'D' << 1, 'L' << 1, '1' << 1, 'A' << 1, 'B' << 1, 'C' << 1, 0x6E,  // src, SSID 7
      'W' << 1, 'I' << 1, 'D' << 1, 'E' << 1, '1' << 1, ' ' << 1, 0x63,  // digi, last
      0x03,     0xF0,     'h',      'e',      'l',      'l',      'o'};
  EXPECT_EQ(f, expected);
  EXPECT_EQ(ax25::describe(f.data(), f.size()), "DL1ABC-7>APRS,WIDE1-1: <UI C PID=F0> hello");

  f[20] |= 0x80;  // repeated by the digipeater
  EXPECT_EQ(ax25::describe(f.data(), f.size()), "DL1ABC-7>APRS,WIDE1-1*: <UI C PID=F0> hello");
}

TEST(Ax25, ControlFieldsAndBinaryInfo) {
  std::vector<std::uint8_t> f;
  std::string err;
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
  for (const char* bad : {"", "TOOLONG1", "DL-1ABC", "DL1ABC-16", "DL1ABC-", "DL1A#C", "X-1a"}) {
    std::string err;
    EXPECT_FALSE(ax25::encode_address(bad, a, &err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
  std::string err;
  EXPECT_TRUE(ax25::encode_address("N0CALL-15", a, &err));
  EXPECT_EQ(a[6], 0x60 | (15 << 1));
}

TEST(Ax25, NonAx25FallsBackToHex) {
  const std::uint8_t junk[] = {0x01, 0x02, 0xC0};
  EXPECT_EQ(ax25::describe(junk, sizeof junk), "hex: 01 02 C0");
  EXPECT_EQ(ax25::describe(junk, 0), "hex: ");
  std::vector<std::uint8_t> f;
  std::string err;
  ASSERT_TRUE(ax25::build_ui("B", "A", {}, "x", &f, &err));
  f.resize(14);  // addresses only, no control field
  EXPECT_EQ(ax25::describe(f.data(), f.size()).rfind("hex:", 0), 0u);
}

}  // namespace
