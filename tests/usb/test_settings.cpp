// Nubix modes, settings, the mode feature report and the settings dialog.
#include <cstring>

#include "resources/nubix_resource.h"
#include "tests/usb/nubix_fixture.h"

namespace nubix_test {
namespace {

using Settings = NubixTest;

// Tests how Nubix settings are loaded, corrected, reported and edited. Each fixture test writes
// values into the simulated registry `key` before `init()`, because `init()` loads them. `saved()`
// then reads back what was stored in `key` by `init()` or `exit_driver()`. The mode report test
// drives `build_mode_report` directly from `usb_settings`. The dialog tests set a script that
// plays the user's part inside `CODE_CONFIG_DIALOG`; they then check what `usb_settings` holds
// once the call returns.
TEST_F(Settings, EmptyKeyRunsInMode9696AndGetsAllSevenValuesInOrder) {
  EXPECT_EQ(init(), 1u);
  EXPECT_EQ(key.write_log, (std::vector<std::string>{"TxD1200", "TxD4800", "TxD9600", "Debug",
                                                     "Mode", "RXbuffer", "Version"}));
  EXPECT_EQ(saved("TxD1200"), 25u);
  EXPECT_EQ(saved("TxD4800"), 16u);
  EXPECT_EQ(saved("TxD9600"), 12u);
  EXPECT_EQ(saved("Debug"), 0u);
  EXPECT_EQ(saved("Mode"), 0u);
  EXPECT_EQ(saved("RXbuffer"), 0u);
  EXPECT_EQ(saved("Version"), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(call(CODE_CHANNEL_LABEL)), "USB 9696");
}

// One stored value: the raw registry type and bytes written under `name`, and what `init()` leaves
// in the key under that name afterwards.
TEST_F(Settings, StoredValuesAreCorrectedOnLoad) {
  struct stored {
    const char* name;
    std::uint32_t type;
    bytes data;
    std::uint32_t loaded;
  };
  // Values out of range or of the wrong type fall back to the defaults (Mode 0, TxD9600 12,
  // TxD4800 16, TxD1200 25), while 255 is kept. For example, DWORD bytes {0,1,0,0} read
  // little-endian are 256, over 255, so the default 12 is stored. {0xE8,3,0,0} is 1000, giving 25.
  // Mode 6 with the top byte 0x80 is far above the last mode and becomes 0.
  const stored cases[] = {
      {"Mode", plat::REG_DWORD, {7, 0, 0, 0}, 0},
      {"Mode", plat::REG_DWORD, {6, 0, 0, 0x80}, 0},
      {"Mode", plat::REG_SZ, {'4', 0}, 0},
      {"Mode", plat::REG_DWORD, {6, 0, 0, 0}, 6},
      {"TxD9600", plat::REG_DWORD, {0, 1, 0, 0}, 12},
      {"TxD4800", plat::REG_DWORD, {0, 1, 0, 0}, 16},
      {"TxD1200", plat::REG_DWORD, {0xE8, 3, 0, 0}, 25},
      {"TxD1200", plat::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 25},
      {"TxD4800", plat::REG_BINARY, {}, 16},
      {"TxD9600", plat::REG_DWORD, {255, 0, 0, 0}, 255},
      {"TxD4800", plat::REG_DWORD, {255, 0, 0, 0}, 255},
      {"TxD1200", plat::REG_DWORD, {255, 0, 0, 0}, 255},
  };
  for (const stored& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.loaded));
    // A fresh key per case, so only the value under test is present and every other name takes its
    // default.
    key = sim::registry_key{};
    key.set_raw(c.name, c.type, c.data);
    init();
    EXPECT_EQ(saved(c.name), c.loaded);
  }
}

TEST_F(Settings, EveryModeAnswersFromItsRow) {
  struct row {
    std::uint32_t mode;
    const char* label;
    std::uint16_t bitrate;
    std::uint16_t speed_code;
    std::uint8_t txdelay;  // txd9600 = 9, txd4800 = 48, txd1200 = 120
  };
  // The delay column shows which field each mode reads. 9612 uses the 9600 delay and 1296 the 1200
  // delay, so the first speed in the name decides. Both POCSAG modes use the 1200 delay.
  const row rows[] = {
      {MODE_9696, "USB 9696", 96, 64, 9},          {MODE_9612, "USB 9612", 96, 512, 9},
      {MODE_1296, "USB 1296", 12, 512, 120},       {MODE_1212, "USB 1212", 12, 512, 120},
      {MODE_4848, "USB 4848", 48, 128, 48},        {MODE_POCSAG, "USB POCS", 12, 512, 120},
      {MODE_POCSAG_INV, "USB POCI", 12, 512, 120},
  };
  // Distinct delays, so the value each row answers names the field it came from.
  key.set_dword("TxD9600", 9);
  key.set_dword("TxD4800", 48);
  key.set_dword("TxD1200", 120);
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    key.set_dword("Mode", r.mode);
    init();
    EXPECT_STREQ(reinterpret_cast<const char*>(call(CODE_CHANNEL_LABEL)), r.label);
    EXPECT_EQ(call(CODE_BITRATE), r.bitrate);
    EXPECT_EQ(call(CODE_SPEED_CODE), r.speed_code);
    EXPECT_EQ(call(CODE_GET_TXDELAY), r.txdelay);
  }
}

TEST_F(Settings, SetTxdelayWritesOnlyTheFieldOfTheCurrentMode) {
  key.set_dword("Mode", MODE_4848);
  init();
  // 300 comes back as 44, which is 300 mod 256. The setter keeps the low byte rather than capping
  // at 255.
  call(CODE_SET_TXDELAY, 0, 300);
  EXPECT_EQ(call(CODE_GET_TXDELAY), 44u);
  EXPECT_EQ(usb_settings.txd4800, 44u);
  EXPECT_EQ(usb_settings.txd9600, 12u);
  EXPECT_EQ(usb_settings.txd1200, 25u);

  // Changing `usb_mode` without a new `init()` is enough to redirect the setter. 9612 writes
  // `txd9600`, and POCSAG_INV writes `txd1200`.
  usb_settings.usb_mode = MODE_9612;
  call(CODE_SET_TXDELAY, 0, 7);
  EXPECT_EQ(usb_settings.txd9600, 7u);
  usb_settings.usb_mode = MODE_POCSAG_INV;
  call(CODE_SET_TXDELAY, 0, 8);
  EXPECT_EQ(usb_settings.txd1200, 8u);

  // Stopping writes the changed fields and the current mode back to the key.
  exit_driver();
  EXPECT_EQ(saved("TxD4800"), 44u);
  EXPECT_EQ(saved("TxD9600"), 7u);
  EXPECT_EQ(saved("TxD1200"), 8u);
  EXPECT_EQ(saved("Mode"), MODE_POCSAG_INV);
}

// The driver runs as channel 10. Calls naming channel 11 get 0, except the channel state, which
// answers 5.
TEST_F(Settings, AWrongChannelIsAnsweredNeutrallyAndChangesNothing) {
  init(10);
  const host_word other = 11;
  EXPECT_EQ(call(CODE_CHANNEL_LABEL, other), 0u);
  EXPECT_EQ(call(CODE_GET_TXDELAY, other), 0u);
  EXPECT_EQ(call(CODE_BITRATE, other), 0u);
  EXPECT_EQ(call(CODE_SPEED_CODE, other), 0u);
  EXPECT_EQ(call(CODE_CHANNEL_READY, other), 0u);
  EXPECT_EQ(call(CODE_CHANNEL_STATE, other), 5u);
  // Cleared first, so any pending TX-delay change set by the foreign-channel call would show.
  life.txdelay_pending = 0;
  call(CODE_SET_TXDELAY, other, 99);
  EXPECT_EQ(usb_settings.txd9600, 12u);
  EXPECT_EQ(life.txdelay_pending, 0u);
  EXPECT_EQ(call(CODE_GET_TXDELAY, 10), 12u);
  EXPECT_EQ(call(CODE_CHANNEL_READY, 10), 1u);
}

// No fixture here, so `usb_settings` is set by hand for each row. Each expected report is compared
// in full. The POCSAG rows show that every byte after the mode byte is zero whatever delays are
// set, even 99/98/97.
TEST(ModeReport, CarriesTheModeAndAllThreeDelaysOrNoneForPocsag) {
  struct row {
    std::uint32_t mode, txd9600, txd4800, txd1200;
    sim::hid_report report;
  };
  const row rows[] = {
      {MODE_1212, 12, 16, 25, {0x00, 0x13, 0x0C, 0x19, 0x02, 0x02, 0x10, 0x02, 0xC0}},
      {MODE_9696, 255, 0, 1, {0x00, 0x10, 0xFF, 0x01, 0x02, 0x02, 0x00, 0x02, 0xC0}},
      {MODE_4848, 1, 2, 3, {0x00, 0x14, 0x01, 0x03, 0x02, 0x02, 0x02, 0x02, 0xC0}},
      {MODE_POCSAG, 12, 16, 25, {0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}},
      {MODE_POCSAG_INV, 99, 98, 97, {0x00, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    usb_settings.usb_mode = r.mode;
    usb_settings.txd9600 = r.txd9600;
    usb_settings.txd4800 = r.txd4800;
    usb_settings.txd1200 = r.txd1200;
    sim::hid_report report;
    build_mode_report(report.data());
    EXPECT_EQ(report, r.report);
  }
  drv_reset_loaded();
}

// ---- the settings dialog --------------------------------------------------------------

using Dialog = NubixTest;

// The order in which `marked()` lists checked buttons.
const std::vector<int> mode_buttons = {IDC_MODE_9696,      IDC_MODE_4848, IDC_MODE_1212,
                                       IDC_MODE_9612,      IDC_MODE_1296, IDC_MODE_POCSAG,
                                       IDC_MODE_POCSAG_INV};

// Collects checked mode buttons in `mode_buttons` order. The `count` test skips buttons absent
// from `controls`, so `item()` is only called on a control that is already there.
std::vector<int> marked(sim::dialog& d) {
  std::vector<int> ids;
  for (int id : mode_buttons)
    if (d.controls.count(id) != 0 && d.item(id).check == plat::BST_CHECKED) ids.push_back(id);
  return ids;
}

TEST_F(Dialog, OpensOnTheCurrentModeAndOkWithoutChangesKeepsIt) {
  key.set_dword("Mode", MODE_1296);
  init();
  int seen_template = 0;
  std::vector<int> seen_marked;
  std::string seen_caption, t9600, t4800, t1200;
  sim::set_dialog_script([&](sim::dialog& d) {
    seen_template = d.template_id();
    seen_caption = d.caption;
    seen_marked = marked(d);
    t9600 = d.item(IDC_TXD9600).text;
    t4800 = d.item(IDC_TXD4800).text;
    t1200 = d.item(IDC_TXD1200).text;
    d.press(plat::IDOK);
  });
  // OK answers 1.
  EXPECT_EQ(call(CODE_CONFIG_DIALOG, 0, 0x1234), 1u);
  EXPECT_EQ(seen_template, 101);
  EXPECT_EQ(seen_caption, "Nubix Configuration");
  EXPECT_EQ(seen_marked, std::vector<int>{IDC_MODE_1296});
  EXPECT_EQ(t9600, "12");
  EXPECT_EQ(t4800, "16");
  EXPECT_EQ(t1200, "25");
  EXPECT_EQ(usb_settings.usb_mode, MODE_1296);
  EXPECT_EQ(usb_settings.txd9600, 12u);
}

// No `init()` has run, so the dialog shows the values present before loading: mode 9696 and three
// zero delays.
TEST_F(Dialog, BeforeInitShowsMode9696AndZeroDelays) {
  std::vector<int> seen_marked;
  std::string t9600, t4800, t1200;
  bool default_focus = false;
  sim::set_dialog_script([&](sim::dialog& d) {
    default_focus = d.default_focus();
    seen_marked = marked(d);
    t9600 = d.item(IDC_TXD9600).text;
    t4800 = d.item(IDC_TXD4800).text;
    t1200 = d.item(IDC_TXD1200).text;
  });
  EXPECT_EQ(call(CODE_CONFIG_DIALOG), 0u);  // closed by Cancel
  EXPECT_EQ(seen_marked, std::vector<int>{IDC_MODE_9696});
  EXPECT_EQ(t9600 + t4800 + t1200, "000");
  EXPECT_TRUE(default_focus) << "the keyboard starts on the first field";
}

TEST_F(Dialog, TypedDelaysAreReadWithBaseZeroAndCappedAt255) {
  struct typed {
    const char* text;
    std::uint32_t stored;
  };
  // Text is read with base zero and capped at 255. "010" is octal 8, "0x1F" is 31, and both "-1"
  // and 4294967296 are stored as 255. An empty field stores 0.
  const typed cases[] = {
      {"300", 255},
      {"010", 8},
      {"", 0},
      {"0x1F", 31},
      {"-1", 255},
      {"4294967296", 255},
      // Only nine characters are read: "000000030" is octal.
      {"0000000300", 24},
  };
  init();
  for (const typed& c : cases) {
    SCOPED_TRACE(c.text);
    sim::set_dialog_script([&](sim::dialog& d) {
      d.type(IDC_TXD9600, c.text);
      d.type(IDC_TXD4800, c.text);
      d.type(IDC_TXD1200, c.text);
      d.press(plat::IDOK);
    });
    EXPECT_EQ(call(CODE_CONFIG_DIALOG), 1u);
    EXPECT_EQ(usb_settings.txd9600, c.stored);
    EXPECT_EQ(usb_settings.txd4800, c.stored);
    EXPECT_EQ(usb_settings.txd1200, c.stored);
  }
}

TEST_F(Dialog, OkTakesTheLastMarkedButtonInTestOrderAndNeverLooksAt9k6) {
  struct marks {
    std::vector<int> checked;
    std::uint32_t mode;
  };
  // With two buttons marked, the one later in `mode_buttons` order wins. POCSAG_INV beats 4848,
  // and 9612 beats 1212. With none marked, the mode falls to 9696.
  const marks cases[] = {
      {{IDC_MODE_4848}, MODE_4848},
      {{IDC_MODE_1212}, MODE_1212},
      {{IDC_MODE_9612}, MODE_9612},
      {{IDC_MODE_1296}, MODE_1296},
      {{IDC_MODE_POCSAG}, MODE_POCSAG},
      {{IDC_MODE_POCSAG_INV}, MODE_POCSAG_INV},
      {{IDC_MODE_POCSAG_INV, IDC_MODE_4848}, MODE_POCSAG_INV},
      {{IDC_MODE_9612, IDC_MODE_1212}, MODE_9612},
      {{}, MODE_9696},
  };
  for (const marks& c : cases) {
    usb_settings.usb_mode = MODE_4848;  // so that opening marks 1001, not 1000
    bool looked_at_9k6 = true;
    sim::set_dialog_script([&](sim::dialog& d) {
      for (int id : mode_buttons)
        if (d.controls.count(id) != 0) d.item(id).check = plat::BST_UNCHECKED;
      for (int id : c.checked) d.item(id).check = plat::BST_CHECKED;
      const int before = sim::calls("IsDlgButtonChecked");
      d.press(plat::IDOK);
      // One `IsDlgButtonChecked` per mode button except 9696, so six in all.
      EXPECT_EQ(sim::calls("IsDlgButtonChecked") - before, 6);
      looked_at_9k6 = d.controls.count(IDC_MODE_9696) != 0;
    });
    EXPECT_EQ(call(CODE_CONFIG_DIALOG), 1u);
    EXPECT_EQ(usb_settings.usb_mode, c.mode);
    EXPECT_FALSE(looked_at_9k6);
  }
}

// Cancel, or the close box, which the dialog leaves to the dialog manager.
TEST_F(Dialog, CancelStoresNothingAndAFailedDialogAnswersMinusOne) {
  key.set_dword("Mode", MODE_1212);
  init();
  // Both ways of closing mark POCSAG and type new delays. Afterwards the mode must still be 1212
  // and the delays must still sum to the loaded 12 + 16 + 25.
  for (const bool close_box : {false, true}) {
    SCOPED_TRACE(close_box ? "the close box" : "Cancel");
    sim::set_dialog_script([close_box](sim::dialog& d) {
      d.click_radio(IDC_MODE_POCSAG, mode_buttons);
      d.type(IDC_TXD9600, "1");
      d.type(IDC_TXD4800, "2");
      d.type(IDC_TXD1200, "3");
      if (close_box) {
        d.close_box();
      } else {
        d.press(plat::IDCANCEL);
      }
      EXPECT_TRUE(d.ended());
    });
    EXPECT_EQ(call(CODE_CONFIG_DIALOG), 0u);
    EXPECT_EQ(usb_settings.usb_mode, MODE_1212);
    EXPECT_EQ(usb_settings.txd9600 + usb_settings.txd4800 + usb_settings.txd1200, 12u + 16 + 25);
  }

  // The next `DialogBoxParamA` fails with error 1813. The call then answers -1, read as a signed
  // pointer-sized value.
  sim::fail_call("DialogBoxParamA", 1, 1813);
  EXPECT_EQ(static_cast<std::intptr_t>(call(CODE_CONFIG_DIALOG)), -1);
}

}  // namespace
}  // namespace nubix_test
