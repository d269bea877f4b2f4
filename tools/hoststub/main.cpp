// hoststub <dll> <command> [args]: load a driver DLL and call it as the
// FlexNet host does, printing what it answers as key=value lines.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/hoststub/driver_host.h"
#include "tools/hoststub/settings_key.h"

namespace {

void print_number(const char* key, std::uint32_t answer) {
  std::printf("%s=%lu\n", key, static_cast<unsigned long>(answer));
}

void print_pointer(const char* key, std::uint32_t answer) {
  std::printf("%s=%s\n", key, answer != 0 ? "ptr" : "null");
}

// ---- ident -----------------------------------------------------------------
// The codes a host may send at any time, before op_init, and codes outside
// the table.
int cmd_ident(driver_host& d, int, char**) {
  print_number("interface", driver_call(d, CODE_INTERFACE));
  print_string("ident", driver_call(d, CODE_IDENT));
  print_string("version", driver_call(d, CODE_VERSION));
  print_number("channel_count", driver_call(d, CODE_CHANNEL_COUNT));
  for (std::uint32_t code : {0u, 23u, 24u, 1000u}) {
    const std::string key = "code" + std::to_string(code);
    print_number(key.c_str(), driver_call(d, code, 0, 0, 0));
  }
  return 0;
}

// ---- init-channel-test ----------------------------------------------------------
constexpr std::uint32_t INIT_CHANNEL = 300;  // low byte 44
constexpr std::uint32_t PROBE_CHANNELS[] = {44, 300, 45};

// Every per-channel code once on the given channel. The channel word and TX
// delay are set to values that tell the channels apart; the TX delay is read
// back on the library's own channel to see whether a set took effect.
void probe_channel(driver_host& d, std::uint32_t ch, std::uint32_t index, std::uint32_t txdelay0) {
  const std::string p = "ch" + std::to_string(ch) + ".";
  auto key = [&p](const char* name) { return p + name; };

  print_string(key("label").c_str(), driver_call(d, CODE_CHANNEL_LABEL, ch));
  print_number(key("ready").c_str(), driver_call(d, CODE_CHANNEL_READY, ch));
  const std::uint32_t word = 0x5A00 + ch;
  print_number(key("set_word").c_str(), driver_call(d, CODE_SET_CHANNEL_WORD, ch, 0, word));
  print_number(key("word_sent").c_str(), word);
  print_number(key("word").c_str(), driver_call(d, CODE_GET_CHANNEL_WORD, ch));
  print_pointer(key("statistics").c_str(), driver_call(d, CODE_STATISTICS, ch, 0));
  print_number(key("state").c_str(), driver_call(d, CODE_CHANNEL_STATE, ch));
  print_number(key("speed_code").c_str(), driver_call(d, CODE_SPEED_CODE, ch));
  print_pointer(key("tx_buffer").c_str(), driver_call(d, CODE_TX_BUFFER, ch));
  print_number(key("txdelay").c_str(), driver_call(d, CODE_GET_TXDELAY, ch));
  print_number(key("bitrate").c_str(), driver_call(d, CODE_BITRATE, ch));
  const std::uint32_t txdelay = (txdelay0 + 1 + index) & 0xFF;
  print_number(key("set_txdelay").c_str(), driver_call(d, CODE_SET_TXDELAY, ch, txdelay));
  print_number(key("txdelay_sent").c_str(), txdelay);
  print_number(key("txdelay_seen").c_str(), driver_call(d, CODE_GET_TXDELAY, INIT_CHANNEL));
}

int cmd_init_channel_test(driver_host& d, int argc, char** argv) {
  const std::string name = argc > 0 ? argv[0] : d.name;
  std::string error;
  HKEY key = settings_key_fresh(name, &error);
  if (key == nullptr) {
    std::printf("error=%s\n", error.c_str());
    return 2;
  }
  std::printf("key=HKCU\\%s\n", settings_key_path(name).c_str());
  print_number("init", driver_call(d, CODE_INIT, INIT_CHANNEL, 0, key_word(key)));

  const std::uint32_t txdelay0 = driver_call(d, CODE_GET_TXDELAY, INIT_CHANNEL);
  std::uint32_t index = 0;
  for (std::uint32_t ch : PROBE_CHANNELS) probe_channel(d, ch, index++, txdelay0);
  // Leave the TX delay as op_init found it, so the saved settings are the
  // corrected ones.
  driver_call(d, CODE_SET_TXDELAY, INIT_CHANNEL, txdelay0);

  print_number("exit", driver_call(d, CODE_EXIT, INIT_CHANNEL, key_word(key)));
  settings_key_print(key, "reg.");
  RegCloseKey(key);
  return 0;
}

struct command {
  const char* name;
  const char* args;  // usage of the arguments after the command
  int (*run)(driver_host& d, int argc, char** argv);
};

const command COMMANDS[] = {
    {"ident", "", cmd_ident},
    {"init-channel-test", "[key-name]", cmd_init_channel_test},
};

int usage() {
  std::fprintf(stderr, "usage: hoststub <dll> <command> [args]\ncommands:\n");
  for (const command& c : COMMANDS) std::fprintf(stderr, "  %s %s\n", c.name, c.args);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Plain \n line ends and no buffering: the output goes to files that test
  // scripts read, and must be complete even if a driver crashes the process.
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) return usage();

  const command* cmd = nullptr;
  for (const command& c : COMMANDS)
    if (std::strcmp(c.name, argv[2]) == 0) cmd = &c;
  if (cmd == nullptr) return usage();

  driver_host d;
  std::string error;
  if (!driver_load(&d, argv[1], &error)) {
    std::printf("error=%s\n", error.c_str());
    return 2;
  }
  const int rc = cmd->run(d, argc - 3, argv + 3);
  driver_unload(&d);
  return rc;
}
