// The settings dialog, driven through the simulated dialog manager.
#include <string>

#include "resources/serial_resource.h"
#include "serial/serial_driver.h"
#include "serial_fixture.h"

namespace {

using strings = std::vector<std::string>;

// What the user saw when the dialog came up.
struct shown {
  std::string caption;
  strings ports, speeds, modes, bitrates;
  // -2 means the script never ran, kept apart from -1, which a list with no selection reports.
  int port_sel = -2, speed_sel = -2, mode_sel = -2, bitrate_sel = -2;
  std::string txdelay;
  bool default_focus = false;
};

// Each run installs a script that the simulated dialog manager plays when the dialog comes up,
// records what it shows into seen, and then lets the test act as the user.
class dialog_test : public serial_test {
 protected:
  shown seen;

  // Opens the dialog; act plays the user after the snapshot is taken.
  std::intptr_t run(std::function<void(sim::dialog&)> act) {
    // The snapshot is taken before act runs, so seen holds the dialog as opened, not as the user
    // left it.
    sim::set_dialog_script([this, act](sim::dialog& d) {
      seen.caption = d.caption;
      seen.ports = d.item(IDC_PORT).items;
      seen.port_sel = d.item(IDC_PORT).cursel;
      seen.speeds = d.item(IDC_BAUDRATE).items;
      seen.speed_sel = d.item(IDC_BAUDRATE).cursel;
      seen.modes = d.item(IDC_MODE).items;
      seen.mode_sel = d.item(IDC_MODE).cursel;
      seen.bitrates = d.item(IDC_BITRATE).items;
      seen.bitrate_sel = d.item(IDC_BITRATE).cursel;
      seen.txdelay = d.item(IDC_TXDELAY).text;
      seen.default_focus = d.default_focus();
      if (act) act(d);
    });
    // The answer is the dialog's result as the tests expect it: 1 for OK, 0 for Cancel or the
    // close box, -1 when the dialog cannot be created.
    return static_cast<std::intptr_t>(host(CODE_CONFIG_DIALOG, 0, 0x1234));
  }
  static void ok(sim::dialog& d) { d.press(plat::IDOK); }
};

TEST_F(dialog_test, opened_before_init_shows_the_profile_lists_and_defaults) {
  EXPECT_EQ(run(nullptr), 0) << "cancelled";
  EXPECT_EQ(seen.caption, VORNO ? "Vorno Configuration" : "Kelba Configuration");
  // Before op_init nothing has been probed, so the port list is empty and has no selection.
  EXPECT_TRUE(seen.ports.empty());
  EXPECT_EQ(seen.port_sel, -1);
  EXPECT_EQ(seen.speeds,
            VORNO ? strings({"19200", "38400", "76800"}) : strings({"4800", "9600", "19200"}));
  // Checked by the text selected rather than by index, since the lists of the two profiles differ.
  EXPECT_EQ(seen.speeds.at(static_cast<std::size_t>(seen.speed_sel)), "19200");
  EXPECT_EQ(seen.modes, strings({"SMACK", "RMNC"}));
  EXPECT_EQ(seen.mode_sel, 0);
  EXPECT_EQ(seen.bitrates, VORNO ? strings({"300", "1200", "2400", "4800", "9600", "19200"})
                                 : strings({"300", "1200", "2400"}));
  EXPECT_EQ(seen.bitrates.at(static_cast<std::size_t>(seen.bitrate_sel)), VORNO ? "9600" : "1200");
  EXPECT_EQ(seen.txdelay, "0");
  EXPECT_TRUE(seen.default_focus) << "the keyboard starts on the first field";
}

TEST_F(dialog_test, port_list_holds_the_probed_ports_and_selects_the_configured_one) {
  struct port_case {
    std::vector<int> present;
    std::uint32_t port;
    strings list;
    int selected;
    std::uint32_t stored_on_ok;
  };
  // Each case gives the ports present, the configured port, the list expected, the index selected
  // and the port stored on OK; e.g. ports {1, 3} with port 2 configured select index 0, so OK
  // stores 1.
  const port_case cases[] = {
      {{2, 3}, 3, {"COM2", "COM3"}, 1, 3},
      {{1, 3}, 2, {"COM1", "COM3"}, 0, 1},  // configured port not found
      {{2, 4}, 0, {"COM2", "COM4"}, 0, 2},  // none configured: the first
      {{1, 2, 3, 4}, 4, {"COM1", "COM2", "COM3", "COM4"}, 3, 4},
      {{}, 3, {}, -1, 1},  // nothing found: OK still stores 1
  };
  for (const port_case& c : cases) {
    // op_init is called directly so that its answer goes unchecked, as in the case with no ports.
    sim::serial_install(c.present);
    key.set_dword("Port", c.port);
    host(CODE_INIT, 0, 0, key_word());
    EXPECT_EQ(run(ok), 1);
    EXPECT_EQ(seen.ports, c.list) << "port " << c.port;
    EXPECT_EQ(seen.port_sel, c.selected) << "port " << c.port;
    EXPECT_EQ(settings.port.load(), c.stored_on_ok) << "port " << c.port;
  }
}

TEST_F(dialog_test, ok_stores_the_chosen_values) {
  init(1, KISS_SMACK);
  // With COM1 and COM3 installed, index 1 is COM3; mode 1 is RMNC, and bitrate index 2 is 2400,
  // stored as 24 hundreds.
  EXPECT_EQ(run([](sim::dialog& d) {
              d.select(IDC_PORT, 1);
              d.select(IDC_BAUDRATE, 1);
              d.select(IDC_MODE, 1);
              d.select(IDC_BITRATE, 2);
              d.type(IDC_TXDELAY, "7");
              d.press(plat::IDOK);
            }),
            1);
  EXPECT_EQ(settings.port.load(), 3u);
  EXPECT_EQ(settings.baudrate.load(), VORNO ? 38400u : 9600u);
  EXPECT_EQ(settings.kiss_variant.load(), KISS_RMNC);
  EXPECT_EQ(settings.bitrate_hundreds.load(), 24u);
  EXPECT_EQ(settings.txdelay.load(), 7u);
  // In memory only: the key is written by op_exit.
  EXPECT_EQ(saved("Port"), 1u);
  host_exit();
  EXPECT_EQ(saved("Port"), 3u);
  EXPECT_EQ(saved("Mode"), 1u);
}

TEST_F(dialog_test, typed_txdelay_is_read_with_base_0_from_nine_characters_and_clamped) {
  struct typed {
    const char* text;
    std::uint32_t vorno, kelba;
  };
  // Each row gives the typed text and the value expected on each profile, clamped to 21 or 255;
  // base 0 reads "010" as octal 8 and "0x10" as 16, and text with no digits up front gives 0.
  const typed cases[] = {
      {"25", 21, 25},
      {"300", 21, 255},
      {"010", 8, 8},
      {"", 0, 0},
      {"0x10", 16, 16},
      {"21", 21, 21},
      {"x5", 0, 0},
      // Only nine characters are read: "000000012" (octal), "123456789".
      {"000000012345", 10, 10},
      {"1234567890", 21, 255},
  };
  for (const typed& c : cases) {
    init();
    run([&c](sim::dialog& d) {
      d.type(IDC_TXDELAY, c.text);
      d.press(plat::IDOK);
    });
    EXPECT_EQ(settings.txdelay.load(), VORNO ? c.vorno : c.kelba) << '"' << c.text << '"';
  }
}

TEST_F(dialog_test, unknown_variant_shows_no_selection_and_ok_stores_smack) {
  // 7 matches neither SMACK nor RMNC, so the two-entry mode list shows nothing selected.
  init(1, 7);
  EXPECT_EQ(run(ok), 1);
  EXPECT_EQ(seen.mode_sel, -1);
  EXPECT_EQ(settings.kiss_variant.load(), KISS_SMACK);
}

TEST_F(dialog_test, stored_values_outside_the_lists_show_the_defaults) {
  init();
  // Set after op_init so the dialog opens on values its lists lack; OK then stores the defaults it
  // showed.
  settings.baudrate = 1;
  settings.bitrate_hundreds = 5;
  EXPECT_EQ(run(ok), 1);
  EXPECT_EQ(seen.speeds.at(static_cast<std::size_t>(seen.speed_sel)), "19200");
  EXPECT_EQ(seen.bitrates.at(static_cast<std::size_t>(seen.bitrate_sel)), VORNO ? "9600" : "1200");
  EXPECT_EQ(settings.baudrate.load(), 19200u);
  EXPECT_EQ(settings.bitrate_hundreds.load(), VORNO ? 96u : 12u);
}

// Cancel, or the close box, which the dialog leaves to the dialog manager.
TEST_F(dialog_test, cancel_after_changing_everything_stores_nothing) {
  struct way_out {
    const char* what;
    void (*leave)(sim::dialog&);
  } const cases[] = {
      {"Cancel", [](sim::dialog& d) { d.press(plat::IDCANCEL); }},
      {"the close box", [](sim::dialog& d) { d.close_box(); }},
  };
  for (const way_out& c : cases) {
    SCOPED_TRACE(c.what);
    // Each way out needs a fresh simulated machine and driver, so SetUp is run again per case.
    SetUp();
    init(3, KISS_RMNC);
    host(CODE_SET_TXDELAY, 0, 4);
    // Cleared so that the check below shows leaving the dialog does not set the mark again.
    txdelay_pending = false;
    EXPECT_EQ(run([&c](sim::dialog& d) {
                d.select(IDC_PORT, 0);
                d.select(IDC_BAUDRATE, 2);
                d.select(IDC_MODE, 0);
                d.select(IDC_BITRATE, 0);
                d.type(IDC_TXDELAY, "9");
                c.leave(d);
                EXPECT_TRUE(d.ended());
              }),
              0);
    // Every value is the one from before the dialog: port 3, RMNC, txdelay 4, and the defaults for
    // the rest.
    EXPECT_EQ(settings.port.load(), 3u);
    EXPECT_EQ(settings.baudrate.load(), 19200u);
    EXPECT_EQ(settings.kiss_variant.load(), KISS_RMNC);
    EXPECT_EQ(settings.bitrate_hundreds.load(), VORNO ? 96u : 12u);
    EXPECT_EQ(settings.txdelay.load(), 4u);
    EXPECT_FALSE(txdelay_pending);
    host_exit();
  }
}

TEST_F(dialog_test, ok_with_a_new_txdelay_sends_no_parameter_by_itself) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  ASSERT_EQ(send(payload(3), 12), 1u);  // the first send clears the resend mark
  // Empties the captured wire so that only the next send's bytes are checked.
  sim::com(1).take_received();
  run([](sim::dialog& d) {
    d.type(IDC_TXDELAY, "7");
    d.press(plat::IDOK);
  });
  EXPECT_FALSE(txdelay_pending);
  // Sent with txdelay 7, the dialog's value, so wire[1], the byte after the opening FEND, must be
  // the data command.
  ASSERT_EQ(send(payload(3), 7), 1u);
  const bytes wire = sim::com(1).take_received();
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[1], KISS_CMD_SMACK) << "data frame only, the delay already matches";
}

TEST_F(dialog_test, command_is_decided_by_the_low_word_alone) {
  // The high word 0x0300 is a notification code and must not matter; the low word IDOK alone ends
  // the dialog with 1.
  EXPECT_EQ(run([](sim::dialog& d) { d.send(plat::WM_COMMAND, (0x0300u << 16) | plat::IDOK, 0); }),
            1);
  EXPECT_EQ(run([](sim::dialog& d) {
              // 1005 is neither IDOK nor IDCANCEL, so the dialog must stay open.
              d.send(plat::WM_COMMAND, 1005, 0);  // a list's own command: ignored
              EXPECT_FALSE(d.ended());
              d.send(plat::WM_COMMAND, (5u << 16) | plat::IDCANCEL, 0);
            }),
            0);
}

TEST_F(dialog_test, dialog_that_cannot_be_created_answers_minus_one) {
  // Only the first DialogBoxParamA call fails, with out of memory; the driver must pass -1 on.
  sim::fail_call("DialogBoxParamA", 1, plat::ERR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(static_cast<std::intptr_t>(host(CODE_CONFIG_DIALOG, 0, 0)), -1);
}

}  // namespace
