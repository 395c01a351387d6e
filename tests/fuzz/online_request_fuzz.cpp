// The online service's request decoder and value readers on arbitrary bytes: a message as a
// client would send it, handed to the dispatcher (over a host without an image, so every
// image call answers "no image loaded"), or a JSON value and a literal handed to the value
// codec of every IEC type. Each answer must be one JSON-RPC object; an accepted value must
// have exactly the type's size and decode back without an exception.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "app/host.h"
#include "app/online/dispatcher.h"
#include "app/online/value_codec.h"

namespace {

using namespace plc::host;
using json = nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

class CollectingPeer final : public online::Peer {
 public:
  explicit CollectingPeer(size_t request_bytes) : request_bytes_(request_bytes) {}
  void send(std::string message) override {
    // An answer may echo the id, never the refused value whole: it stays within the request's
    // size and a little more.
    check(message.size() <= request_bytes_ + 4096);
    const json j = json::parse(message);  // throws (and fails the run) on bad JSON
    check(j.is_object() && j.value("jsonrpc", "") == "2.0");
    check(j.contains("result") || j.contains("error") || j.contains("method"));
  }

 private:
  size_t request_bytes_;
};

constexpr const char* kVars = R"({"version": 1, "image": "fuzz", "tasks": [],
  "vars": [
    {"index": 0, "name": "retain_unique_id", "type": "LWORD", "size": 8, "forceable": false,
     "location": null, "retain": false, "system": false, "tag": null},
    {"index": 1, "name": "A1", "type": "INT", "size": 2, "forceable": true,
     "location": "%MW0", "retain": false, "system": false, "tag": null},
    {"index": 2, "name": "S", "type": "STRING", "size": 82, "forceable": true,
     "location": null, "retain": false, "system": false, "tag": null},
    {"index": 3, "name": "T", "type": "TIME", "size": 8, "forceable": true,
     "location": null, "retain": false, "system": true, "tag": null}]})";

struct World {
  World() : host(HostConfig{}) {
    char path[] = "/tmp/online_fuzz_vars_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    std::ofstream(path) << kVars;
    online::VarTable vars;
    check(vars.load_file(path).empty());
    unlink(path);
    dispatcher = std::make_unique<online::Dispatcher>(io, host.image_access(), host.scheduler(),
                                                      std::move(vars), online::HostInfo{},
                                                      online::HostControls{});
  }
  Host host;
  boost::asio::io_context io;
  std::unique_ptr<online::Dispatcher> dispatcher;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (data[0] % 2 == 0) {
    auto peer = std::make_shared<CollectingPeer>(text.size());
    world.dispatcher->handle(peer, text);
    world.dispatcher->detach(peer.get());
    world.io.poll();
    return 0;
  }
  const auto type = static_cast<online::IecType>(data[1] % 21);
  const uint32_t tsize = online::iec_type_size(type);
  const uint32_t size_given = type == online::IecType::kUnknown ? data[1] % 9 : tsize;
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) value = std::string(text);
  std::vector<uint8_t> out;
  if (online::encode_value(type, size_given, value, &out).empty()) {
    check(out.size() == size_given);
    (void)online::decode_value(type, out).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  int64_t us = 0;
  if (online::parse_time(text, &us)) {
    int64_t again = 0;
    check(online::parse_time(online::format_time(us), &again) && again == us);
  }
  if (online::parse_dt(text, &us)) {
    int64_t again = 0;
    check(online::parse_dt(online::format_dt(us), &again) && again == us);
  }
  online::parse_date(text, &us);
  online::parse_tod(text, &us);
  return 0;
}
