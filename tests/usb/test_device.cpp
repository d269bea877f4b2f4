// The Nubix device layer: binding HID.DLL, discovery, the failure locations,
// the reader thread and the receive ring.
#include <cstdlib>

#include "tests/usb/nubix_fixture.h"

namespace nubix_test {
namespace {

using Binding = NubixTest;

TEST_F(Binding, MissingHidDllShowsTheBoxOnceAndLeavesTheDriverUnbound) {
  sim::hid_reset(sim::hid_library::missing);
  // A HID.DLL reachable by its bare name only is not the system's and stays unused.
  sim::install_library("HID.DLL", {});

  EXPECT_EQ(init(), 0u);
  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].text, "Failed to load HID.DLL.");
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONEXCLAMATION);
  EXPECT_EQ(saved("Debug"), 0x20010000u + plat::ERR_MOD_NOT_FOUND);
  EXPECT_EQ(call(CODE_CHANNEL_READY), 0u);

  const auto start = clock::now();
  EXPECT_EQ(receive(), nullptr);
  EXPECT_LT(ms_since(start), 200);
  EXPECT_EQ(send(payload(3)), false);
  EXPECT_EQ(sim::calls("SetupDiGetClassDevsA"), 0);

  exit_driver();
  EXPECT_EQ(saved("Debug"), 0x20010000u + plat::ERR_MOD_NOT_FOUND);
  EXPECT_EQ(sim::message_boxes().size(), 1u);
  init();
  EXPECT_EQ(sim::message_boxes().size(), 2u);
}

TEST_F(Binding, TheBoxIsShownWithNothingOfTheConnectionHeldAndOpInitWaitsForIt) {
  sim::hid_reset(sim::hid_library::missing);
  std::atomic<bool> init_returned{false}, locked_meanwhile{false}, reentered{false};
  std::atomic<bool> got{false};
  std::thread other;
  sim::set_message_box_script([&](const sim::message_box_record&) {
    // Another host thread gets the connection while the box is open...
    other = std::thread([&] {
      plat::lock_guard connection(connection_lock);
      got = true;
    });
    locked_meanwhile = eventually([&] { return got.load(); }, 500);
    // ...and the host's own message loop may call in again.
    reentered = call(CODE_SEND) == 0 && call(CODE_CHANNEL_STATE) == 0;
    EXPECT_FALSE(init_returned);
  });
  EXPECT_EQ(init(), 0u);
  init_returned = true;
  other.join();
  EXPECT_TRUE(locked_meanwhile);
  EXPECT_TRUE(reentered);
  EXPECT_EQ(sim::message_boxes().size(), 1u);
  EXPECT_EQ(saved("Debug"), 0x20010000u + plat::ERR_MOD_NOT_FOUND);
}

TEST_F(Binding, AMissingEntryPointReleasesTheLibraryWithoutABox) {
  for (auto lib : {sim::hid_library::without_get_hid_guid, sim::hid_library::without_get_attributes,
                   sim::hid_library::without_set_feature}) {
    sim::hid_reset(lib);
    EXPECT_EQ(init(), 0u);
    EXPECT_EQ(saved("Debug"), 0x20020000u + plat::ERR_PROC_NOT_FOUND);
    EXPECT_EQ(sim::loaded_library_count(), 0u);
    EXPECT_EQ(call(CODE_CHANNEL_READY), 0u);
  }
  EXPECT_TRUE(sim::message_boxes().empty());
}

TEST_F(Binding, AnUnboundDiscoveryLatchesOnlyItsCallersLocation) {
  // Behind a failed binding the callers' own locations never show; with the
  // latch cleared by hand they do.
  // No step of the reconnection failed with an error number of its own: the
  // thread's stale last error must not show.
  sim::hid_reset(sim::hid_library::missing);
  init();
  debug_code = 0;
  plat::set_last_error(plat::ERR_MOD_NOT_FOUND);
  EXPECT_EQ(receive(), nullptr);
  EXPECT_EQ(debug_code, 0x23010000u);
  debug_code = 0;
  plat::set_last_error(plat::ERR_MOD_NOT_FOUND);
  EXPECT_FALSE(send(payload(3)));
  EXPECT_EQ(debug_code, 0x24010000u);
}

// ---- discovery ----------------------------------------------------------------------------

using Discovery = NubixTest;

std::vector<std::string> opened_paths() {
  std::vector<std::string> paths;
  for (const std::string& e : sim::trace_log())
    if (e.rfind("hid open ", 0) == 0) paths.push_back(e.substr(9));
  return paths;
}

std::string long_path(std::size_t length, char fill) {
  std::string p = "\\\\?\\hid#";
  p.resize(length, fill);
  return p;
}

TEST_F(Discovery, TakesTheFirstMatchSkippingOtherIdsAndPathsThatDoNotFit) {
  auto mouse = sim::hid_add_device("\\\\?\\hid#vid_845e&pid_0001#1", 0x845E, 0x0001);
  auto same_vendor = sim::hid_add_device("\\\\?\\hid#other", NUBIX_VENDOR_ID, 0x0A4D);
  auto too_long = sim::hid_add_device(long_path(260, 'a'), NUBIX_VENDOR_ID, NUBIX_PRODUCT_ID);
  auto fits = sim::hid_add_device(long_path(259, 'b'), NUBIX_VENDOR_ID, NUBIX_PRODUCT_ID);
  auto later = sim::hid_add_nubix();
  init();
  ASSERT_TRUE(send(payload(3)));

  // The control handle, then the read and write handles, all on the match.
  EXPECT_EQ(opened_paths(), (std::vector<std::string>{mouse->path(), same_vendor->path(),
                                                      fits->path(), fits->path(), fits->path()}));
  EXPECT_EQ(fits->open_handles(), 3u);
  EXPECT_EQ(fits->features().size(), 1u);
  EXPECT_EQ(later->open_handles() + too_long->open_handles() + mouse->open_handles(), 0u);
  EXPECT_EQ(sim::hid_info_set_count(), 0u);
  EXPECT_EQ(debug_code, 0u);
}

int allocations = 0;
void* fail_first_allocation(std::size_t size) {
  return ++allocations == 1 ? nullptr : std::malloc(size);
}

TEST_F(Discovery, SkipsAnInterfaceWhoseDetailCannotBeAllocatedOrFetched) {
  auto first = sim::hid_add_nubix();
  auto second = sim::hid_add_device("\\\\?\\hid#second", NUBIX_VENDOR_ID, NUBIX_PRODUCT_ID);
  auto third = sim::hid_add_device("\\\\?\\hid#third", NUBIX_VENDOR_ID, NUBIX_PRODUCT_ID);
  init();
  allocations = 0;
  detail_alloc = fail_first_allocation;
  // Detail calls: the first interface's size query (1), then the second's size
  // query (2) and fetch (3), which fails.
  sim::fail_call("SetupDiGetDeviceInterfaceDetailA", 3, plat::ERR_GEN_FAILURE);
  ASSERT_TRUE(send(payload(3)));
  EXPECT_EQ(first->open_handles() + second->open_handles(), 0u);
  EXPECT_EQ(third->open_handles(), 3u);
}

TEST_F(Discovery, AnInterfaceWhoseAttributesCannotBeReadIsClosedAndPassed) {
  auto first = sim::hid_add_nubix();
  auto second = sim::hid_add_device("\\\\?\\hid#second", NUBIX_VENDOR_ID, NUBIX_PRODUCT_ID);
  init();
  sim::fail_call("HidD_GetAttributes", 1, plat::ERR_GEN_FAILURE);
  ASSERT_TRUE(send(payload(3)));
  EXPECT_EQ(opened_paths().front(), first->path());
  EXPECT_EQ(first->open_handles(), 0u);
  EXPECT_EQ(second->open_handles(), 3u);
}

// ---- every failure location, with its "Debug" value --------------------------------------

using Failures = NubixTest;

TEST_F(Failures, EachFailingCallLatchesItsLocationAndErrorNumber) {
  // INIT: the fault is armed before op_init, whose answer is checked.
  enum path { INIT, RECEIVE, SEND };
  using step = std::function<void(sim::hid_device&)>;
  const step none = [](sim::hid_device&) {};
  struct row {
    const char* what;
    step arrange;  // before op_init for INIT rows and for reinit rows
    path by;
    bool answered;  // op_init 1, a frame, or a sent frame
    std::uint32_t debug;
    step after;   // once the call has answered
    bool reinit;  // only the next op_init mends it
  };
  const row rows[] = {
      {"HID.DLL load", [](sim::hid_device&) { sim::fail_call("LoadLibraryA", 1, 5); }, INIT, false,
       0x20010005, none, false},
      {"system directory", [](sim::hid_device&) { sim::fail_call("GetSystemDirectoryA", 1, 8); },
       INIT, false, 0x20010008, none, false},
      {"HidD_GetHidGuid", [](sim::hid_device&) { sim::fail_call("GetProcAddress", 1, 127); }, INIT,
       false, 0x2002007F, none, false},
      {"HidD_GetAttributes", [](sim::hid_device&) { sim::fail_call("GetProcAddress", 2, 127); },
       INIT, false, 0x2002007F, none, false},
      {"HidD_SetFeature", [](sim::hid_device&) { sim::fail_call("GetProcAddress", 3, 127); }, INIT,
       false, 0x2002007F, none, false},
      {"no device information set",
       [](sim::hid_device&) { sim::fail_call("SetupDiGetClassDevsA", 1, 13); }, RECEIVE, false,
       0x2101000D, none, false},
      {"no modem present", [](sim::hid_device& d) { d.unplug(); }, RECEIVE, false, 0x21020103, none,
       false},
      {"enumeration fails",
       [](sim::hid_device&) { sim::fail_call("SetupDiEnumDeviceInterfaces", 1, 31); }, SEND, false,
       0x2102001F, none, false},
      {"read handle", [](sim::hid_device&) { sim::fail_call("CreateFileA", 2, 5); }, SEND, false,
       0x21030005, none, false},
      {"write handle", [](sim::hid_device&) { sim::fail_call("CreateFileA", 3, 32); }, RECEIVE,
       false, 0x21040020, none, false},
      {"reader thread", [](sim::hid_device&) { sim::fail_call("CreateThread", 1, 8); }, SEND, false,
       0x21050008, none, false},
      {"TX-delay report", [](sim::hid_device&) { sim::fail_call("WriteFile", 1, 1167); }, SEND,
       false, 0x2402048F, none, false},
      {"data report", [](sim::hid_device&) { sim::fail_call("WriteFile", 2, 1167); }, SEND, false,
       0x2403048F, none, false},
      {"reader's read", [](sim::hid_device&) { sim::fail_call("ReadFile", 1, 87); }, SEND, true,
       0x25010057, none, false},
      // Discovery's write and close events come first, then the reader's own.
      {"reader's event", [](sim::hid_device&) { sim::fail_call("CreateEventA", 3, 8); }, SEND, true,
       0x25010008, none, false},
      {"reader's wait", [](sim::hid_device&) { sim::fail_call("WaitForMultipleObjects", 1, 6); },
       SEND, true, 0x25010006, none, false},
      {"reader's result", [](sim::hid_device&) { sim::fail_call("GetOverlappedResult", 1, 31); },
       SEND, true, 0x2501001F,
       [](sim::hid_device& d) {
         ASSERT_TRUE(d.wait_reader_idle(3000));
         d.push_status(1, 0);
       },
       false},
      // Without op_init's stop event op_exit could not wake a reader: none starts.
      {"stop event", [](sim::hid_device&) { sim::fail_call("CreateEventA", 1, 8); }, RECEIVE, false,
       0x25010006, none, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    sim::reset();
    sim::hid_reset();
    auto modem = sim::hid_add_nubix();
    key = sim::registry_key{};
    if (r.by == INIT || r.reinit) r.arrange(*modem);
    const bool bound = init() == 1;
    if (r.by == INIT) {
      EXPECT_EQ(bound, r.answered);
      EXPECT_EQ(saved("Debug"), r.debug);
    } else {
      if (!r.reinit) r.arrange(*modem);
      if (r.by == RECEIVE) {
        EXPECT_EQ(receive() != nullptr, r.answered);
      } else {
        EXPECT_EQ(send(payload(3)), r.answered);
      }
    }
    r.after(*modem);
    // The reader thread latches on its own time.
    EXPECT_TRUE(eventually([&] { return debug_code == r.debug; })) << std::hex << debug_code;
    // A failed discovery leaves nothing open; a reader that ended has
    // collected its read.
    if (r.debug >> 24 == 0x21) {
      EXPECT_EQ(modem->open_handles(), 0u);
    }
    if (r.debug >> 16 == 0x2501) {
      EXPECT_TRUE(eventually([&] { return modem->pending_reads() == 0; }));
    }
    EXPECT_EQ(sim::loaded_library_count(), bound ? 1u : 0u);

    // The next call tries again.
    sim::clear_faults();
    if (!modem->plugged()) modem->plug();
    if (r.reinit) {
      EXPECT_EQ(receive(), nullptr);
      exit_driver();
      EXPECT_EQ(saved("Debug"), r.debug);
    }
    if (r.by == INIT || r.reinit) {
      EXPECT_EQ(init(), 1u);
      EXPECT_EQ(debug_code, 0u);
    }
    EXPECT_TRUE(send(payload(3)));
    modem->push_stream(rmnc_frame(payload(20)));
    host_frame* f = receive();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->length, 20);
    exit_driver();
    if (r.by != INIT && !r.reinit) {
      EXPECT_EQ(saved("Debug"), r.debug);
    }
    EXPECT_EQ(modem->open_handles(), 0u);
    EXPECT_EQ(sim::live_thread_count(), 0u);
  }
}

TEST_F(Failures, AFailedModeReportGivesUpOnlyTheControlHandle) {
  auto modem = sim::hid_add_nubix();
  init();
  sim::fail_call("HidD_SetFeature", 1, 31);
  ASSERT_TRUE(send(payload(3)));
  EXPECT_EQ(debug_code, 0x2201001Fu);
  EXPECT_TRUE(modem->features().empty());
  // Reception and transmission go on; the channel state does not.
  modem->push_status(1, DEVICE_DCD);
  modem->push_stream(rmnc_frame(payload(20)));
  host_frame* f = receive();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->length, 20);
  EXPECT_EQ(channel_state(), 0u);
  EXPECT_TRUE(send(payload(3)));
  // The next connection sends the report again and shows the state again.
  modem->unplug();
  modem->plug();
  EXPECT_TRUE(eventually([&] { return !dev.read_handle.is_open(); }));
  receiver.start();
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  // The reader starts before the mode report goes out.
  EXPECT_TRUE(eventually([&] { return modem->features().size() == 1; }));
  modem->push_status(1, DEVICE_DCD);
  EXPECT_TRUE(eventually([&] { return channel_state() == STATE_DCD; }));
}

// ---- reports from the modem ----------------------------------------------------------------

using Reader = NubixTest;

TEST_F(Reader, StatusReportSetsFlagsAndVersionWhileADataReportFillsTheRing) {
  auto modem = sim::hid_add_nubix();
  init();
  EXPECT_EQ(channel_state(), 0u);  // not connected yet
  ASSERT_TRUE(send(payload(3)));   // opens the modem; nothing drains the ring

  modem->push_input({0x00, 0xC0, 0x21, 0x00, 0x07, 0x0C, 0x00, 0x00, 0xC0});
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  EXPECT_EQ(channel_state(), STATE_TX_BUSY | STATE_DCD);
  EXPECT_EQ(rx_ring_fill(), 0u);

  const sim::hid_report data = {0x00, 0xC0, 0x21, 0x00, 0x07, 0x0C, 0x00, 0x00, 0x00};
  modem->push_input(data);
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  EXPECT_EQ(channel_state(), STATE_TX_BUSY | STATE_DCD | STATE_RX_PENDING);
  bytes ring;
  std::uint8_t b = 0;
  while (rx_ring_take(&b)) ring.push_back(b);
  EXPECT_EQ(ring, bytes(data.begin() + 1, data.end()));

  exit_driver();
  EXPECT_EQ(saved("Version"), 7u);
  EXPECT_EQ(saved("RXbuffer"), 8u);
}

TEST_F(Reader, AFullRingKeepsWhatWaitsAndDropsNewBytes) {
  auto modem = sim::hid_add_nubix();
  init();
  ASSERT_TRUE(send(payload(3)));
  for (int i = 0; i < 128; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    modem->push_input({0, v, v, v, v, v, v, v, v});
  }
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  EXPECT_EQ(rx_ring_fill(), RX_RING_SIZE);

  // Room for four: a report stores its first four bytes only.
  std::uint8_t b = 0;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rx_ring_take(&b));
  modem->push_input({0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8});
  modem->push_input({0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8});
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  EXPECT_EQ(rx_ring_fill(), RX_RING_SIZE);
  bytes ring;
  while (rx_ring_take(&b)) ring.push_back(b);
  ASSERT_EQ(ring.size(), RX_RING_SIZE);
  EXPECT_EQ(ring[0], 0);  // the first report's last four bytes
  EXPECT_EQ(ring[4], 1);
  EXPECT_EQ(bytes(ring.end() - 5, ring.end()), (bytes{127, 0xA1, 0xA2, 0xA3, 0xA4}));

  exit_driver();
  EXPECT_EQ(saved("RXbuffer"), 1024u);
}

}  // namespace
}  // namespace nubix_test
