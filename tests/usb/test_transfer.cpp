// Nubix frame transfer and lifecycle: sending in reports, receiving from the
// ring, unplugging, and stopping in every state.
#include "resources/nubix_resource.h"
#include "tests/usb/nubix_fixture.h"

namespace nubix_test {
namespace {

sim::hid_report report_of(std::initializer_list<std::uint8_t> b) {
  sim::hid_report r;
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

// The data reports a KISS stream becomes: 8 bytes each, the last filled with FEND.
bytes padded(bytes stream) {
  while (stream.size() % 8 != 0) stream.push_back(0xC0);
  return stream;
}

using Send = NubixTest;

TEST_F(Send, FirstSendOpensTheModemThenSendsModeTxdelayAndDataReports) {
  auto modem = sim::hid_add_nubix();
  init();
  ASSERT_TRUE(send({0x61, 0x62, 0x63}, 0));
  const auto records = modem->records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].kind, sim::hid_record::FEATURE);
  EXPECT_EQ(records[0].bytes, report_of({0x00, 0x10, 0x0C, 0x19, 0x02, 0x02, 0x10, 0x02, 0xC0}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(records[i].kind, sim::hid_record::OUTPUT);
  EXPECT_EQ(records[1].bytes, report_of({0x00, 0xC0, 0x01, 0x00, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0}));
  EXPECT_EQ(records[2].bytes, report_of({0x00, 0xC0, 0x20, 0x61, 0x62, 0x63, 0xDB, 0xDD, 0x54}));
  EXPECT_EQ(records[3].bytes, report_of({0x00, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0}));
}

TEST_F(Send, TxdelayReportPrecedesAFrameOnlyWhenItsByteChangesOrAResendIsDue) {
  auto modem = sim::hid_add_nubix();
  init();
  struct step {
    std::uint8_t txdelay;
    bool set_txdelay_before;
    bool report_expected;
  };
  const step steps[] = {
      {0, false, true},   // the first send after op_init
      {0, false, false},  // same byte
      {0, true, true},    // op_set_txdelay marks a resend, with the frame's own byte
      {9, false, true},   // another byte
      {9, false, false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.txdelay));
    if (s.set_txdelay_before) call(CODE_SET_TXDELAY, 0, 77);
    modem->clear_records();
    ASSERT_TRUE(send(payload(3), s.txdelay));
    const auto out = modem->outputs();
    ASSERT_FALSE(out.empty());
    const bool is_report = out[0][2] == KISS_CMD_TXDELAY;
    EXPECT_EQ(is_report, s.report_expected);
    if (is_report) {
      EXPECT_EQ(out[0][3], s.txdelay);
    }
  }
}

TEST_F(Send, TxdelayReportEscapesFendAndFesc) {
  const std::pair<std::uint8_t, sim::hid_report> forms[] = {
      {0xC0, report_of({0x00, 0xC0, 0x01, 0xDB, 0xDC, 0xC0, 0xC0, 0xC0, 0xC0})},
      {0xDB, report_of({0x00, 0xC0, 0x01, 0xDB, 0xDD, 0xC0, 0xC0, 0xC0, 0xC0})},
      {0x05, report_of({0x00, 0xC0, 0x01, 0x05, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0})},
  };
  auto modem = sim::hid_add_nubix();
  for (const auto& f : forms) {
    init();
    modem->clear_records();
    ASSERT_TRUE(send(payload(3), f.first));
    EXPECT_EQ(modem->outputs().at(0), f.second);
  }
}

TEST_F(Send, DataFramesAreCutIntoReportsPaddedWithFend) {
  bytes exactly_eight;  // three bytes whose check needs no escaping
  for (std::uint8_t c = 'a'; exactly_eight.empty(); ++c)
    if (rmnc_frame({'x', 'y', c}).size() == 8) exactly_eight = {'x', 'y', c};
  const struct {
    const char* what;
    bytes data;
    std::size_t reports;
  } cases[] = {
      {"empty", {}, 1},
      {"eight encoded bytes", exactly_eight, 1},
      {"fifteen bytes", payload(15), 3},
      {"400 bytes all escaped", bytes(400, 0xC0), 101},
  };
  auto modem = sim::hid_add_nubix();
  init();
  ASSERT_TRUE(send({}, 0));  // the TX-delay report is out of the way
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    modem->clear_records();
    ASSERT_TRUE(send(c.data, 0));
    EXPECT_EQ(modem->outputs().size(), c.reports);
    EXPECT_EQ(modem->output_stream(), padded(rmnc_frame(c.data)));
  }
  // No data: the check is the preset itself.
  EXPECT_EQ(padded(rmnc_frame({})), (bytes{0xC0, 0x20, 0xDE, 0xFD, 0xC0, 0xC0, 0xC0, 0xC0}));
}

TEST_F(Send, AFrameLongerThanTheRecordIsDeclinedWithoutWriting) {
  auto modem = sim::hid_add_nubix();
  init();
  tx_frame.length = 401;
  EXPECT_EQ(call(CODE_SEND), 0u);
  EXPECT_TRUE(modem->records().empty());
}

TEST_F(Send, WhileASendRunsTheTransmitterIsBusyAndASecondSendWritesNothing) {
  auto modem = sim::hid_add_nubix();
  init();
  ASSERT_TRUE(send(payload(3), 0));
  modem->clear_records();
  modem->hold_writes(true);
  std::thread first([this] {
    ASSERT_EQ(call(CODE_TX_BUFFER), reinterpret_cast<host_word>(&tx_frame));
    EXPECT_EQ(call(CODE_SEND), 1u);
  });
  ASSERT_TRUE(modem->wait_writes_waiting(1, 3000));
  EXPECT_EQ(call(CODE_TX_BUFFER), 0u);
  EXPECT_EQ(channel_state() & STATE_TX_BUSY, STATE_TX_BUSY);
  EXPECT_EQ(call(CODE_SEND), 0u);
  EXPECT_EQ(modem->writes_waiting(), 1u);
  modem->hold_writes(false);
  first.join();
  EXPECT_EQ(modem->outputs().size(), 1u);  // "abc"-sized frame: one report
  EXPECT_EQ(channel_state(), 0u);
  EXPECT_EQ(call(CODE_TX_BUFFER), reinterpret_cast<host_word>(&tx_frame));
}

// ---- receiving ---------------------------------------------------------------------------------

using Receive = NubixTest;

TEST_F(Receive, TwoFramesInTheSameReportsComeOutOfTwoCalls) {
  auto modem = sim::hid_add_nubix();
  init(200);
  ASSERT_TRUE(send({}));  // connects
  const bytes a = payload(15, 0x10), b = payload(398, 0x20);
  bytes stream = rmnc_frame(a);
  const bytes second = rmnc_frame(b);
  stream.insert(stream.end(), second.begin() + 1, second.end());  // one FEND between them
  modem->push_stream(stream);
  ASSERT_TRUE(modem->wait_reader_idle(3000));

  host_frame* f = receive();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(bytes(f->data, f->data + f->length), a);
  EXPECT_EQ(f->channel, 200);
  EXPECT_EQ(f->txdelay, 0);
  // The second frame is still in the ring.
  EXPECT_EQ(call(CODE_CHANNEL_STATE, 200) & STATE_RX_PENDING, STATE_RX_PENDING);
  f = receive();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(bytes(f->data, f->data + f->length), b);
  EXPECT_EQ(stats_record()->rx_frames, 2u);
}

TEST_F(Receive, UnplugAnswersNullSoonTriesOnceEachCallAndResumesAfterReplug) {
  auto modem = sim::hid_add_nubix();
  init();
  receiver.start();
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  modem->push_status(3, DEVICE_DCD);
  modem->push_stream(rmnc_frame(payload(20, 1)));
  ASSERT_TRUE(eventually([&] { return receiver.frame_count() == 1; }));
  // The filler after the frame is drained by the next call.
  EXPECT_TRUE(eventually([&] { return channel_state() == STATE_DCD; }));

  const int discoveries = sim::calls("SetupDiGetClassDevsA");
  const auto unplugged = clock::now();
  modem->unplug();
  ASSERT_TRUE(eventually([&] { return receiver.nulls() >= 1; }));
  EXPECT_LT(ms_since(unplugged), 250);
  EXPECT_EQ(channel_state(), 0u);
  ASSERT_TRUE(eventually([&] { return receiver.nulls() >= 5; }));
  receiver.join();
  EXPECT_EQ(sim::calls("SetupDiGetClassDevsA") - discoveries, receiver.nulls());
  EXPECT_EQ(debug_code, 0x25010000u + plat::ERR_DEVICE_NOT_CONNECTED);

  // Back again: the receive thread alone reconnects, and the modem gets its
  // mode again before the frames flow.
  modem->clear_records();
  modem->plug();
  receiver.start();
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  // The reader starts before the mode report goes out.
  EXPECT_TRUE(eventually([&] { return modem->features().size() == 1; }));
  EXPECT_EQ(channel_state(), 0u);  // no flags until the modem's first status report
  modem->push_stream(rmnc_frame(payload(20, 2)));
  ASSERT_TRUE(eventually([&] { return receiver.frame_count() == 2; }));
  EXPECT_EQ(receiver.frame(1), payload(20, 2));
  EXPECT_EQ(dev.device_version, 3u);  // kept until the next op_init
}

TEST_F(Receive, DialogChangesReachTheModemAtTheNextConnectionOnly) {
  auto modem = sim::hid_add_nubix();
  init();
  ASSERT_TRUE(send(payload(3), 0));
  sim::set_dialog_script([](sim::dialog& d) {
    d.click_radio(IDC_MODE_4848, {IDC_MODE_9696, IDC_MODE_4848});
    d.type(IDC_TXD4800, "33");
    d.press(plat::IDOK);
  });
  ASSERT_EQ(call(CODE_CONFIG_DIALOG), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(call(CODE_CHANNEL_LABEL)), "USB 4848");
  EXPECT_EQ(call(CODE_GET_TXDELAY), 33u);
  EXPECT_EQ(modem->features().size(), 1u);

  modem->unplug();
  modem->plug();
  modem->clear_records();
  EXPECT_FALSE(send(payload(3), 0));  // the write on the old connection fails
  ASSERT_TRUE(send(payload(3), 0));   // reconnects
  const auto records = modem->records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].bytes, report_of({0x00, 0x14, 0x0C, 0x19, 0x02, 0x02, 0x21, 0x02, 0xC0}));
  // OK marked no TX-delay resend: the data frame follows the mode report.
  EXPECT_EQ(records[1].bytes[2], KISS_CMD_RMNC);
}

// ---- stopping
// -------------------------------------------------------------------------------------

using Stop = NubixTest;

TEST_F(Stop, ExitWhileReceiveBlocksEndsBothPromptlyAndLeavesNothing) {
  auto modem = sim::hid_add_nubix();
  init();
  receiver.start();
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  modem->push_status(9, 0);
  ASSERT_TRUE(eventually([&] { return dev.device_version == 9; }));

  const auto start = clock::now();
  exit_driver();
  EXPECT_LT(ms_since(start), 500);
  EXPECT_TRUE(eventually([&] { return receiver.nulls() >= 1; }, 200));
  receiver.join();
  EXPECT_EQ(sim::live_thread_count(), 0u);
  EXPECT_EQ(modem->open_handles(), 0u);
  EXPECT_EQ(key.write_log.size(), 14u);
  EXPECT_EQ(saved("Version"), 9u);
  // The reader thread ended on the stop, not on a failed read.
  EXPECT_EQ(saved("Debug"), 0u);

  // A frame the host still holds from before reads as empty once a call has
  // answered null.
  rx_frame.length = 5;
  const auto later = clock::now();
  const std::uint64_t simulated = sim::now_ms();
  EXPECT_EQ(receive(), nullptr);
  EXPECT_LT(ms_since(later), 100);
  EXPECT_GE(sim::now_ms() - simulated, 10u) << "a host that calls again at once does not spin";
  EXPECT_EQ(rx_frame.length, 0);
  EXPECT_FALSE(send(payload(3)));
  EXPECT_EQ(modem->open_handles(), 0u);
}

TEST_F(Stop, ExitWithoutAReceiveThreadIsBoundedInEveryState) {
  // Loaded, never started: the values in memory are not the user's, and
  // nothing is saved over the stored ones.
  key.set_dword("Mode", 4);
  key.set_dword("TxD4800", 40);
  auto start = clock::now();
  exit_driver();
  EXPECT_LT(ms_since(start), 200);
  EXPECT_TRUE(key.write_log.empty());
  EXPECT_EQ(saved("Mode"), 4u);
  EXPECT_EQ(saved("TxD4800"), 40u);

  // Started, and a send has connected; no receive call ever comes.
  auto modem = sim::hid_add_nubix();
  init();
  ASSERT_TRUE(send(payload(3)));
  EXPECT_EQ(sim::live_thread_count(), 1u);
  start = clock::now();
  exit_driver();
  EXPECT_LT(ms_since(start), 500);
  EXPECT_EQ(sim::live_thread_count(), 0u);
  EXPECT_EQ(modem->open_handles(), 0u);
  EXPECT_EQ(saved("Debug"), 0u);

  // Started again after a stop: a new connection works.
  init();
  EXPECT_TRUE(send(payload(3)));
}

TEST_F(Stop, ReceiveSendAndReplugTogetherStayConsistent) {
  auto modem = sim::hid_add_nubix();
  init();
  receiver.start();
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (sending) {
      if (call(CODE_TX_BUFFER) != 0 && send(payload(30), 5)) ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(modem->wait_reader_idle(3000));
    for (int i = 0; i < 5; ++i) {
      modem->push_status(1, static_cast<std::uint8_t>(i & 0x0C));
      modem->push_stream(rmnc_frame(payload(16 + i, static_cast<std::uint8_t>(round))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    modem->unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    modem->plug();
  }
  // A send resets the decoder: the last frame comes in without one.
  sending = false;
  sender.join();
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  modem->push_stream(rmnc_frame(payload(25, 0x77)));
  ASSERT_TRUE(eventually([&] {
    return receiver.frame_count() > 0 &&
           receiver.frame(receiver.frame_count() - 1) == payload(25, 0x77);
  }));
  EXPECT_GT(sent, 0);
  // Every frame that came through is whole.
  for (std::size_t i = 0; i < receiver.frame_count(); ++i) {
    const bytes f = receiver.frame(i);
    EXPECT_TRUE(f.size() >= 16 && f == payload(f.size(), f[0])) << i;
  }
}

}  // namespace
}  // namespace nubix_test
