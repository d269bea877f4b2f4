// AX.25 frames as operators read them: building test frames and showing
// received ones. Frames that are not AX.25 are shown as hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ax25 {

// A callsign with optional SSID ("DL1ABC", "DL1ABC-7"), encoded as the 7-byte
// address field. Answers false with a message for anything else.
bool encode_address(const std::string& call, std::uint8_t out[7], std::string* error);

// A UI frame (control 0x03, PID 0xF0) from source to destination via the
// digipeaters, carrying text.
bool build_ui(const std::string& destination, const std::string& source,
              const std::vector<std::string>& path, const std::string& text,
              std::vector<std::uint8_t>* frame, std::string* error);

// One line: "SRC>DST,DIGI*: <UI C PID=F0> text", or "hex: .." when the bytes
// do not parse as AX.25.
std::string describe(const std::uint8_t* data, std::size_t length);

std::string hex(const std::uint8_t* data, std::size_t length);

// What a remote station sends back when it hears a frame. A frame with a
// digipeater hop still to go comes back repeated: the first unrepeated hop
// marked as done. Any other AX.25 frame is answered from its destination to
// its source over the reversed path, control field, PID and information
// unchanged. Bytes that are not AX.25 get no reply (none).
enum class reply_kind { none, answer, digipeat };
reply_kind station_reply(const std::uint8_t* data, std::size_t length,
                         std::vector<std::uint8_t>* reply);

}  // namespace ax25
