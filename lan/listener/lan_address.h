#pragma once
#include <string>
#include <string_view>

// The bare address text of a socket's remote end as the WebSocket server
// reports it: "192.168.1.20:51234" -> "192.168.1.20", "[fe80::1]:51234" ->
// "fe80::1", "[::ffff:192.168.1.20]:5" -> "192.168.1.20". A text with several
// colons and no brackets is an IPv6 address without port and stays as it is.
std::string NormalizePeerAddress(std::string_view reported);
