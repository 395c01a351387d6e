// The access rules of the monitor's HTTP endpoint as plain functions of the request's text:
// where it may listen, who holds the token, which Host and Origin are ours, and which file a
// request target names. They take untrusted text and never touch the network, so the tests
// and the fuzz target call them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/status.h"

namespace plc::host::http {

// `[ADDR:]PORT` as given to --http. ADDR is an IPv4 address, `localhost` or an IPv6 address in
// brackets; without it the endpoint listens on 127.0.0.1. PORT 0 takes a free port.
struct ListenAddress {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
};
// Returns an empty string or why the text is refused.
std::string parse_listen_address(std::string_view text, ListenAddress* out);
// True for 127.0.0.0/8, ::1 and `localhost`.
bool is_loopback_address(std::string_view address);

// 128 random bits from the kernel as 32 lower-case hex digits; an error when the kernel has
// none to give.
Result<std::string> make_token();
// Compares in time independent of where the texts differ.
bool token_equal(std::string_view a, std::string_view b);

// The cookie is named after the port: browsers share cookies between the ports of one host,
// and two hosts on one machine must not overwrite each other's.
std::string cookie_name(uint16_t port);
// The value of cookie `name` in a Cookie header, if present.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);
// The percent-decoded value of query parameter `name`, if present and well formed.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// A request target split at '?'.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

// The file a request path names, relative to the web root ("index.html" for "/"), or nullopt
// when the path is refused: not absolute, a bad or encoded-NUL percent escape, a backslash,
// or a "." or ".." segment, raw or percent-encoded. Empty segments are skipped.
std::optional<std::string> relative_file(std::string_view path);

// Whether a Host header names this endpoint. On a loopback address only the loopback names
// with our port count (so a page on another site cannot reach us through a name it made
// resolve to 127.0.0.1); on any other address, any host with our port.
bool host_allowed(std::string_view host_header, uint16_t port, bool loopback_only);
// Whether a WebSocket upgrade's Origin is the page we served: "http://" + the Host header.
bool origin_allowed(std::string_view origin, std::string_view host_header);

// Content-Type by extension; application/octet-stream for others.
const char* mime_type(std::string_view file);

}  // namespace plc::host::http
