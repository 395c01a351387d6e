/*
 * Decides which HTTP requests to accept and what they refer to, using text parsing plus a random
 * token source. A request target is split at its query; the path part can become a relative file
 * name, whose extension gives the content type, while the query and the cookie header can each be
 * searched for one named value. Host and Origin headers are compared with the listening port and
 * with each other. The functions keep no state between calls, and bad input comes back as an empty
 * optional, false or an error text.
 */
#include "app/http/http_access.h"

#include <sys/random.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plc::host::http {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  // "%2F" gives 2 * 16 + 15 = 47, a slash. A '+' becomes a space only when the caller asks for it,
  // as query text does and paths do not.
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // An escape needs three characters including the '%'. Since i is below the size, the
      // subtraction cannot wrap, and this check keeps the two reads below in range.
      if (in.size() - i < 3) return std::nullopt;
      const int hi = hex_digit(in[i + 1]);
      const int lo = hex_digit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return std::nullopt;
      out.push_back(decoded);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '\0') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_port(std::string_view text, uint16_t* port) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow before the range
  // check. Empty text fails here, which is how callers reject a missing port.
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Splits "name:port", "[v6]:port" or "name" (port absent: returns an empty port text).
void split_host_port(std::string_view in, std::string_view* host, std::string_view* port) {
  *port = {};
  if (!in.empty() && in.front() == '[') {
    const size_t close = in.find(']');
    if (close == std::string_view::npos) {
      *host = in;
      return;
    }
    *host = in.substr(0, close + 1);
    // The brackets stay part of the host: "[::1]:8080" gives "[::1]" and "8080". Searching for the
    // last colon instead would cut a bare "[::1]" inside the address.
    if (close + 1 < in.size() && in[close + 1] == ':') *port = in.substr(close + 2);
    return;
  }
  const size_t colon = in.rfind(':');
  if (colon == std::string_view::npos) {
    *host = in;
    return;
  }
  *host = in.substr(0, colon);
  *port = in.substr(colon + 1);
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Returns an empty string on success and the error message otherwise; *out is written only on
// success.
std::string parse_listen_address(std::string_view text, ListenAddress* out) {
  const std::string shown = "'" + std::string(text) + "'";
  std::string_view host;
  std::string_view port;
  // Digits alone are a port, so "8080" leaves the address at its default. Empty text also takes
  // this branch and is then refused by parse_port.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    port = text;
  } else {
    split_host_port(text, &host, &port);
    if (host.empty() || port.empty()) {
      return "invalid address " + shown + " (expected [ADDR:]PORT, e.g. 8080 or 127.0.0.1:8080)";
    }
  }
  ListenAddress result;
  if (!parse_port(port, &result.port)) return "invalid port in " + shown + " (0 to 65535)";
  if (!host.empty()) {
    std::string name(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
      boost::system::error_code ec;
      const auto a = boost::asio::ip::make_address(name, ec);
      if (ec || !a.is_v6()) return "invalid IPv6 address in " + shown;
    } else if (iequal(name, "localhost")) {
      // Stored as a numeric address, so every address that leaves here is an IP literal and no
      // name lookup is involved.
      name = "127.0.0.1";
    } else {
      boost::system::error_code ec;
      const auto a = boost::asio::ip::make_address(name, ec);
      if (ec || !a.is_v4()) {
        return "invalid address in " + shown + " (an IPv4 address, localhost or [IPv6])";
      }
    }
    result.address = name;
  }
  *out = result;
  return {};
}

// Names other than localhost are not resolved: they fail to parse as an address and count as not
// loopback. IPv6 is accepted with or without brackets.
bool is_loopback_address(std::string_view address) {
  if (iequal(address, "localhost")) return true;
  std::string name(address);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(name, ec);
  return !ec && a.is_loopback();
}

Result<std::string> make_token() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got until all 16 are filled; they become 32 hex digits.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::error(std::string("no random numbers from the kernel: ") +
                           std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool token_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are collected over the whole length instead of returning at the first one, so the
  // time taken does not show how many leading characters matched.
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// Browsers do not separate cookies by port, so the port in the name keeps two hosts on one machine
// from overwriting each other's token.
std::string cookie_name(uint16_t port) { return "plc_token_" + std::to_string(port); }

// The first cookie with the name wins. One pair of surrounding quotes is removed, and the value is
// not percent-decoded.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    const std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// The first matching key wins, compared after decoding. A key without '=' yields an empty string,
// while a malformed value yields nullopt, just like an absent key.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const auto key = percent_decode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Splits at the first '?' only and decodes nothing, so an encoded "%3F" stays in the path.
Target split_target(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> relative_file(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Segments are checked after decoding, so "%2e%2e" and "..%2f" are caught as well as "..".
  const auto decoded = percent_decode(path, false);
  if (!decoded || decoded->find('\\') != std::string::npos) return std::nullopt;
  std::string out;
  std::string_view rest(*decoded);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Dropping empty segments collapses doubled slashes and removes the leading one, so the result
    // is always relative: "//a//b" becomes "a/b".
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  // A directory path gets its index page: "/" gives "index.html" and "/docs/" gives
  // "docs/index.html".
  if (out.empty() || decoded->back() == '/') {
    if (!out.empty()) out.push_back('/');
    out += "index.html";
  }
  return out;
}

// The header must name the listening port explicitly; one without a port is refused. With
// loopback_only the host must also be localhost or a loopback address.
bool host_allowed(std::string_view host_header, uint16_t port, bool loopback_only) {
  std::string_view host;
  std::string_view port_text;
  split_host_port(host_header, &host, &port_text);
  uint16_t p = 0;
  if (!parse_port(port_text, &p) || p != port || host.empty()) return false;
  if (!loopback_only) return true;
  return iequal(host, "localhost") || is_loopback_address(host);
}

bool origin_allowed(std::string_view origin, std::string_view host_header) {
  constexpr std::string_view kScheme = "http://";
  // Equal total length is checked first, so both substr calls below stay in range.
  if (origin.size() != kScheme.size() + host_header.size()) return false;
  return iequal(origin.substr(0, kScheme.size()), kScheme) &&
         iequal(origin.substr(kScheme.size()), host_header);
}

const char* mime_type(std::string_view file) {
  struct Entry {
    std::string_view ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Entry& e : kTypes) {
    // The size test keeps the subtraction from wrapping for names shorter than the extension. The
    // match is case-sensitive, so "A.PNG" gets the fallback type.
    if (file.size() >= e.ext.size() && file.substr(file.size() - e.ext.size()) == e.ext) {
      return e.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace plc::host::http
