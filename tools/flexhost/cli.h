// flexhost's command line. The Windows build takes the driver DLL's path
// first; the native builds are linked with their driver and start with the
// command.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct options {
  std::string driver_path;  // Windows build only
  std::string command;      // info, config, monitor, send, loop, serve

  std::string key;  // registry path under HKCU, or the key file
  bool fresh = false;
  std::vector<std::pair<std::string, std::uint32_t>> set;
  std::uint32_t channel = 0;
  std::string report;  // key=value summary for scripts
  bool plain = false;

  double seconds = 0;  // monitor, serve: 0 runs until Ctrl-C
  double listen = 1;   // send: how long to show what comes back

  std::string from, to, text;
  std::vector<std::string> via;
  bool txdelay_given = false;
  std::uint8_t txdelay = 0;
  std::vector<std::uint8_t> frame;  // send: the frame to send

  unsigned count = 10;  // loop

  // serve
  std::uint32_t listen_addr = 0x7F000001;
  std::uint16_t listen_port = 8001;
  unsigned max_clients = 8;
  std::string stamps;  // a line "N WALL_US" for each frame op_receive returns
  unsigned timeout_ms = 3000;

  // Only for the simulated world of the native builds.
  unsigned replug_after = 0;
  bool cancel = false;
};

constexpr std::size_t MAX_FRAME = 400;  // data bytes of a host frame
constexpr unsigned MAX_CLIENTS = 200;

// Answers false with a message for the user. with_driver_path: the first
// argument names the driver DLL.
bool parse_command_line(int argc, const char* const* argv, bool with_driver_path, options* o,
                        std::string* error);

// The frame loop sends as number seq.
std::vector<std::uint8_t> loop_frame(const options& o, unsigned seq);

std::string usage_text(const std::string& program, bool with_driver_path);
