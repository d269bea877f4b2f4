// serve's network side: the KISS-over-TCP decoder on its own, then the server
// with real clients on 127.0.0.1, driven round by round from the test thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/flexhost/kiss_server.h"
#include "tools/flexhost/kiss_tcp.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// What a stream decodes to: one word per event, data frames as "data:" and
// their hex, the TXDELAY value as "txdelay:N".
std::vector<std::string> decode(const bytes& in) {
  // Each byte goes to a fresh decoder one at a time, so every event is recorded in the order it
  // arises. frame() and value() are read at the event that reports them.
  kiss_tcp_decoder d;
  std::vector<std::string> out;
  for (std::uint8_t b : in) {
    switch (d.feed(b)) {
      case kiss_tcp_event::none:
        break;
      case kiss_tcp_event::data: {
        std::string s = "data:";
        // "%02X" writes two hex digits and a terminator, so three bytes are needed and four are
        // enough.
        char h[4];
        for (std::uint8_t x : d.frame()) {
          std::snprintf(h, sizeof h, "%02X", x);
          s += h;
        }
        out.push_back(s);
        break;
      }
      case kiss_tcp_event::txdelay:
        out.push_back("txdelay:" + std::to_string(d.value()));
        break;
      case kiss_tcp_event::ignored:
        out.push_back("ignored");
        break;
      case kiss_tcp_event::too_long:
        out.push_back("too_long");
        break;
      case kiss_tcp_event::bad_escape:
        out.push_back("bad_escape");
        break;
      case kiss_tcp_event::garbage:
        out.push_back("garbage");
        break;
    }
  }
  return out;
}

// Joins streams so that a row can follow an oversized or broken frame with more bytes in one
// input.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A data frame of n bytes counting up from first, none of them FEND or FESC.
bytes data_frame(std::size_t n, std::uint8_t first = 0x01) {
  // All n+3 bytes start as FEND, so index 0 and the last byte stay as the frame's ends and index 1
  // becomes the data command. With first 0x01 the bytes run 0x01..0xB0 and repeat every 176 bytes,
  // never reaching 0xC0 or 0xDB. For example, n=2, first=0x20 gives C0 00 20 21 C0.
  bytes f(n + 3, 0xC0);
  f[1] = 0x00;
  for (std::size_t i = 0; i < n; ++i) f[2 + i] = static_cast<std::uint8_t>(first + i % 0xB0);
  return f;
}

TEST(KissTcpDecoder, EachInputGivesItsEventAndTheNextFrameStillComes) {
  // Builds the hex the same way data_frame fills its bytes, so the 400-byte row expects "data:"
  // followed by 800 hex digits.
  const std::string longest = "data:" + [] {
    std::string s;
    char h[4];
    for (std::size_t i = 0; i < 400; ++i) {
      std::snprintf(h, sizeof h, "%02X", static_cast<unsigned>(0x01 + i % 0xB0));
      s += h;
    }
    return s;
  }();
  // In each row, "in" is a whole stream and "want" lists its events in order. In the 401-byte row,
  // the long frame's closing FEND also opens the next frame, so 00 04 C0 still decodes.
  struct row {
    const char* what;
    bytes in;
    std::vector<std::string> want;
  } const rows[] = {
      {"a data frame", {0xC0, 0x00, 0x01, 0x02, 0xC0}, {"data:0102"}},
      {"both escapes", {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {"data:C0DB"}},
      {"FEND padding and a shared FEND",
       {0xC0, 0xC0, 0x00, 0x09, 0xC0, 0x00, 0x0A, 0xC0, 0xC0},
       {"data:09", "data:0A"}},
      {"a wrong escape",
       {0xC0, 0x00, 0x01, 0xDB, 0x05, 0x02, 0xC0, 0x00, 0x03, 0xC0},
       {"bad_escape", "data:03"}},
      {"an escape cut by FEND",
       {0xC0, 0x00, 0x01, 0xDB, 0xC0, 0x00, 0x03, 0xC0},
       {"bad_escape", "data:03"}},
      {"an escape as the command byte", {0xC0, 0xDB, 0xC0}, {"bad_escape"}},
      {"400 data bytes", data_frame(400), {longest}},
      {"401 data bytes", cat({data_frame(401), {0x00, 0x04, 0xC0}}), {"too_long", "data:04"}},
      {"bytes before the first FEND", {0x41, 0x42, 0xC0, 0x00, 0x07, 0xC0}, {"garbage", "data:07"}},
      {"a data frame with no data", {0xC0, 0x00, 0xC0, 0x00, 0x08, 0xC0}, {"garbage", "data:08"}},
      {"TXDELAY", {0xC0, 0x01, 0x1E, 0xC0}, {"txdelay:30"}},
      {"TXDELAY of an escaped FEND", {0xC0, 0x01, 0xDB, 0xDC, 0xC0}, {"txdelay:192"}},
      {"TXDELAY without a value", {0xC0, 0x01, 0xC0}, {"ignored"}},
      {"TXDELAY with two values", {0xC0, 0x01, 0x05, 0x06, 0xC0}, {"ignored"}},
      {"persistence, slot time, TX tail, full duplex, set hardware",
       {0xC0, 0x02, 0x40, 0xC0, 0x03, 0x0A, 0xC0, 0x04, 0x01, 0xC0, 0x05, 0x00, 0xC0, 0x06, 0x01,
        0xC0},
       {"ignored", "ignored", "ignored", "ignored", "ignored"}},
      {"return", {0xC0, 0xFF, 0xC0}, {"ignored"}},
      {"port 1 data and TXDELAY",
       {0xC0, 0x10, 0x01, 0xC0, 0x11, 0x1E, 0xC0},
       {"ignored", "ignored"}},
  };
  // decode() makes a new decoder for every row, so no state carries from one row into the next.
  // The streamed text names the row that failed.
  for (const row& r : rows) EXPECT_EQ(decode(r.in), r.want) << r.what;
}

TEST(KissTcpDecoder, KnowsWhenAFrameIsUnfinished) {
  kiss_tcp_decoder d;
  EXPECT_FALSE(d.mid_frame());
  d.feed(0xC0);
  EXPECT_FALSE(d.mid_frame()) << "a FEND alone begins nothing to lose";
  // Only after the command byte does the decoder report a frame in progress. The FEND at the next
  // feed ends it again.
  d.feed(0x00);
  EXPECT_TRUE(d.mid_frame());
  d.feed(0x01);
  d.feed(0xC0);
  EXPECT_FALSE(d.mid_frame());
}

TEST(KissTcpEncoder, EveryByteValueComesBackAndFendOnlyEndsTheFrame) {
  bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const bytes wire = kiss_tcp_data_frame(all.data(), all.size());
  // That is 1 FEND + 1 command + 256 data bytes + 1 extra byte each for 0xC0 and 0xDB + 1 closing
  // FEND = 261.
  EXPECT_EQ(wire.size(), 2u + 256 + 2 + 1);  // two bytes escaped
  EXPECT_EQ(wire[1], 0x00);
  // Starts after the opening FEND and stops before the closing one, so every byte checked lies
  // inside the frame.
  for (std::size_t i = 1; i + 1 < wire.size(); ++i) EXPECT_NE(wire[i], 0xC0) << i;
  kiss_tcp_decoder d;
  kiss_tcp_event last = kiss_tcp_event::none;
  for (std::uint8_t b : wire) last = d.feed(b);
  ASSERT_EQ(last, kiss_tcp_event::data);
  EXPECT_EQ(d.frame(), all);
}

// ---- the server -----------------------------------------------------------

class test_client {
 public:
  // The receive buffer is set before connect, so the connection has the small buffer from its
  // start. connect on loopback can return before the server accepts, which is why tests create
  // clients first and then wait with accepted().
  explicit test_client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The socket turns non-blocking only after connect, so connect itself still waits for its
    // answer.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~test_client() { close(); }
  bool connected() const { return connected_; }
  void send(const bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
  // Reads what is waiting; false once the server has closed the connection.
  bool read() {
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        continue;
      }
      return n < 0;
    }
  }
  void close() {
    // Setting fd_ to -1 lets close() run twice, once from a test and once from the destructor,
    // without closing anything again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bytes got;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Rounds of the server until done() or two seconds.
bool pump(kiss_server* s, const std::function<bool()>& done) {
  // done() is checked before each round, so a condition that already holds costs no poll. One last
  // check follows the final round.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    s->poll(5);
  }
  return done();
}

std::vector<radio_item> drain(kiss_server* s) {
  std::vector<radio_item> items;
  radio_item item;
  while (s->take_for_radio(&item, 0)) items.push_back(item);
  return items;
}

struct server_fixture : ::testing::Test {
  void open(serve_limits l = serve_limits()) {
    server.reset(new kiss_server(l));
    std::string error;
    ASSERT_TRUE(server->open(0x7F000001, 0, &error)) << error;
    port = server->port();
    ASSERT_NE(port, 0);
  }
  // Also waits for departures: accepted(0) polls until the server has noticed that its clients are
  // gone.
  bool accepted(std::size_t n) {
    return pump(server.get(), [&] { return server->client_count() == n; });
  }
  std::unique_ptr<kiss_server> server;
  std::uint16_t port = 0;
};

TEST_F(server_fixture, ClientFramesAndTxdelayReachTheRadioInOrderAndOtherCommandsAreCounted) {
  open();
  test_client a(port), b(port);
  ASSERT_TRUE(accepted(2));
  // From a: a 3-byte frame is queued, persistence is ignored, TXDELAY 15 is queued, a 2-byte frame
  // is queued, port 1 data is ignored, and a 1-byte frame is queued. That makes 4 queued and 2
  // ignored.
  a.send(cat({data_frame(3, 0x10),
              {0xC0, 0x02, 0x40, 0xC0},
              {0xC0, 0x01, 0x0F, 0xC0},
              data_frame(2, 0x20),
              {0xC0, 0x10, 0x05, 0xC0},
              data_frame(1, 0x30)}));
  ASSERT_TRUE(pump(server.get(), [&] { return server->queued() == 4; }));
  // b sends only after a's four items are queued, so its frame is sure to be fifth.
  b.send(data_frame(1, 0x40));
  ASSERT_TRUE(pump(server.get(), [&] { return server->queued() == 5; }));
  const std::vector<radio_item> items = drain(server.get());
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].data, (bytes{0x10, 0x11, 0x12}));
  EXPECT_TRUE(items[1].txdelay);
  EXPECT_EQ(items[1].value, 15);
  EXPECT_EQ(items[2].data, (bytes{0x20, 0x21}));
  EXPECT_EQ(items[3].data, (bytes{0x30}));
  EXPECT_EQ(items[4].data, (bytes{0x40}));
  for (int i : {0, 2, 3, 4}) EXPECT_FALSE(items[i].txdelay) << i;
  // The queued count covers data frames only. The TXDELAY item sits in the same queue but is
  // counted under txdelays.
  EXPECT_EQ(server->counts().queued, 4u);
  EXPECT_EQ(server->counts().txdelays, 1u);
  EXPECT_EQ(server->counts().ignored, 2u);
  // Nothing a client sends goes to another client.
  server->poll(20);
  a.read();
  b.read();
  EXPECT_TRUE(a.got.empty());
  EXPECT_TRUE(b.got.empty());
}

TEST_F(server_fixture, RadioFramesReachEveryClientEscaped) {
  open();
  test_client a(port), b(port);
  ASSERT_TRUE(accepted(2));
  const bytes frame{0x01, 0xC0, 0x02, 0xDB, 0x03};
  const bytes wire{0xC0, 0x00, 0x01, 0xDB, 0xDC, 0x02, 0xDB, 0xDD, 0x03, 0xC0};
  // On the wire 0xC0 becomes DB DC and 0xDB becomes DB DD, between a FEND and command byte and a
  // closing FEND.
  server->broadcast(frame.data(), frame.size());
  // A length of 1 sends only the first byte, 0x01, which arrives as C0 00 01 C0.
  server->broadcast(frame.data(), 1);
  const bytes both = cat({wire, {0xC0, 0x00, 0x01, 0xC0}});
  ASSERT_TRUE(pump(server.get(), [&] {
    a.read();
    b.read();
    return a.got.size() >= both.size() && b.got.size() >= both.size();
  }));
  EXPECT_EQ(a.got, both);
  EXPECT_EQ(b.got, both);
  // Two broadcasts count 2, whatever the number of clients they reached.
  EXPECT_EQ(server->counts().to_clients, 2u);
}

TEST_F(server_fixture, BadInputIsDroppedAndCountedAndCostsNoOneElseAFrame) {
  open();
  test_client bad(port), good(port);
  ASSERT_TRUE(accepted(2));
  // "hello" before any FEND counts as garbage, the 401-byte frame as too_long, and DB 02 as
  // bad_escape. The 0x50 frame after them is still queued.
  bad.send(cat({{'h', 'e', 'l', 'l', 'o'},
                data_frame(401),
                {0xC0, 0x00, 0x01, 0xDB, 0x02, 0xC0},
                data_frame(1, 0x50)}));
  good.send(data_frame(1, 0x60));
  // The two clients' frames may be queued in either order, so they are looked up with find below.
  ASSERT_TRUE(pump(server.get(), [&] { return server->queued() == 2; }));
  const serve_counts& c = server->counts();
  EXPECT_EQ(c.garbage, 1u);
  EXPECT_EQ(c.too_long, 1u);
  EXPECT_EQ(c.bad_escape, 1u);
  std::vector<bytes> frames;
  for (const radio_item& i : drain(server.get())) frames.push_back(i.data);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_NE(std::find(frames.begin(), frames.end(), bytes{0x50}), frames.end());
  EXPECT_NE(std::find(frames.begin(), frames.end(), bytes{0x60}), frames.end());
}

TEST_F(server_fixture, AClientGoneMidFrameLeavesNothingOfIt) {
  open();
  {
    test_client gone(port);
    ASSERT_TRUE(accepted(1));
    gone.send({0xC0, 0x00, 0x01, 0x02});
    ASSERT_TRUE(pump(server.get(), [&] { return server->queued() == 0; }));
  }
  // Leaving the block closed the client socket; this waits for the server to notice it.
  ASSERT_TRUE(accepted(0));
  EXPECT_EQ(server->counts().cut, 1u);
  EXPECT_EQ(server->counts().left, 1u);
  // The next client's bytes start a stream of their own: its first bytes are
  // no continuation of the other's frame.
  test_client next(port);
  // 03 04 C0 comes before any FEND of next's own stream, so it is garbage and not part of the
  // other client's frame. Only the 0x05 frame is queued.
  next.send(cat({{0x03, 0x04, 0xC0}, data_frame(1, 0x05)}));
  ASSERT_TRUE(pump(server.get(), [&] { return server->queued() == 1; }));
  const std::vector<radio_item> items = drain(server.get());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, bytes{0x05});
  EXPECT_EQ(server->counts().garbage, 1u);
  // A client that leaves between frames cuts nothing.
  next.close();
  ASSERT_TRUE(accepted(0));
  EXPECT_EQ(server->counts().cut, 1u);
  // One that sent nothing but garbage, with no FEND, has that counted.
  test_client noise(port);
  ASSERT_TRUE(accepted(1));
  noise.send({0x01, 0x02, 0x03});
  // Gives the server a round to take in the bytes while the connection is still open.
  server->poll(20);
  noise.close();
  ASSERT_TRUE(accepted(0));
  // The bytes with no FEND count as garbage when the connection ends. cut stays at 1 because no
  // frame was begun.
  EXPECT_EQ(server->counts().garbage, 2u);
  EXPECT_EQ(server->counts().cut, 1u);
  EXPECT_EQ(server->queued(), 0u);
}

TEST_F(server_fixture, AFullQueueDropsAndCountsWithoutWaiting) {
  serve_limits l;
  l.queue = 3;
  open(l);
  test_client a(port);
  ASSERT_TRUE(accepted(1));
  a.send(cat({data_frame(1, 1),
              {0xC0, 0x01, 0x05, 0xC0},
              data_frame(1, 2),
              data_frame(1, 3),
              data_frame(1, 4)}));
  // A queue of 3 holds frame 1, the TXDELAY and frame 2. Frames 3 and 4 are dropped, giving
  // queue_full 2 and queued 2, since queued counts data frames only.
  ASSERT_TRUE(pump(server.get(), [&] { return server->counts().queue_full == 2; }));
  EXPECT_EQ(server->queued(), 3u);
  EXPECT_EQ(server->counts().queued, 2u);
  const std::vector<radio_item> items = drain(server.get());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].data, bytes{1});
  EXPECT_TRUE(items[1].txdelay);
  EXPECT_EQ(items[2].data, bytes{2});
  // Room again: the next frame is taken.
  a.send(data_frame(1, 5));
  ASSERT_TRUE(pump(server.get(), [&] { return server->queued() == 1; }));
}

TEST_F(server_fixture, ReleaseEndsTheSendersWaitAtOnce) {
  open();
  // Starts true, so a false seen later can only come from take_for_radio.
  bool taken = true;
  double waited_ms = 0;
  std::thread sender([&] {
    radio_item item;
    const double t0 = os::now_ms();
    taken = server->take_for_radio(&item, 10000);
    waited_ms = os::now_ms() - t0;
  });
  os::sleep_ms(50);
  server->release_radio();
  sender.join();
  EXPECT_FALSE(taken);
  // A bound far below the 10-second wait, so it catches a wait that ran its full time.
  EXPECT_LT(waited_ms, 5000);
  // And every later wait ends at once, even with a frame queued.
  test_client a(port);
  ASSERT_TRUE(accepted(1));
  a.send(data_frame(1, 1));
  ASSERT_TRUE(pump(server.get(), [&] { return server->queued() == 1; }));
  radio_item item;
  // After release_radio, take_for_radio returns false at once even with an item queued.
  EXPECT_FALSE(server->take_for_radio(&item, 10000));
}

TEST_F(server_fixture, AClientThatStopsReadingIsDroppedAndTheOthersGetEverything) {
  serve_limits l;
  l.client_buffer = 64 * 1024;
  open(l);
  // slow never reads and has a 4096-byte receive buffer, so the server's bytes for it pile up in
  // its 64 KiB client buffer.
  test_client slow(port, 4096), fast(port);
  ASSERT_TRUE(accepted(2));
  const bytes frame(300, 0x11);
  // 300 bytes of 0x11 need no escapes, so each frame is 303 bytes on the wire.
  const std::size_t wire = kiss_tcp_data_frame(frame.data(), frame.size()).size();
  unsigned sent = 0;
  while (server->counts().slow == 0 && sent < 100000) {
    server->broadcast(frame.data(), frame.size());
    ++sent;
    // A zero-wait round sends what it can. Reading fast each time keeps that client from backing
    // up as well.
    server->poll(0);
    fast.read();
  }
  ASSERT_EQ(server->counts().slow, 1u) << "after " << sent << " frames";
  EXPECT_EQ(server->client_count(), 1u);
  // It was dropped for its buffer, not sooner: the bound was reached.
  EXPECT_GT(sent * wire, l.client_buffer);
  for (int i = 0; i < 10; ++i) {
    server->broadcast(frame.data(), frame.size());
    ++sent;
  }
  ASSERT_TRUE(pump(server.get(), [&] {
    fast.read();
    return fast.got.size() >= sent * wire;
  }));
  // Equality shows the fast client got every frame, from before and after the drop, none missing
  // and none twice.
  EXPECT_EQ(fast.got.size(), sent * wire);
  // The slow client finds its connection closed once it reads.
  bool open_still = true;
  // The slow client must first read the bytes still held for it before recv reports the close,
  // hence the repeated reads.
  for (int i = 0; i < 2000 && open_still; ++i) open_still = slow.read();
  EXPECT_FALSE(open_still);
}

TEST_F(server_fixture, MaxClientsRefusesTheNextWithAClosedSocket) {
  serve_limits l;
  l.max_clients = 2;
  open(l);
  test_client a(port), b(port);
  ASSERT_TRUE(accepted(2));
  test_client c(port);
  ASSERT_TRUE(pump(server.get(), [&] { return server->counts().refused == 1; }));
  bool c_open = true;
  // The assignment keeps read()'s result, so the loop ends once c sees its connection closed.
  ASSERT_TRUE(pump(server.get(), [&] { return !(c_open = c.read()); }));
  EXPECT_EQ(server->client_count(), 2u);
  const bytes frame{0x42};
  server->broadcast(frame.data(), frame.size());
  ASSERT_TRUE(pump(server.get(), [&] {
    a.read();
    b.read();
    // A one-byte frame 0x42 arrives as C0 00 42 C0, which is 4 bytes.
    return a.got.size() == 4 && b.got.size() == 4;
  }));
  // Once one leaves, a new client is taken.
  a.close();
  // After a's close, the count drops to 1, and d is then taken without raising refused.
  ASSERT_TRUE(accepted(1));
  test_client d(port);
  ASSERT_TRUE(accepted(2));
  EXPECT_EQ(server->counts().refused, 1u);
}

TEST_F(server_fixture, APortInUseIsAOneLineError) {
  open();
  kiss_server second{serve_limits()};
  std::string error;
  EXPECT_FALSE(second.open(0x7F000001, port, &error));
  // The message is a single line naming address and port: 0x7F000001 is shown as 127.0.0.1.
  EXPECT_EQ(error, "127.0.0.1:" + std::to_string(port) + ": the port is already in use");
}

}  // namespace
