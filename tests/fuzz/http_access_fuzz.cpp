// The monitor endpoint's reading of request text: the target's path and query, the Cookie,
// Host and Origin headers, and the --http address. Invariant: a path that is accepted names a
// file strictly below the web root (no "." or ".." segment, no leading slash, no backslash or
// NUL), whatever the encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/http/http_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plc::host::http;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Target target = split_target(text);
  if (const auto file = relative_file(target.path)) {
    if (file->empty() || file->front() == '/' || file->find('\\') != std::string::npos ||
        file->find('\0') != std::string::npos) {
      std::abort();
    }
    size_t pos = 0;
    while (pos <= file->size()) {
      const size_t slash = file->find('/', pos);
      const std::string seg = file->substr(pos, slash == std::string::npos ? slash : slash - pos);
      if (seg.empty() || seg == "." || seg == "..") std::abort();
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
  }
  (void)query_value(target.query, "token");
  (void)cookie_value(text, "plc_token_8080");
  (void)host_allowed(text, 8080, true);
  (void)origin_allowed(text, "127.0.0.1:8080");
  ListenAddress listen;
  if (parse_listen_address(text, &listen).empty() && listen.address.empty()) std::abort();
  (void)mime_type(text);
  return 0;
}
