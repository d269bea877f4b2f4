/*
 * Turns argv into one checked options struct and builds its help text. parse_command_line reads
 * the driver path (Windows build only) and then the command, which must be listed in COMMANDS.
 * Each "--" argument is looked up in OPTIONS, checked against the command with applies, given the
 * next argv as its value when it takes one, and stored by take_option. Once all are read, send and
 * loop get checks across options: send builds its UI frame or takes --hex bytes, and loop fills in
 * default callsigns and text. Both check the frame length against MAX_FRAME, so loop_frame later
 * builds each numbered frame without checking again.
 */
#include "tools/flexhost/cli.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/flexhost/ax25.h"
#include "tools/flexhost/loop_tally.h"
#include "tools/flexhost/net.h"

namespace {

// The command must equal one of these exactly, so "Send" or "inf" is an unknown command.
const char* const COMMANDS[] = {"info", "config", "monitor", "send", "loop", "serve"};

// One row of OPTIONS: the exact spelling, whether the next argv is consumed as the value, and the
// commands that accept it.
struct option_rule {
  const char* name;
  bool takes_value;
  const char* commands;  // blank-separated; "*" for all
};

// Every name here has a branch in take_option. A name added here without a branch would be
// accepted and have no effect, because take_option ends by returning true.
const option_rule OPTIONS[] = {
    {"--key", true, "*"},
    {"--fresh", false, "*"},
    {"--set", true, "*"},
    {"--channel", true, "*"},
    {"--report", true, "*"},
    {"--plain", false, "monitor send loop serve"},
    {"--seconds", true, "monitor serve"},
    {"--listen", true, "send serve"},
    {"--from", true, "send loop"},
    {"--to", true, "send loop"},
    {"--via", true, "send loop"},
    {"--text", true, "send loop"},
    {"--hex", true, "send"},
    {"--txdelay", true, "send loop serve"},
    {"--timeout", true, "loop"},
    {"--replug-after", true, "loop"},
    {"--cancel", false, "config"},
    {"--max-clients", true, "serve"},
    {"--stamps", true, "serve"},
};

// The list is padded with blanks so only whole words match. For example, "--listen" with "send
// serve" becomes " send serve ", which contains " serve ", while a command that is only part of a
// word would not match.
bool applies(const option_rule& rule, const std::string& command) {
  if (std::strcmp(rule.commands, "*") == 0) return true;
  const std::string list = std::string(" ") + rule.commands + " ";
  return list.find(" " + command + " ") != std::string::npos;
}

// The first character must be a digit, because strtoull itself accepts a leading blank, '+' or
// '-'. Base 0 reads "0x10" as 16 and a leading 0 as octal, so "010" is 8 and "08" fails: parsing
// stops at '8' and *end is not '\0'. errno catches overflow, and max bounds the result, so "300"
// with max 255 is refused.
bool parse_unsigned(const std::string& s, unsigned long long max, unsigned long long* out) {
  if (s.empty() || !(s[0] >= '0' && s[0] <= '9')) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// A leading digit or '.' shuts out signs, blanks, "inf" and "nan". The negated range test also
// refuses NaN, and an overflow to HUGE_VAL fails the 1e6 upper bound.
bool parse_seconds(const std::string& s, double* out) {
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return false;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || !(v >= 0 && v <= 1e6)) return false;
  *out = v;
  return true;
}

// Empty pieces are kept, so "A,,B" gives "A", "", "B" and an empty string gives one empty call. On
// the last piece comma is npos, so substr takes the rest of the string.
std::vector<std::string> split_calls(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Blanks and colons are skipped, so "C0 00:FF" gives three bytes. At least one byte and an even
// digit count are required. Bytes are appended, so the caller clears out first.
bool parse_hex(const std::string& s, std::vector<std::uint8_t>* out) {
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out->push_back(
        static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

// A frame of exactly MAX_FRAME (400) bytes passes. Only larger ones set the message and answer
// true.
bool too_long(std::size_t length, std::string* error) {
  if (length <= MAX_FRAME) return false;
  *error = "the frame would be " + std::to_string(length) + " bytes; a host frame holds at most " +
           std::to_string(MAX_FRAME);
  return true;
}

// Option values, checked one by one as they come.
bool take_option(const std::string& name, const std::string& value, options* o,
                 std::string* error) {
  unsigned long long n = 0;
  // Every refusal reads "NAME VALUE: reason", for example "--channel 300: the channel must be 0 to
  // 255".
  auto bad = [&](const std::string& what) {
    *error = name + " " + value + ": " + what;
    return false;
  };
  if (name == "--key") {
    if (value.empty()) return bad("empty key name");
    o->key = value;
  } else if (name == "--fresh") {
    o->fresh = true;
  } else if (name == "--set") {
    const std::size_t eq = value.find('=');
    // eq == 0 refuses "=5", which has no name. The name ends at the first '=', so "A=B=1" tries to
    // read "B=1" as the number and fails.
    if (eq == 0 || eq == std::string::npos) return bad("expected NAME=VALUE");
    if (!parse_unsigned(value.substr(eq + 1), 0xFFFFFFFFull, &n))
      return bad("the value must be a number from 0 to 4294967295");
    // Repeated --set options pile up in order, so the same name may appear in several pairs. Every
    // other option overwrites its earlier value.
    o->set.emplace_back(value.substr(0, eq), static_cast<std::uint32_t>(n));
  } else if (name == "--channel") {
    if (!parse_unsigned(value, 255, &n)) return bad("the channel must be 0 to 255");
    o->channel = static_cast<std::uint32_t>(n);
  } else if (name == "--report") {
    o->report = value;
  } else if (name == "--plain") {
    o->plain = true;
  } else if (name == "--seconds") {
    if (!parse_seconds(value, &o->seconds)) return bad("expected a number of seconds");
  } else if (name == "--listen" && o->command == "serve") {
    if (!net::parse_address(value, &o->listen_addr, &o->listen_port))
      return bad("expected ADDRESS:PORT, such as 127.0.0.1:8001");
  } else if (name == "--listen") {
    if (!parse_seconds(value, &o->listen)) return bad("expected a number of seconds");
  } else if (name == "--max-clients") {
    // Zero is refused, so the range is 1 to MAX_CLIENTS (200).
    if (!parse_unsigned(value, MAX_CLIENTS, &n) || n == 0)
      return bad("expected 1 to " + std::to_string(MAX_CLIENTS));
    o->max_clients = static_cast<unsigned>(n);
  } else if (name == "--stamps") {
    o->stamps = value;
  } else if (name == "--from") {
    o->from = value;
  } else if (name == "--to") {
    o->to = value;
  } else if (name == "--via") {
    // A later --via replaces the whole earlier list instead of adding to it.
    o->via = split_calls(value);
  } else if (name == "--text") {
    o->text = value;
  } else if (name == "--hex") {
    // parse_hex appends, so this clear makes a repeated --hex keep only the last byte list.
    o->frame.clear();
    if (!parse_hex(value, &o->frame)) return bad("expected hex bytes");
  } else if (name == "--txdelay") {
    if (!parse_unsigned(value, 255, &n)) return bad("the TX delay must be 0 to 255 (10 ms units)");
    // The flag tells an explicit "--txdelay 0" apart from the default 0.
    o->txdelay_given = true;
    o->txdelay = static_cast<std::uint8_t>(n);
  } else if (name == "--timeout") {
    if (!parse_unsigned(value, 600000, &n) || n == 0)
      return bad("expected 1 to 600000 milliseconds");
    o->timeout_ms = static_cast<unsigned>(n);
  } else if (name == "--replug-after") {
    if (!parse_unsigned(value, 1000000, &n) || n == 0) return bad("expected a frame number");
    o->replug_after = static_cast<unsigned>(n);
  } else if (name == "--cancel") {
    o->cancel = true;
  }
  return true;
}

// toupper gets an unsigned char, so bytes above 127 are not passed as negative values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Callsigns are shown and sent in capitals, whatever was typed.
bool check_calls(options* o, std::string* error) {
  // Each call is put in capitals in place and then checked through encode_address, which writes
  // into address. address is only scratch space. The first bad call stops the check, and the calls
  // before it stay in capitals.
  std::uint8_t address[7];
  for (std::string* call : {&o->from, &o->to}) {
    *call = upper(*call);
    if (!ax25::encode_address(*call, address, error)) return false;
  }
  for (std::string& call : o->via) {
    call = upper(call);
    if (!ax25::encode_address(call, address, error)) return false;
  }
  return true;
}

}  // namespace

// The build_ui error is ignored because parse_command_line has already checked these calls and the
// frame numbered count against MAX_FRAME. o must therefore have come through parse_command_line
// for loop.
std::vector<std::uint8_t> loop_frame(const options& o, unsigned seq) {
  std::vector<std::uint8_t> frame;
  std::string ignored;
  ax25::build_ui(o.to, o.from, o.via, o.text + loop_tag(seq, o.count), &frame, &ignored);
  return frame;
}

bool parse_command_line(int argc, const char* const* argv, bool with_driver_path, options* o,
                        std::string* error) {
  // argv[0] is the program name and is skipped.
  int i = 1;
  if (with_driver_path) {
    // The driver path must be present and must not start with '-', so an option in first place is
    // not mistaken for the DLL.
    if (i >= argc || argv[i][0] == '-') {
      *error = "name the driver DLL first";
      return false;
    }
    o->driver_path = argv[i++];
  }
  if (i >= argc) {
    *error = "no command given";
    return false;
  }
  o->command = argv[i++];
  bool known = false;
  for (const char* c : COMMANDS) known = known || o->command == c;
  if (!known) {
    *error = "unknown command \"" + o->command + "\"";
    return false;
  }

  // hex_given picks between the two forms of send. count_given lets only the first bare number
  // count, so in "loop 5 6" the "6" is an unexpected argument.
  bool hex_given = false, count_given = false;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // Anything without a leading "--" is positional, including "-x". Only loop accepts one: a
    // number from 1 to 1000000 that becomes the frame count.
    if (arg.rfind("--", 0) != 0) {
      unsigned long long n = 0;
      if (o->command == "loop" && !count_given && parse_unsigned(arg, 1000000, &n) && n > 0) {
        o->count = static_cast<unsigned>(n);
        count_given = true;
        continue;
      }
      *error = "unexpected argument \"" + arg + "\"";
      return false;
    }
    const option_rule* rule = nullptr;
    for (const option_rule& s : OPTIONS)
      if (arg == s.name) rule = &s;
    if (rule == nullptr) {
      *error = "unknown option " + arg;
      return false;
    }
    if (!applies(*rule, o->command)) {
      *error = arg + " does not apply to " + o->command;
      return false;
    }
    std::string value;
    if (rule->takes_value) {
      // The next argv is taken as the value whatever it looks like, so "--text --plain" sets the
      // text to "--plain".
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (!take_option(arg, value, o, error)) return false;
    // This is only reached after take_option succeeded, so a refused --hex never selects the --hex
    // form.
    hex_given = hex_given || arg == "--hex";
  }

  if (o->command == "send") {
    if (hex_given) {
      // These checks run after all options are read, so the options may come in any order.
      if (!o->from.empty() || !o->to.empty() || !o->via.empty() || !o->text.empty()) {
        *error = "--hex sends the bytes as given; it takes no callsigns or text";
        return false;
      }
      // --hex bytes are sent as given and are not parsed as AX.25. Only their length is checked.
      return !too_long(o->frame.size(), error);
    }
    if (o->from.empty() || o->to.empty()) {
      *error = "send needs --from CALL and --to CALL (or --hex BYTES)";
      return false;
    }
    if (!check_calls(o, error)) return false;
    // build_ui fills o->frame, and its error message goes to the user unchanged.
    if (!ax25::build_ui(o->to, o->from, o->via, o->text, &o->frame, error)) return false;
    return !too_long(o->frame.size(), error);
  }
  if (o->command == "loop") {
    // The defaults fill only fields left empty. They are checked by check_calls just like typed
    // calls.
    if (o->from.empty()) o->from = "N0CALL";
    if (o->to.empty()) o->to = "ECHO";
    if (o->text.empty()) o->text = "flexhost loop";
    if (!check_calls(o, error)) return false;
    // The frame with the tag for number count is taken as the longest, so if it fits in MAX_FRAME,
    // the frames loop_frame builds later are not checked again.
    std::vector<std::uint8_t> longest;
    if (!ax25::build_ui(o->to, o->from, o->via, o->text + loop_tag(o->count, o->count), &longest,
                        error))
      return false;
    return !too_long(longest.size(), error);
  }
  // The other commands need no checks across options.
  return true;
}

// The --key text depends on the build: a registry path for the DLL build, a key file for the
// native builds.
std::string usage_text(const std::string& program, bool with_driver_path) {
  const std::string head = program + (with_driver_path ? " <driver.dll>" : "");
  return "usage: " + head +
         " <command> [options]\n"
         "commands:\n"
         "  info      identity, channel, speed, TX delay, the settings key and its \"Debug\"\n"
         "  config    the driver's settings dialog; OK saves into the settings key\n"
         "  monitor   channel state and received frames [--seconds S] (0: until Ctrl-C)\n"
         "  send      one AX.25 UI frame: --from CALL --to CALL [--via DIGI,...] [--text TEXT]\n"
         "            [--txdelay N] [--listen S]; or any bytes: --hex BYTES\n"
         "  loop [N]  N frames (default 10) to a station that answers or digipeats them;\n"
         "            counts what comes back: [--from CALL] [--to CALL] [--via DIGI,...]\n"
         "            [--text TEXT] [--txdelay N] [--timeout MS]\n"
         "  serve     the modem to KISS-over-TCP clients (packet programs' \"KISS TCP\"\n"
         "            or \"network KISS\" modem) until Ctrl-C: [--listen ADDR:PORT]\n"
         "            (default 127.0.0.1:8001) [--max-clients N] (default 8)\n"
         "            [--txdelay N] [--seconds S] [--stamps FILE]\n"
         "options for every command:\n"
         "  --key K         the settings key (" +
         (with_driver_path ? std::string("a path under HKEY_CURRENT_USER")
                           : std::string("a file of name=type:value lines")) +
         ")\n"
         "  --fresh         start from an empty key\n"
         "  --set NAME=N    store a REG_DWORD value in the key before the driver starts\n"
         "  --channel N     the host channel given to the driver (default 0)\n"
         "  --report FILE   also write the results as name=value lines\n"
         "  --plain         plain lines, no status line, even on a terminal\n";
}
