// The one reading of a port number written in a text: the part after the colon of an
// "address:port" text, a configuration value, a message attribute. Every place that takes a port
// from a text reads it here, so that one text names the same port everywhere and nothing out of
// range is cut down to 16 bits (70000 is no port 4464).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// 1 to 5 decimal digits and nothing else (no sign, blank or suffix), at most 65535. Port 0 reads
// as 0: whether it may stand (a local address that lets the system choose) is the caller's call.
std::optional<std::uint16_t> parse_port(std::string_view text);

