// flexhost's own logic: the command line, the key file and the settings as
// shown, the loop's accounting, and the virtual station's end of the KISS
// line against the drivers' codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/kiss.h"
#include "tools/flexhost/ax25.h"
#include "tools/flexhost/cli.h"
#include "tools/flexhost/key_values.h"
#include "tools/flexhost/loop_tally.h"
#include "tools/flexhost/net.h"
#include "tools/flexhost/station.h"

namespace {

// args is taken by value, so inserting the program name as argv[0] leaves the caller's list
// untouched. with_path says whether the first positional argument is the driver DLL rather than
// the command.
bool parse(std::vector<const char*> args, bool with_path, options* o, std::string* error) {
  args.insert(args.begin(), "flexhost");
  return parse_command_line(static_cast<int>(args.size()), args.data(), with_path, o, error);
}

TEST(CommandLine, RefusesBadInputWithAMessage) {
  // 390 characters plus the 16 fixed bytes of a minimal frame make 406, over the 400 limit.
  const std::string long_text(390, 'x');
  struct bad_case {
    std::vector<const char*> args;
    bool with_path;
    const char* says;
  } const cases[] = {
      {{}, true, "name the driver DLL"},
      {{"--fresh"}, true, "name the driver DLL"},
      {{"Vorno.dll"}, true, "no command"},
      {{"Vorno.dll", "ping"}, true, "unknown command \"ping\""},
      {{"info", "--from", "DL1ABC"}, false, "--from does not apply to info"},
      {{"info", "--bogus"}, false, "unknown option --bogus"},
      {{"monitor", "--seconds"}, false, "--seconds needs a value"},
      {{"monitor", "--seconds", "-1"}, false, "seconds"},
      {{"info", "--set", "Port"}, false, "NAME=VALUE"},
      {{"info", "--set", "Port=4294967296"}, false, "0 to 4294967295"},
      {{"info", "--channel", "256"}, false, "0 to 255"},
      {{"send", "--to", "APRS"}, false, "send needs --from"},
      {{"send", "--from", "DL1#BC", "--to", "APRS"}, false, "letters and digits"},
      {{"send", "--from", "DL1ABC", "--to", "APRS", "--via", "R1,TOOLONG1"}, false, "1 to 6"},
      {{"send", "--from", "DL1ABC-16", "--to", "APRS"}, false, "SSID"},
      {{"send", "--from", "A", "--to", "B", "--txdelay", "256"}, false, "0 to 255"},
      {{"send", "--from", "A", "--to", "B", "--text", long_text.c_str()}, false, "at most 400"},
      {{"send", "--hex", "C0 0"}, false, "hex bytes"},
      {{"send", "--hex", "01", "--from", "A"}, false, "--hex sends the bytes as given"},
      {{"loop", "0"}, false, "unexpected argument \"0\""},
      {{"loop", "5", "6"}, false, "unexpected argument \"6\""},
      {{"loop", "--timeout", "0"}, false, "milliseconds"},
      {{"loop", "--text", long_text.c_str()}, false, "at most 400"},
      {{"serve", "--listen", "localhost:8001"}, false, "expected ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0.1"}, false, "expected ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0:8001"}, false, "expected ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0.1.5:8001"}, false, "expected ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0.256:8001"}, false, "expected ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0.1:65536"}, false, "expected ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0.1:"}, false, "expected ADDRESS:PORT"},
      {{"serve", "--max-clients", "0"}, false, "expected 1 to 200"},
      {{"serve", "--max-clients", "201"}, false, "expected 1 to 200"},
      {{"serve", "--from", "A"}, false, "--from does not apply to serve"},
  };
  for (const bad_case& c : cases) {
    options o;
    std::string error;
    EXPECT_FALSE(parse(c.args, c.with_path, &o, &error)) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << "got: " << error;
  }
}

TEST(CommandLine, BuildsTheFramesToSend) {
  options o;
  std::string error;
  // Lower-case callsigns are accepted and stored in upper case, as describe shows.
  ASSERT_TRUE(parse({"C:\\fn\\Vorno.dll", "send", "--from", "dl1abc-7", "--to", "aprs", "--via",
                     "wide1-1", "--text", "hello", "--txdelay", "30"},
                    true, &o, &error))
      << error;
  EXPECT_EQ(o.driver_path, "C:\\fn\\Vorno.dll");
  EXPECT_EQ(ax25::describe(o.frame.data(), o.frame.size()),
            "DL1ABC-7>APRS,WIDE1-1: <UI C PID=F0> hello");
  EXPECT_TRUE(o.txdelay_given);
  EXPECT_EQ(o.txdelay, 30);

  options h;
  // Spaces and colons both separate hex bytes, and lower-case digits are accepted.
  ASSERT_TRUE(parse({"send", "--hex", "01 02:c0"}, false, &h, &error)) << error;
  EXPECT_EQ(h.frame, (std::vector<std::uint8_t>{0x01, 0x02, 0xC0}));

  options l;
  // Values given with --set accept a 0x prefix. Without --to, loop frames go to ECHO. Each frame's
  // text ends in a "seq/count" tag.
  ASSERT_TRUE(parse({"loop", "100", "--from", "dl1abc", "--set", "Port=0x1"}, false, &l, &error))
      << error;
  EXPECT_EQ(l.count, 100u);
  ASSERT_EQ(l.set.size(), 1u);
  EXPECT_EQ(l.set[0].second, 1u);
  const std::vector<std::uint8_t> f = loop_frame(l, 7);
  EXPECT_EQ(ax25::describe(f.data(), f.size()), "DL1ABC>ECHO: <UI C PID=F0> flexhost loop 7/100");
}

TEST(CommandLine, ServeListensOnLoopbackPort8001UnlessTold) {
  options d;
  std::string error;
  ASSERT_TRUE(parse({"serve"}, false, &d, &error)) << error;
  EXPECT_EQ(d.listen_addr, 0x7F000001u);
  EXPECT_EQ(d.listen_port, 8001);
  EXPECT_EQ(d.max_clients, 8u);

  options o;
  ASSERT_TRUE(parse(
      {"Vorno.dll", "serve", "--listen", "0.0.0.0:0", "--max-clients", "200", "--txdelay", "25"},
      true, &o, &error))
      << error;
  EXPECT_EQ(o.listen_addr, 0u);
  // Port 0 is accepted, unlike 65536. 200 is the upper bound of --max-clients.
  EXPECT_EQ(o.listen_port, 0);
  EXPECT_EQ(o.max_clients, 200u);
  EXPECT_TRUE(o.txdelay_given);
  EXPECT_EQ(o.txdelay, 25);
  EXPECT_FALSE(net::is_loopback(o.listen_addr));
  EXPECT_TRUE(net::is_loopback(0x7F0000FE));
  EXPECT_EQ(net::address_text(0x01FE0304, 65535), "1.254.3.4:65535");

  // send's --listen is still its listening time.
  options s;
  // For send, --listen is a number of seconds, while for serve it is ADDRESS:PORT. The meaning
  // depends on the command.
  ASSERT_TRUE(parse({"send", "--hex", "01", "--listen", "2.5"}, false, &s, &error)) << error;
  EXPECT_EQ(s.listen, 2.5);
}

TEST(CommandLine, TheLongestFrameFits) {
  // 16 bytes of addresses, control and PID leave 384 for the text.
  for (const std::size_t text : {384, 385}) {
    options o;
    std::string error;
    const std::string t(text, 'x');
    // 384 gives exactly 400 bytes and is accepted. 385 gives 401 and is refused.
    EXPECT_EQ(parse({"send", "--from", "A", "--to", "B", "--text", t.c_str()}, false, &o, &error),
              text == 384)
        << error;
  }
}

TEST(KeyFile, ReadsWhatItWritesAndKeepsOtherTypes) {
  // The format is name=type:value. Comment lines and blank lines are dropped, and a CR before the
  // newline is stripped, so four values remain.
  const std::string text =
      "# comment\n"
      "Port=dword:1\n"
      "\n"
      "Baudrate=dword:0x4B00\n"
      "Name=sz:COM port one\r\n"
      "Blob=binary:01 ff\n";
  std::vector<key_value> values;
  std::string error;
  ASSERT_TRUE(parse_key_file(text, &values, &error)) << error;
  ASSERT_EQ(values.size(), 4u);
  std::uint32_t n = 0;
  ASSERT_TRUE(values[1].dword(&n));
  // 0x4B00 is 19200. Output always writes dwords in decimal, as the next check expects.
  EXPECT_EQ(n, 19200u);
  EXPECT_FALSE(values[2].dword(&n));
  EXPECT_EQ(values[2].type, static_cast<std::uint32_t>(KEY_SZ));
  // Binary bytes are written back in upper case. The comment and the blank line are not kept.
  EXPECT_EQ(format_key_file(values),
            "Port=dword:1\nBaudrate=dword:19200\nName=sz:COM port one\nBlob=binary:01 FF\n");

  std::vector<key_value> again;
  // Parsing the formatted text and formatting again must give the same text, so the format is
  // stable under a round trip.
  ASSERT_TRUE(parse_key_file(format_key_file(values), &again, &error)) << error;
  EXPECT_EQ(format_key_file(again), format_key_file(values));

  put_value(&values, key_value::make_dword("port", 3));  // names ignore case
  // put_value replaces the existing value of the same name, case ignored, instead of adding a
  // fifth.
  ASSERT_EQ(values.size(), 4u);
  ASSERT_TRUE(find_value(values, "PORT")->dword(&n));
  EXPECT_EQ(n, 3u);
}

TEST(KeyFile, NamesTheBadLine) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"Port=dword:1\nPort\n", "line 2: expected name=type:value"},
      {"=dword:1\n", "line 1: expected"},
      {"Port=dword:x\n", "line 1: \"x\" is not a 32-bit number"},
      {"Port=dword:4294967296\n", "not a 32-bit number"},
      {"Port=dword:-1\n", "not a 32-bit number"},
      {"Port=qword:1\n", "unknown type \"qword\""},
      {"Blob=binary:0\n", "not a list of hex bytes"},
      {"Port=dword:1\n\nport=dword:2\n", "line 3: value \"port\" given twice"},
  };
  for (const auto& c : cases) {
    std::vector<key_value> values;
    std::string error;
    EXPECT_FALSE(parse_key_file(c.text, &values, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << "got: " << error;
  }
}

TEST(Settings, DebugIsShownAsLocationAndSystemError) {
  EXPECT_EQ(describe_debug(0, driver_family::serial), "0: no failure");
  // The low 16 bits are the system error (0x32 = 50). The high 16 bits name the location, looked
  // up per driver family.
  EXPECT_EQ(describe_debug(0x20060032, driver_family::serial),
            "0x20060032: port open: clear RTS, system error 50");
  // 0x21020000 + 259 = 0x21020103.
  EXPECT_EQ(describe_debug(0x21020000 + 259, driver_family::usb),
            "0x21020103: discovery: no Nubix modem present, system error 259");
  // The same location means different steps in the two families.
  EXPECT_EQ(describe_debug(0x20010002, driver_family::usb),
            "0x20010002: HID.DLL cannot be loaded, system error 2");
  EXPECT_EQ(describe_debug(0x20010002, driver_family::serial),
            "0x20010002: port open: CreateFileA, system error 2");
  // An unknown location is still shown, masked to its high half, together with the error.
  EXPECT_EQ(describe_debug(0x7F010005, driver_family::serial),
            "0x7F010005: unknown location 0x7F010000, system error 5");
  EXPECT_EQ(describe_value(key_value::make_dword("Mode", 4), driver_family::usb),
            "Mode = 4 (USB 4848)");
  EXPECT_EQ(describe_value(key_value::make_dword("Mode", 4), driver_family::serial), "Mode = 4");
  // TxDelay is shown in 10 ms steps: 25 gives 250 ms.
  EXPECT_EQ(describe_value(key_value::make_dword("TxDelay", 25), driver_family::serial),
            "TxDelay = 25 (250 ms)");
}

TEST(Settings, WarnsOfASerialModeThatIsNoVariant) {
  struct row {
    key_value mode;
    driver_family family;
    bool warned;
  };
  // Only a serial driver with a dword Mode other than 0 or 1 is warned. The name matches in any
  // case, and 0xFFFFFFFF is no exception.
  const row rows[] = {
      {key_value::make_dword("Mode", 0), driver_family::serial, false},
      {key_value::make_dword("mode", 1), driver_family::serial, false},
      {key_value::make_dword("Mode", 2), driver_family::serial, true},
      {key_value::make_dword("Mode", 0xFFFFFFFF), driver_family::serial, true},
      // Nubix corrects its mode when it starts; a string is no mode at all.
      {key_value::make_dword("Mode", 7), driver_family::usb, false},
      {key_value{"Mode", KEY_SZ, {'7', 0}}, driver_family::serial, false},
  };
  for (const row& r : rows) {
    const std::vector<key_value> key = {key_value::make_dword("Port", 1), r.mode};
    const std::string warning = mode_warning(key, r.family);
    EXPECT_EQ(!warning.empty(), r.warned) << r.mode.name << " " << warning;
  }
  EXPECT_EQ(mode_warning({key_value::make_dword("Mode", 2)}, driver_family::serial),
            "warning: Mode 2 is neither 0 (SMACK) nor 1 (RMNC): the driver keeps it, but sends "
            "its frames without check bytes and accepts none");
  // A key without Mode draws no warning.
  EXPECT_EQ(mode_warning({}, driver_family::serial), "");
}

TEST(LoopTally, CountsLossDuplicatesAndRoundTrips) {
  // Sequence numbers are expected from 1 to the count given.
  loop_tally t(5);
  t.sent(1, 100);
  t.sent(2, 200);
  t.sent(3, 300);
  t.sent(4, 400);
  // A second send of 4 is ignored. The first send time is kept, so 4's round trip is 460 - 400 =
  // 60.
  t.sent(4, 450);  // once only
  EXPECT_EQ(t.received(2, 230), loop_tally::back::first);
  EXPECT_EQ(t.received(1, 110), loop_tally::back::first);
  EXPECT_EQ(t.received(1, 120), loop_tally::back::duplicate);
  // 5 is within the count but was never sent. 9 is outside the count. Both count as unknown, not
  // as received.
  EXPECT_EQ(t.received(5, 500), loop_tally::back::unknown);  // never sent
  EXPECT_EQ(t.received(9, 500), loop_tally::back::unknown);
  EXPECT_EQ(t.received(4, 460), loop_tally::back::first);
  EXPECT_EQ(t.sent_count(), 4u);
  EXPECT_EQ(t.received_count(), 3u);
  EXPECT_EQ(t.lost(), 1u);
  EXPECT_EQ(t.duplicates(), 1u);
  EXPECT_EQ(t.unknown(), 2u);
  // 1 of the 4 sent (number 3) never came back: 25 %. Round trips are 10, 30 and 60 ms.
  EXPECT_DOUBLE_EQ(t.loss_percent(), 25.0);
  EXPECT_DOUBLE_EQ(t.rtt_min_ms(), 10.0);
  EXPECT_DOUBLE_EQ(t.rtt_max_ms(), 60.0);
  EXPECT_DOUBLE_EQ(t.rtt_avg_ms(), (10.0 + 30.0 + 60.0) / 3);
  EXPECT_TRUE(t.came_back(4));
  EXPECT_FALSE(t.came_back(3));
  EXPECT_DOUBLE_EQ(t.rtt_ms(2), 30.0);
  // A number that never came back has a negative round trip.
  EXPECT_LT(t.rtt_ms(3), 0);

  const loop_tally none(3);
  // With nothing sent, the loss and the average are 0 rather than the result of dividing by zero.
  EXPECT_DOUBLE_EQ(none.loss_percent(), 0.0);
  EXPECT_DOUBLE_EQ(none.rtt_avg_ms(), 0.0);
}

TEST(LoopTally, FindsTheTagAtTheEndOfAFrame) {
  const struct {
    std::string tail;
    unsigned count;
    int seq;  // -1: no tag
  } cases[] = {
      {"flexhost loop 7/100", 100, 7},
      {"x 0/100", 100, 0},
      {"x 100/100", 100, 100},
      {"x 101/100", 100, -1},
      {"x 7/10", 100, -1},
      {"x 7/100 ", 100, -1},
      {"x7/100", 100, -1},
      {" /100", 100, -1},
      {"7/100", 100, -1},
      {"x 99999999999/100", 100, -1},
  };
  for (const auto& c : cases) {
    // seq starts at a sentinel and is checked only when parsing succeeds.
    unsigned seq = 12345;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.tail.data());
    EXPECT_EQ(parse_loop_tag(p, c.tail.size(), c.count, &seq), c.seq >= 0) << c.tail;
    if (c.seq >= 0) {
      EXPECT_EQ(seq, static_cast<unsigned>(c.seq)) << c.tail;
    }
  }
  // loop_tag's output, appended to any text, must parse back.
  const std::string tag = "text" + loop_tag(42, 50);
  unsigned seq = 0;
  EXPECT_TRUE(
      parse_loop_tag(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size(), 50, &seq));
  EXPECT_EQ(seq, 42u);
}

// The station decodes what the drivers' encoder writes, in both variants,
// and its answer decodes in the drivers' decoder.
TEST(Station, AnswersTheDriversEncoderInTheSameVariant) {
  std::vector<std::uint8_t> frame;
  std::string error;
  // Text with FEND and FESC inside, so that escaping is exercised both ways.
  ASSERT_TRUE(ax25::build_ui("DK0XYZ", "DL1ABC", {}, "a\xC0 b\xDB c", &frame, &error));
  std::vector<std::uint8_t> expected;
  ASSERT_EQ(ax25::station_reply(frame.data(), frame.size(), &expected), ax25::reply_kind::answer);

  for (const std::uint32_t variant : {KISS_SMACK, KISS_RMNC}) {
    host_frame f{};
    f.length = static_cast<std::int16_t>(frame.size());
    std::copy(frame.begin(), frame.end(), f.data);
    kiss_encoder enc;
    // The TX delay frame goes out ahead of the data frame. The station counts it separately from
    // the frames it hears.
    kiss_put_txdelay(enc, 30);
    kiss_put_data_frame(enc, variant, f);
    const std::vector<std::uint8_t> wire(enc.buffer, enc.buffer + enc.count);

    kiss_station station;
    // Fed in two pieces, split inside the frame.
    std::vector<std::uint8_t> reply = station.feed(wire.data(), 9);
    const std::vector<std::uint8_t> rest = station.feed(wire.data() + 9, wire.size() - 9);
    reply.insert(reply.end(), rest.begin(), rest.end());
    EXPECT_EQ(station.frames_heard(), 1u);
    EXPECT_EQ(station.answered(), 1u);
    EXPECT_EQ(station.txdelay_frames(), 1u);
    EXPECT_EQ(station.last_txdelay(), 30);

    kiss_decoder dec;
    bool complete = false;
    // The decoder is called before the ||, so every byte is fed even after a frame has completed.
    // The decoded frame is then read from rx_frame.
    for (const std::uint8_t b : reply) complete = kiss_decoder_feed(dec, b, variant) || complete;
    ASSERT_TRUE(complete) << "variant " << variant;
    EXPECT_EQ(std::vector<std::uint8_t>(rx_frame.data, rx_frame.data + rx_frame.length), expected);
  }
}

TEST(Station, CountsBadChecksAndStaysQuiet) {
  std::vector<std::uint8_t> frame;
  std::string error;
  ASSERT_TRUE(ax25::build_ui("B", "A", {}, "hello there", &frame, &error));
  // With one bit flipped, the check fails. The station stays silent and counts the frame only
  // under bad_checks.
  std::vector<std::uint8_t> wire = kiss_data_frame(false, frame);
  wire[wire.size() - 3] ^= 0x01;  // a check byte
  kiss_station station;
  EXPECT_TRUE(station.feed(wire.data(), wire.size()).empty());
  EXPECT_EQ(station.bad_checks(), 1u);
  EXPECT_EQ(station.frames_heard(), 0u);
  // Not AX.25: heard, not answered.
  const std::vector<std::uint8_t> junk(20, 0x01);
  // This frame passes the check and is counted as heard. station_reply finds no AX.25 in it, so
  // nothing is sent back.
  const std::vector<std::uint8_t> good = kiss_data_frame(true, junk);
  EXPECT_TRUE(station.feed(good.data(), good.size()).empty());
  EXPECT_EQ(station.frames_heard(), 1u);
  EXPECT_EQ(station.answered(), 0u);
}

}  // namespace
