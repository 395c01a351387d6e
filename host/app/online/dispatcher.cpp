/*
 * Answers JSON-RPC requests about a running image's variables, forces, traces and time, and
 * streams sampled values to subscribers. handle() sets a message aside while the peer's time.step
 * is pending; otherwise process() validates it and call() picks the method, whose thrown Error
 * becomes the reply. Samples take another path: on_cycle() reads the due subscriptions into
 * pending_, and handlers posted to the io context encode and send them in flush_samples().
 * subs_mutex_ and pending_mutex_ guard what these two sides share. OutboundQueue bounds what waits
 * for one client, giving up notifications but not replies.
 */
#include "app/online/dispatcher.h"

#include <boost/asio/post.hpp>
#include <cstring>

#include "plc_vars.h"

namespace plc::host::online {
namespace {

using json = nlohmann::json;
using Error = Dispatcher::Error;

// JSON-RPC 2.0 codes, and the service's own (documented in docs/online.md).
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kImageRefused = -32000;  // data.code: the image's result
constexpr int kNoSuchVariable = -32001;
constexpr int kBadValue = -32002;
constexpr int kNotForceable = -32003;
constexpr int kNotAvailable = -32004;    // the method does not apply to this run
constexpr size_t kMaxEchoedValue = 128;  // bytes of a refused value quoted in error data

// Two steps are needed: the inner macro alone would print the name PLC_FORCED_MEMBER_MAX, while
// the outer one expands it first, so the message shows its value.
#define PLC_FORCE_STRINGIFY(x) #x
#define PLC_FORCE_TEXT(x) PLC_FORCE_STRINGIFY(x)
#define PLC_FORCE_MAX_TEXT PLC_FORCE_TEXT(PLC_FORCED_MEMBER_MAX)

const char* image_code_text(int32_t code) {
  switch (code) {
    case -1:
      return "bad selector type or index";
    case -2:
      return "no such variable index";
    case -3:
      return "range outside the variable";
    case -4:
      return "selection does not fit the buffer";
    case -5:
      return "a system variable cannot be written";
    case PLC_FORCE_TABLE_FULL:
      return "the image forces at most " PLC_FORCE_MAX_TEXT
             " members of structures, arrays and block instances at once: unforce one first";
    case ImageAccess::kNoImage:
      return "no image loaded";
    case ImageAccess::kStoreFailed:
      return "the retain store could not be written";
    case ImageAccess::kImageBusy:
      return "a task holds the image past its watchdog";
    default:
      return "refused";
  }
}

// Ends the current request: process() catches the Error and sends it. Callers rely on this not
// returning; task_index(), for one, has no return after its last fail().
[[noreturn]] void fail(int code, std::string message, json data = nullptr) {
  throw Error{code, std::move(message), std::move(data)};
}

[[noreturn]] void image_refused(const std::string& what, int32_t code) {
  fail(kImageRefused, what + ": " + image_code_text(code) + " (" + std::to_string(code) + ")",
       json{{"code", code}});
}

// The replace handler turns invalid UTF-8 into U+FFFD. The default one would throw from dump() on
// a name or value that is not valid UTF-8.
std::string reply(const json& id, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string error_reply(const json& id, const Error& e) {
  json err = {{"code", e.code}, {"message", e.message}};
  if (!e.data.is_null()) err["data"] = e.data;
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", err}}.dump(-1, ' ', false,
                                                                   json::error_handler_t::replace);
}

std::string notification(const char* method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

// A missing member, a null one and a p that is not an object all look alike to the caller: a
// shared null. Any other result refers into p, so p must outlive it.
const json& field(const json& p, const char* name) {
  static const json kNull;
  if (!p.is_object()) return kNull;
  auto it = p.find(name);
  return it == p.end() ? kNull : *it;
}

// A missing or null member gives the fallback, which is not checked against min and max. The
// parser stores non-negative integers as unsigned, so -1, 2.5 and "7" all fail the type test and
// are not converted.
uint64_t uint_field(const json& p, const char* name, uint64_t fallback, uint64_t min,
                    uint64_t max) {
  const json& v = field(p, name);
  if (v.is_null()) return fallback;
  if (!v.is_number_unsigned() || v.get<uint64_t>() < min || v.get<uint64_t>() > max) {
    fail(kInvalidParams, std::string(name) + ": an integer from " + std::to_string(min) + " to " +
                             std::to_string(max) + " expected");
  }
  return v.get<uint64_t>();
}

// Returns a copy with one bit changed. Bit 11 is in byte 11 / 8 = 1 under the mask 1 << 3 = 0x08.
// ref.bit must not be negative; a byte past the end leaves the copy unchanged.
std::vector<uint8_t> with_bit(const VarRef& ref, std::vector<uint8_t> whole, bool on) {
  const size_t byte = static_cast<size_t>(ref.bit / 8);
  const uint8_t mask = static_cast<uint8_t>(1u << (ref.bit % 8));
  if (byte < whole.size()) whole[byte] = on ? (whole[byte] | mask) : (whole[byte] & ~mask);
  return whole;
}

}  // namespace

// --- OutboundQueue -------------------------------------------------------------------------

bool is_notification(std::string_view m) {
  // The 27 characters are how notification()'s output starts. json sorts its keys, so a
  // notification begins with jsonrpc and method, a reply with id and an error reply with error. A
  // change to the members or to the dump format has to keep this prefix apart from the others, or
  // push() and pop() will count messages as the wrong kind.
  return m.substr(0, 27) == R"({"jsonrpc":"2.0","method":")";
}

OutboundQueue::~OutboundQueue() {
  // Messages still waiting go away with the queue; without this the shared total would stay too
  // high for good.
  if (counters_) counters_->queued_bytes -= bytes_;
}

// Takes out the oldest notification, from behind waiting replies if need be, so the replies keep
// their places and order. The loss is counted for the report that pop() makes.
void OutboundQueue::drop_front_notification() {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->notification) {
      bytes_ -= it->text.size();
      if (counters_) counters_->queued_bytes -= it->text.size();
      items_.erase(it);
      --notifications_;
      add_dropped(1);
      return;
    }
  }
}

// Keeps two counts: the unreported one starts again from zero with each report, the total does
// not.
void OutboundQueue::add_dropped(uint64_t n) {
  dropped_total_ += n;
  dropped_unreported_ += n;
  if (counters_) counters_->notifications_dropped += n;
}

// Returns false only for a reply that does not fit, on which the client is to be disconnected; a
// notification that finds no room is counted as dropped and the result is still true. A single
// message larger than kMaxBytes is accepted when nothing else is waiting.
bool OutboundQueue::push(std::string message) {
  const bool note = is_notification(message);
  const size_t n = message.size();
  if (note) {
    // One goes for the one coming in, so the count stays at kMaxNotifications.
    if (notifications_ >= kMaxNotifications) drop_front_notification();
    while (notifications_ > 0 && bytes_ + n > kMaxBytes) drop_front_notification();
    if (!items_.empty() && bytes_ + n > kMaxBytes) {
      add_dropped(1);  // the replies fill the queue: this one gives way
      return true;
    }
    ++notifications_;
  } else {
    if (replies_ >= kMaxReplies || (!items_.empty() && bytes_ + n > kMaxBytes)) {
      if (counters_) ++counters_->clients_closed;
      return false;
    }
    ++replies_;
  }
  bytes_ += n;
  if (counters_) ServiceCounters::add(counters_->queued_bytes, counters_->queued_bytes_peak, n);
  items_.push_back(Item{std::move(message), note});
  return true;
}

// The queue must not be empty. If notifications were dropped and another one is next, a report is
// returned in its place and the waiting one stays for the next call. After 3 new drops and 10 in
// all, the report says dropped 3, total 10. A reply at the front goes out without a report, which
// then waits for the next notification.
std::string OutboundQueue::pop() {
  if (items_.front().notification && dropped_unreported_ != 0) {
    const uint64_t n = dropped_unreported_;
    dropped_unreported_ = 0;
    return notification("notifications.dropped", json{{"dropped", n}, {"total", dropped_total_}});
  }
  Item item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= item.text.size();
  if (counters_) counters_->queued_bytes -= item.text.size();
  if (item.notification) {
    --notifications_;
  } else {
    --replies_;
  }
  return std::move(item.text);
}

// Each counter is loaded by itself, so the figures need not belong to one moment.
json ServiceCounters::to_json() const {
  return {{"queued_bytes", queued_bytes.load()},
          {"queued_bytes_peak", queued_bytes_peak.load()},
          {"waiting_bytes", waiting_bytes.load()},
          {"waiting_bytes_peak", waiting_bytes_peak.load()},
          {"pending_samples", pending_samples.load()},
          {"pending_samples_peak", pending_samples_peak.load()},
          {"notifications_dropped", notifications_dropped.load()},
          {"requests_refused", requests_refused.load()},
          {"clients_closed", clients_closed.load()},
          {"too_deep", too_deep.load()}};
}

// Counts open brackets in the raw text and ignores those inside strings. With a limit of 2, [[1]]
// passes, while [[[1]]] returns true at the third bracket without looking at the rest.
bool json_nesting_exceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string, and the second of two backslashes escapes nothing.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A closing bracket at depth 0 is ignored below; such text is left for the parser to refuse.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// --- Dispatcher ------------------------------------------------------------------------------

Dispatcher::Dispatcher(boost::asio::io_context& io, ImageAccess& online, Scheduler& scheduler,
                       VarTable vars, HostInfo info, HostControls controls)
    : io_(io),
      online_(online),
      scheduler_(scheduler),
      vars_(std::move(vars)),
      info_(std::move(info)),
      controls_(std::move(controls)),
      alive_(std::make_shared<bool>(true)),
      trace_(online) {
  // A task's index here is its index in reports(). task_index() returns it, subscriptions store it
  // and on_cycle() compares it with the event's, so the order must stay the same.
  for (const TaskReport& r : scheduler_.reports()) {
    tasks_.push_back(TaskInfo{r.spec.name, r.spec.priority, r.spec.interval_us, std::nullopt});
  }
  // One scratch list for each task, and at least one so that the modulo in on_cycle() never
  // divides by zero.
  due_.resize(std::max<size_t>(1, tasks_.size()));
}

// Handlers still posted on io_ hold their own reference to this flag and test it before they use
// the dispatcher. It is a plain bool, so the destructor must not run at the same time as such a
// handler.
Dispatcher::~Dispatcher() { *alive_ = false; }

void Dispatcher::handle(const std::shared_ptr<Peer>& peer, std::string_view message) {
  PeerState& st = peers_[peer.get()];
  // A deferred time.step is still running for this peer. Its later requests wait in order, so they
  // see the state after the step.
  if (st.busy) {
    if (st.backlog.size() >= kMaxWaitingRequests ||
        st.backlog_bytes + message.size() > kMaxWaitingBytes) {
      ++counters_->requests_refused;
      // The message has not been parsed at this point, so the error can carry no id.
      peer->send(
          error_reply(nullptr, Error{kInvalidRequest, "too many requests waiting", nullptr}));
      return;
    }
    st.backlog.emplace_back(message);
    st.backlog_bytes += message.size();
    ServiceCounters::add(counters_->waiting_bytes, counters_->waiting_bytes_peak, message.size());
    return;
  }
  process(peer, message);
}

bool Dispatcher::busy(const Peer* peer) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.busy;
}

// Runs the requests that waited behind a deferred one, in order, until none is left or one of
// them, such as another time.step, makes the peer busy again. The end of that one comes back here
// and goes on with the rest.
void Dispatcher::finish_deferred(const std::shared_ptr<Peer>& peer) {
  auto it = peers_.find(peer.get());
  if (it == peers_.end()) return;
  it->second.busy = false;
  while (!it->second.busy && !it->second.backlog.empty()) {
    const std::string next = std::move(it->second.backlog.front());
    it->second.backlog.pop_front();
    it->second.backlog_bytes -= next.size();
    counters_->waiting_bytes -= next.size();
    process(peer, next);
    // Looked up afresh because detach() erases the entry, and the old iterator would then be
    // invalid.
    it = peers_.find(peer.get());
    if (it == peers_.end()) return;
  }
}

void Dispatcher::process(const std::shared_ptr<Peer>& peer, std::string_view message) {
  json request;
  // Tested on the raw text, before json::parse() builds a value of that depth.
  if (json_nesting_exceeds(message, kMaxJsonDepth)) {
    ++counters_->too_deep;
    peer->send(error_reply(nullptr, Error{kParseError,
                                          "parse error: nested deeper than " +
                                              std::to_string(kMaxJsonDepth) + " levels",
                                          nullptr}));
    return;
  }
  try {
    request = json::parse(message);
  } catch (const json::exception& e) {
    // The parser's message quotes the token it stopped at, which may be most of the line.
    std::string what = e.what();
    if (what.size() > 200) what = what.substr(0, 200) + "...";
    peer->send(error_reply(nullptr, Error{kParseError, "parse error: " + what, nullptr}));
    return;
  }
  if (!request.is_object()) {
    peer->send(error_reply(
        nullptr,
        Error{kInvalidRequest, "invalid request: one JSON object per line (no batches)", nullptr}));
    return;
  }
  // Taken before the remaining checks so that their errors can carry it. Errors found earlier, or
  // in the id itself, go out with a null id.
  json id = nullptr;
  bool has_id = false;
  if (auto it = request.find("id"); it != request.end()) {
    id = *it;
    has_id = true;
    if (!id.is_null() && !id.is_string() && !id.is_number()) {
      peer->send(error_reply(nullptr, Error{kInvalidRequest, "invalid request: bad id", nullptr}));
      return;
    }
  }
  const json& method = field(request, "method");
  if (field(request, "jsonrpc") != "2.0" || !method.is_string()) {
    peer->send(error_reply(
        id, Error{kInvalidRequest, "invalid request: needs \"jsonrpc\": \"2.0\" and a method",
                  nullptr}));
    return;
  }
  const json& params = field(request, "params");
  if (!params.is_null() && !params.is_object()) {
    peer->send(error_reply(id, Error{kInvalidParams, "params must be an object", nullptr}));
    return;
  }
  bool deferred = false;
  std::string out;
  try {
    json result = call(peer, method.get<std::string>(), params, id, &deferred);
    // A deferred method has sent its answer itself or will do so later, so nothing is sent from
    // here.
    if (deferred) return;
    out = reply(id, result);
  } catch (const Error& e) {
    out = error_reply(id, e);
  } catch (const json::exception& e) {
    out = error_reply(id, Error{kInvalidParams, std::string("bad params: ") + e.what(), nullptr});
  }
  // A request without an id is a notification in JSON-RPC: the method has run, but neither its
  // result nor its error is sent.
  if (has_id) peer->send(std::move(out));
}

// Removes the peer's waiting requests, its pending samples and its subscriptions, and takes the
// first two out of the shared counters. The pointer serves only as a key and is not dereferenced.
void Dispatcher::detach(const Peer* peer) {
  if (auto it = peers_.find(peer); it != peers_.end()) {
    counters_->waiting_bytes -= it->second.backlog_bytes;
    peers_.erase(it);
  }
  {
    // A sample read before the peer went may still arrive; the entry refuses it until the
    // posted handler (if any) removes it.
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(peer); it != pending_.end()) {
      counters_->pending_samples -= it->second.samples.size();
      it->second.samples.clear();
      it->second.bytes = 0;
      it->second.detached = true;
      if (!it->second.posted) pending_.erase(it);
    }
  }
  // pending_mutex_ has been released by now. No function here holds both locks at once, so they
  // need no fixed order.
  std::lock_guard lock(subs_mutex_);
  subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                             [&](const Subscription& s) { return s.owner == peer; }),
              subs_.end());
}

json Dispatcher::call(const std::shared_ptr<Peer>& peer, const std::string& m, const Params& p,
                      const json& id, bool* deferred) {
  if (m == "info") return m_info();
  if (m == "vars.list") return m_vars_list(p);
  if (m == "vars.read") return m_vars_read(p);
  if (m == "vars.write") return m_vars_write(p, false);
  if (m == "vars.force") return m_vars_write(p, true);
  if (m == "vars.unforce") return m_vars_unforce(p);
  if (m == "vars.forced") return m_vars_forced();
  if (m == "watch.subscribe") return m_watch_subscribe(peer, p);
  if (m == "watch.unsubscribe") return m_watch_unsubscribe(peer.get(), p);
  if (m == "trace.start") return m_trace_start(peer, p);
  if (m == "trace.status") return trace_.status();
  if (m == "trace.fetch") return trace_.fetch();
  if (m == "trace.stop") {
    trace_.stop();
    return trace_.status();
  }
  if (m == "stats") return m_stats();
  if (m == "retain.save") return m_retain_save();
  if (m == "host.stop") {
    if (!stopping_) {
      stopping_ = true;
      // The answer is sent before controls_.stop() starts the shutdown. A repeated host.stop gets
      // the same answer in the ordinary way and does not call stop() again.
      peer->send(reply(id, json{{"stopping", true}}));
      *deferred = true;
      if (controls_.stop) controls_.stop();
      return nullptr;
    }
    return json{{"stopping", true}};
  }
  if (m == "time.step") {
    if (!controls_.step) {
      fail(kNotAvailable,
           "time.step: this host does not step virtual time" +
               (controls_.step_hint.empty() ? std::string() : " (" + controls_.step_hint + ")"));
    }
    const uint64_t cycles = uint_field(p, "cycles", 0, 0, 1'000'000'000);
    const uint64_t us = uint_field(p, "us", 0, 0, uint64_t{1} << 50);
    // Exactly one of the two must be given: the comparison holds when both are zero and when both
    // are not.
    if ((cycles == 0) == (us == 0)) fail(kInvalidParams, "time.step: give cycles or us");
    const size_t task = task_index(p);
    // Only a step by cycles needs a task; a step by time passes an empty name below.
    if (cycles != 0 && task >= tasks_.size())
      fail(kInvalidParams, "time.step: the image has no task");
    // From here until finish_deferred(), handle() puts this peer's further requests in the
    // backlog.
    peers_[peer.get()].busy = true;
    std::weak_ptr<Peer> weak = peer;
    auto alive = alive_;
    controls_.step(cycles != 0 ? tasks_[task].name : "", cycles, us, [this, weak, alive, id] {
      // Whichever thread reports the end of the step, the reply is built on io_. The weak pointer
      // keeps a long step from holding a disconnected peer; if it is gone, nothing is sent and its
      // backlog has no one to answer to.
      boost::asio::post(io_, [this, weak, alive, id] {
        if (!*alive) return;
        auto peer = weak.lock();
        if (!peer) return;
        // The answer comes after the samples the step took for this client.
        flush_samples(peer.get(), SIZE_MAX);
        json cycles = json::object();
        for (const TaskReport& r : scheduler_.reports()) {
          cycles[r.spec.name] = r.stats.cycles;
        }
        peer->send(reply(id, json{{"time_us", scheduler_.now_us()}, {"cycles", cycles}}));
        finish_deferred(peer);
      });
    });
    *deferred = true;
    return nullptr;
  }
  fail(kMethodNotFound, "method not found: " + m);
}

// Without a name this gives 0, the first task, even if the image has none. Callers therefore
// compare the result with tasks_.size() before they use it as an index.
size_t Dispatcher::task_index(const Params& p) const {
  const json& t = field(p, "task");
  if (t.is_null()) return 0;
  if (!t.is_string()) fail(kInvalidParams, "task: a task name expected");
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i].name == t.get<std::string>()) return i;
  }
  fail(kInvalidParams, t.get<std::string>() + ": no such task");
}

// Gives one reference for each name, in the same order and with duplicates kept, because callers
// pair refs[i] with names[i]. The first name that cannot be resolved ends the request.
std::vector<VarRef> Dispatcher::resolve_names(const json& names, const char* field_name) {
  if (!names.is_array() || names.empty()) {
    fail(kInvalidParams, std::string(field_name) + ": a non-empty array of names expected");
  }
  if (names.size() > 4096) fail(kInvalidParams, std::string(field_name) + ": at most 4096 names");
  std::vector<VarRef> refs;
  for (const json& n : names) {
    if (!n.is_string()) fail(kInvalidParams, std::string(field_name) + ": names are strings");
    VarRef ref;
    if (std::string why = vars_.resolve(n.get<std::string>(), online_, &ref); !why.empty()) {
      fail(kNoSuchVariable, n.get<std::string>() + ": " + why, json{{"name", n}});
    }
    refs.push_back(ref);
  }
  return refs;
}

// Reads all variables in one call. Their bytes lie back to back in the order of the marks: sizes
// 2, 4 and 1 give offsets 0, 2 and 6 and a total of 7. For a bit, too, the whole variable is read
// and handed to decode_ref(). A name given twice yields one member in the result.
json Dispatcher::read_values(const std::vector<VarRef>& refs,
                             const std::vector<std::string>& names) {
  std::vector<MonitorVarMark> marks;
  uint32_t total = 0;
  for (const VarRef& r : refs) {
    marks.push_back(MonitorVarMark{r.var->index, 0, 0});
    total += r.var->size;
  }
  std::vector<uint8_t> bytes;
  const int32_t code = online_.read_vars(kMonitorType_Var, marks, bytes, total);
  if (code != 0) {
    // Name the first variable that the image refuses, read alone.
    for (size_t i = 0; i < refs.size(); ++i) {
      std::vector<uint8_t> one;
      if (int32_t c = online_.read_var(refs[i].var->index, one); c != 0) {
        image_refused(names[i] + ": read refused", c);
      }
    }
    // Reached when every variable can be read alone, so the refusal concerned the selection as a
    // whole.
    image_refused("read refused", code);
  }
  json values = json::object();
  size_t off = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    const uint32_t n = refs[i].var->size;
    // Both ends are clamped to the bytes received, so a short buffer gives a short or empty slice
    // and not a range past its end.
    std::vector<uint8_t> whole(bytes.begin() + static_cast<long>(std::min(off, bytes.size())),
                               bytes.begin() + static_cast<long>(std::min(off + n, bytes.size())));
    values[names[i]] = decode_ref(refs[i], whole);
    off += n;
  }
  return values;
}

json Dispatcher::m_info() {
  json tasks = json::array();
  for (const TaskReport& r : scheduler_.reports()) {
    tasks.push_back({{"name", r.spec.name},
                     {"priority", r.spec.priority},
                     {"interval_us", r.spec.interval_us},
                     {"cycles", r.stats.cycles}});
  }
  char abi[16];
  std::snprintf(abi, sizeof abi, "0x%08X", info_.abi_version);
  const Scheduler::Published published = scheduler_.published();
  json exception = controls_.exception ? controls_.exception() : json();
  // Stopping takes precedence over an exception, which is still reported in its own member.
  const char* state = stopping_ ? "stopping" : !exception.is_null() ? "exception" : "running";
  return {{"image", info_.image},
          {"image_path", info_.image_path},
          {"abi_version", abi},
          {"host_version", info_.host_version},
          {"time", info_.virtual_time ? (controls_.step ? "virtual-stepped" : "virtual") : "real"},
          {"state", state},
          {"exception", exception},
          {"time_us", scheduler_.now_us()},
          // What an external plant follows: the time of the cycle running or last run and
          // the cycles completed, stable while the host waits for transfers in virtual time.
          {"clock", {{"time_us", published.now_us}, {"cycles", published.cycles}}},
          {"tasks", tasks},
          {"vars", vars_.vars().size()},
          {"vars_source", vars_.source()}};
}

json Dispatcher::m_vars_list(const Params& p) {
  const json& pattern = field(p, "pattern");
  if (!pattern.is_null() && !pattern.is_string()) fail(kInvalidParams, "pattern: a glob string");
  json out = json::array();
  for (const VarInfo* v : vars_.match(pattern.is_string() ? pattern.get<std::string>() : "")) {
    out.push_back({{"index", v->index},
                   {"name", v->name},
                   {"type", v->type_name.empty() ? json(nullptr) : json(v->type_name)},
                   {"size", v->size},
                   {"forceable", v->forceable},
                   {"location", v->location ? json(*v->location) : json(nullptr)},
                   {"retain", v->retain},
                   {"system", v->system}});
  }
  return {{"vars", out}};
}

json Dispatcher::m_vars_read(const Params& p) {
  const json& names = field(p, "names");
  const std::vector<VarRef> refs = resolve_names(names, "names");
  std::vector<std::string> keys = names.get<std::vector<std::string>>();
  json values = read_values(refs, keys);
  return {{"values", values}, {"time_us", scheduler_.now_us()}};
}

// Works in two passes: the first resolves, checks and encodes all items, the second writes them
// one by one or collects the forces for a single call at the end.
json Dispatcher::m_vars_write(const Params& p, bool force) {
  const json& values = field(p, "values");
  const char* verb = force ? "force" : "write";
  if (!values.is_object() || values.empty()) {
    fail(kInvalidParams, "values: an object of NAME: VALUE expected");
  }
  // Everything is checked before anything is written: a bad value leaves all unchanged.
  struct Item {
    std::string name;
    VarRef ref;
    std::vector<uint8_t> bytes;  // for a bit: the bit's value in byte 0
  };
  std::vector<Item> items;
  // A json object iterates in sorted key order, so the items are not taken in the order of the
  // client's text.
  for (auto it = values.begin(); it != values.end(); ++it) {
    Item item{it.key(), {}, {}};
    if (std::string why = vars_.resolve(item.name, online_, &item.ref); !why.empty()) {
      fail(kNoSuchVariable, item.name + ": " + why, json{{"name", item.name}});
    }
    const VarInfo& v = *item.ref.var;
    if (v.system) {
      fail(kImageRefused, item.name + ": a system variable cannot be written", json{{"code", -5}});
    }
    if (force && !v.forceable) {
      fail(kNotForceable, item.name + ": variable cannot be forced", json{{"name", item.name}});
    }
    const IecType type = item.ref.type();
    // A bit is encoded as a one-byte value of its own; with_bit() merges it into the bytes of its
    // variable in the second pass.
    const uint32_t size = item.ref.bit >= 0 ? 1 : v.size;
    if (std::string why = encode_value(type, size, it.value(), &item.bytes); !why.empty()) {
      json data = {{"name", item.name}};
      // A refused value comes back only when it is short and flat: echoing whatever a client
      // sent would copy and dump it whole.
      if (it.value().is_primitive() &&
          it.value().dump(-1, ' ', false, json::error_handler_t::replace).size() <=
              kMaxEchoedValue) {
        data["value"] = it.value();
      }
      fail(kBadValue, item.name + ": " + why, std::move(data));
    }
    items.push_back(std::move(item));
  }
  json done = json::array();
  // Forces go to the image in one call, which refuses them all when its table of forced
  // members cannot take them.
  std::vector<MonitorVarMark> marks;
  std::vector<uint8_t> forced;
  std::vector<std::pair<uint32_t, size_t>> queued_at;  // index, offset of its bytes in forced
  for (Item& item : items) {
    const VarInfo& v = *item.ref.var;
    std::vector<uint8_t> bytes = item.bytes;
    // A bit of a variable forced earlier in this request changes those bytes.
    size_t queued = forced.size();
    // The last match wins, as it contains the earlier changes; queued left at forced.size() means
    // there was none. Take a one-byte variable holding 0x10 whose bits 0 and 3 are both forced on:
    // the first entry is 0x11 and the second builds on it, giving 0x19. Built on the image's 0x10,
    // the second would be 0x18 and lose bit 0.
    for (const auto& [index, at] : queued_at) {
      if (index == v.index) queued = at;
    }
    if (item.ref.bit >= 0) {
      // One bit of a wider variable: the other bits as they are now.
      std::vector<uint8_t> whole;
      if (queued < forced.size()) {
        whole.assign(forced.begin() + static_cast<long>(queued),
                     forced.begin() + static_cast<long>(queued + v.size));
      } else if (int32_t c = online_.read_var(v.index, whole); c != 0) {
        image_refused(item.name + ": read for the bit " + std::string(verb) + " refused", c);
      }
      bytes = with_bit(item.ref, whole, item.bytes[0] != 0);
    }
    done.push_back(item.name);
    if (force) {
      queued_at.emplace_back(v.index, forced.size());
      marks.push_back(MonitorVarMark{v.index, 0, 0});
      forced.insert(forced.end(), bytes.begin(), bytes.end());
      continue;
    }
    // Plain writes take effect one at a time, so if the image refuses this one, the items before
    // it have already been written.
    if (const int32_t c = online_.write_var(v.index, bytes); c != 0) {
      image_refused(item.name + ": " + verb + " refused", c);
    }
  }
  if (force) {
    if (const int32_t c = online_.set_vars(kMonitorType_Var, marks, forced, true); c != 0) {
      // The single result code does not say which variable was refused, so the message lists them
      // all.
      std::string names;
      for (const Item& item : items) names += (names.empty() ? "" : ", ") + item.name;
      image_refused(names + ": force refused", c);
    }
  }
  return {{force ? "forced" : "written", done}};
}

json Dispatcher::m_vars_unforce(const Params& p) {
  // Only the JSON value true selects this; with anything else in "all", names are required.
  if (field(p, "all") == true) {
    if (int32_t c = online_.reset_forces(); c != 0) image_refused("unforce all", c);
    return {{"unforced", "all"}};
  }
  const json& names = field(p, "names");
  const std::vector<VarRef> refs = resolve_names(names, "names");
  std::vector<uint32_t> indices;
  // Only the index is passed on, so naming one bit lifts the force from its whole variable.
  for (const VarRef& r : refs) indices.push_back(r.var->index);
  if (int32_t c = online_.unforce(indices); c != 0) image_refused("unforce", c);
  return {{"unforced", names}};
}

json Dispatcher::m_vars_forced() {
  std::vector<uint32_t> indices;
  // Filled in the order of vars(), so that states[i] below belongs to vars()[i].
  for (const VarInfo& v : vars_.vars()) indices.push_back(v.index);
  std::vector<bool> states;
  if (int32_t c = online_.check_force(indices, states); c != 0) image_refused("check force", c);
  std::vector<MonitorVarMark> marks;
  std::vector<const VarInfo*> forced;
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i]) forced.push_back(&vars_.vars()[i]);
  }
  std::vector<VarRef> refs;
  std::vector<std::string> names;
  for (const VarInfo* v : forced) {
    // A bit of -1 stands for the whole variable.
    refs.push_back(VarRef{v, -1});
    names.push_back(v->name);
  }
  // With nothing forced the image is not read at all, and the reply holds an empty object.
  return {{"forced", refs.empty() ? json::object() : read_values(refs, names)}};
}

json Dispatcher::m_watch_subscribe(const std::shared_ptr<Peer>& peer, const Params& p) {
  const json& names = field(p, "names");
  Subscription s;
  // Shared by pointer, so on_cycle() can hand names, marks and total size to each sample without
  // copying the lists, and a sample still waiting can be decoded after its subscription has been
  // removed.
  auto selection = std::make_shared<Selection>();
  selection->refs = resolve_names(names, "names");
  selection->names = names.get<std::vector<std::string>>();
  for (const VarRef& r : selection->refs) {
    selection->marks.push_back(MonitorVarMark{r.var->index, 0, 0});
    selection->total += r.var->size;
  }
  s.selection = std::move(selection);
  // The client gives milliseconds and due times are in microseconds: the default of 100 becomes
  // 100,000.
  s.period_us = uint_field(p, "period_ms", 100, 1, 3'600'000) * 1000;
  s.task = task_index(p);
  if (s.task >= tasks_.size()) fail(kNotAvailable, "watch.subscribe: the image has no task");
  s.peer = peer;
  s.owner = peer.get();
  // Names and parameters have been checked by now, so on_cycle() never waits for that work.
  // Counting and adding share this one lock, which makes the limit exact.
  std::lock_guard lock(subs_mutex_);
  size_t mine = 0;
  for (const Subscription& o : subs_) mine += o.owner == peer.get();
  if (mine >= 64) fail(kNotAvailable, "watch.subscribe: at most 64 subscriptions a client");
  s.id = next_sub_id_++;
  s.next_due_us = 0;  // the next cycle of the task samples first
  subs_.push_back(s);
  return {{"id", s.id}, {"task", tasks_[s.task].name}, {"period_ms", s.period_us / 1000}};
}

json Dispatcher::m_watch_unsubscribe(const Peer* peer, const Params& p) {
  const uint64_t id = uint_field(p, "id", 0, 1, UINT64_MAX);
  std::lock_guard lock(subs_mutex_);
  // The owner is compared as well, so a client cannot end a subscription of another one by its id.
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [&](const Subscription& s) { return s.id == id && s.owner == peer; });
  if (it == subs_.end())
    fail(kInvalidParams, "id: no subscription " + std::to_string(id) + " of this client");
  subs_.erase(it);
  return {{"id", id}};
}

json Dispatcher::m_trace_start(const std::shared_ptr<Peer>& peer, const Params& p) {
  TraceConfig c;
  const json& names = field(p, "vars");
  c.refs = resolve_names(names, "vars");
  c.names = names.get<std::vector<std::string>>();
  c.task = task_index(p);
  if (c.task >= tasks_.size()) fail(kNotAvailable, "trace.start: the image has no task");
  c.every = uint_field(p, "every", 1, 1, 1'000'000);
  c.samples = static_cast<uint32_t>(uint_field(p, "samples", 100, 1, 1'000'000));
  c.pre_percent = static_cast<uint32_t>(uint_field(p, "pre", 0, 0, 100));
  const json& trig = field(p, "trigger");
  if (!trig.is_null()) {
    const json& var = field(trig, "var");
    if (!var.is_string()) fail(kInvalidParams, "trigger.var: a variable name expected");
    // Wrapped in an array of one to reuse the checks of resolve_names(), which then returns
    // exactly one reference.
    const std::vector<VarRef> t = resolve_names(json::array({var}), "trigger.var");
    c.trigger = t[0];
    c.trigger_name = var.get<std::string>();
    const json& edge = field(trig, "edge");
    // A missing edge, or one that is not a string, means rising; an unknown word is refused below.
    const std::string e = edge.is_string() ? edge.get<std::string>() : "rising";
    if (e == "rising") {
      c.edge = TraceEdge::kRising;
    } else if (e == "falling") {
      c.edge = TraceEdge::kFalling;
    } else if (e == "either") {
      c.edge = TraceEdge::kEither;
    } else {
      fail(kInvalidParams, "trigger.edge: rising, falling or either");
    }
    const json& level = field(trig, "level");
    if (!level.is_null()) {
      if (!level.is_number()) fail(kInvalidParams, "trigger.level: a number expected");
      c.level = level.get<double>();
    }
  }
  std::weak_ptr<Peer> weak = peer;
  auto alive = alive_;
  TraceRecorder* trace = &trace_;
  // The recorder's callback only posts. The handler on io_ tests alive first, because trace points
  // into the dispatcher, and then sends the status as it is at that moment to the peer, if it
  // still exists.
  const TraceRecorder::StartError err = trace_.start(std::move(c), [this, weak, alive, trace] {
    boost::asio::post(io_, [weak, alive, trace] {
      if (!*alive) return;
      if (auto peer = weak.lock()) peer->send(notification("trace.done", trace->status()));
    });
  });
  if (!err.message.empty()) {
    // A nonzero code means that the image refused the trace; with a zero code the client's
    // parameters are blamed.
    if (err.image_code != 0) {
      fail(kImageRefused, err.message + " (" + std::to_string(err.image_code) + ")",
           json{{"code", err.image_code}});
    }
    fail(kInvalidParams, err.message);
  }
  return trace_.status();
}

json Dispatcher::m_stats() {
  // The host's own figures come first, so a member of the same name set below replaces the host's.
  json j = controls_.stats ? controls_.stats() : json::object();
  j["clients"] = client_count_ ? client_count_() : 0;
  j["online"] = counters_->to_json();
  std::lock_guard lock(subs_mutex_);
  j["online"]["subscriptions"] = subs_.size();
  j["time_us"] = scheduler_.now_us();
  return j;
}

json Dispatcher::m_retain_save() {
  if (int32_t c = online_.retain_update(); c != 0) image_refused("retain save", c);
  return {{"saved", true}};
}

void Dispatcher::on_cycle(const CycleEvent& e) {
  trace_.on_cycle(e);
  // The due subscriptions are picked under the subscriptions' lock, read outside it, and
  // handed over under the pending lists' lock one at a time: the service thread, which takes
  // either lock only briefly, never waits for a whole round of reads.
  std::vector<Due>& due = due_[e.task_index % due_.size()];
  due.clear();
  {
    std::lock_guard lock(subs_mutex_);
    for (Subscription& s : subs_) {
      if (s.task != e.task_index || e.end_us < s.next_due_us) continue;
      // Due: the first cycle at or after each multiple of the period.
      s.next_due_us = s.next_due_us == 0 ? e.end_us + s.period_us : s.next_due_us + s.period_us;
      // Take a period of 100,000 us and a first sample at 20,000: the next is due at 120,000. A
      // cycle ending at 125,000 samples and sets 220,000, so small delays do not add up. If the
      // next cycle ends only at 350,000, the step to 320,000 is still in the past, and the
      // schedule starts anew at 450,000 instead of catching up with a burst.
      if (s.next_due_us <= e.end_us) s.next_due_us = e.end_us + s.period_us;
      // Copies what the read needs, so the subscription may be removed once the lock is released.
      due.push_back(Due{s.id, s.owner, s.peer, s.selection});
    }
  }
  for (Due& d : due) {
    {
      // A client whose queue is full of notifications it has not read gets no new sample
      // read for it: the read would cost the task thread, and the sample would be dropped.
      std::lock_guard lock(pending_mutex_);
      PendingSamples& pending = pending_[d.owner];
      // Neither pointer ordering before the other means that both share one control block and so
      // belong to the same Peer, even if it has expired. The address alone may have been reused. A
      // newly created entry has no peer and therefore counts as different.
      const bool same_peer =
          !pending.peer.owner_before(d.peer) && !d.peer.owner_before(pending.peer);
      if (!same_peer) {
        // A new peer at the address of one that is gone: what was left is not its own.
        counters_->pending_samples -= pending.samples.size();
        pending.samples.clear();
        pending.bytes = 0;
        pending.dropped = 0;
        pending.congested = false;
        pending.detached = false;
        pending.peer = d.peer;
      }
      if (pending.detached) continue;
      if (pending.congested) {
        ++pending.dropped;
        // The handler looks at the queue again (and reports the drops).
        if (!pending.posted) {
          pending.posted = true;
          post_flush(d.owner);
        }
        continue;
      }
    }
    Sample sample{d.id, e.cycles, e.end_us, 0, std::move(d.selection), {}};
    // A refused read is passed on like any other sample; flush_samples() turns its code into an
    // error text for the client.
    sample.code = online_.read_vars(kMonitorType_Var, sample.selection->marks, sample.bytes,
                                    sample.selection->total);
    // The peer's samples wait in one list the io thread empties in one go; a peer that falls
    // behind loses its oldest samples here, before any of them is encoded.
    std::lock_guard lock(pending_mutex_);
    // If the entry was erased while the read ran, this creates one without a peer, which
    // flush_samples() finds and erases again.
    PendingSamples& pending = pending_[d.owner];
    if (pending.detached) continue;
    // The oldest samples go first, so a slow client gets the recent ones. The test for an empty
    // list ends the loop and lets in a single sample that is larger than the byte limit.
    while (!pending.samples.empty() &&
           (pending.samples.size() >= kMaxPendingSamples ||
            pending.bytes + sample.bytes.size() > kMaxPendingSampleBytes)) {
      pending.bytes -= pending.samples.front().bytes.size();
      pending.samples.pop_front();
      ++pending.dropped;
      --counters_->pending_samples;
    }
    pending.bytes += sample.bytes.size();
    pending.samples.push_back(std::move(sample));
    ServiceCounters::add(counters_->pending_samples, counters_->pending_samples_peak, 1);
    // While a handler is on its way, further samples simply join the list it will take.
    if (!pending.posted) {
      pending.posted = true;
      post_flush(d.owner);
    }
  }
}

// The owner is only a key here: flush_samples() looks it up in pending_ and does not dereference
// it, so the peer may be gone when the handler runs.
void Dispatcher::post_flush(const Peer* owner) {
  auto alive = alive_;
  boost::asio::post(io_, [this, alive, owner] {
    // A handler encodes a few samples and queues itself again behind whatever else waits
    // (a request of another client), so that a flood never holds up the service thread.
    if (*alive && flush_samples(owner, kSamplesPerHandler)) post_flush(owner);
  });
}

// Moves up to limit samples out under the lock, then encodes and sends them without it, so that
// on_cycle() can go on adding. Returns true if samples are left; posted then stays set, and the
// caller has to queue another handler. With SIZE_MAX as the limit, nothing is left.
bool Dispatcher::flush_samples(const Peer* owner, size_t limit) {
  std::deque<Sample> samples;
  uint64_t dropped = 0;
  std::shared_ptr<Peer> peer;
  bool more = false;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(owner);
    if (it == pending_.end()) return false;
    PendingSamples& pending = it->second;
    peer = pending.peer.lock();
    if (pending.detached || !peer) {
      counters_->pending_samples -= pending.samples.size();
      pending_.erase(it);
      return false;
    }
    while (!pending.samples.empty() && samples.size() < limit) {
      pending.bytes -= pending.samples.front().bytes.size();
      samples.push_back(std::move(pending.samples.front()));
      pending.samples.pop_front();
    }
    dropped = pending.dropped;
    pending.dropped = 0;
    more = !pending.samples.empty();
    pending.posted = more;
    counters_->pending_samples -= samples.size();
  }
  for (const Sample& sample : samples) {
    // Asked again for each sample, because the ones sent in this loop may themselves fill the
    // peer's queue.
    if (peer->congested()) {
      ++dropped;
      continue;
    }
    json params = {{"id", sample.id}, {"cycle", sample.cycles}, {"time_us", sample.time_us}};
    if (sample.code != 0) {
      params["error"] = std::string("read refused: ") + image_code_text(sample.code);
    } else {
      const Selection& sel = *sample.selection;
      json values = json::object();
      size_t off = 0;
      for (size_t i = 0; i < sel.refs.size(); ++i) {
        const uint32_t n = sel.refs[i].var->size;
        // Clamped like the slices in read_values(), so short data cannot lead past the end.
        const size_t from = std::min(off, sample.bytes.size());
        const size_t to = std::min(off + n, sample.bytes.size());
        std::vector<uint8_t> whole(sample.bytes.begin() + static_cast<long>(from),
                                   sample.bytes.begin() + static_cast<long>(to));
        values[sel.names[i]] = decode_ref(sel.refs[i], whole);
        off += n;
      }
      params["values"] = std::move(values);
    }
    // Reported ahead of the sample that follows the gap. Drops after the last one sent are
    // reported behind the loop.
    if (dropped != 0) {
      peer->dropped(dropped);
      dropped = 0;
    }
    peer->send(notification("watch.update", params));
  }
  if (dropped != 0) peer->dropped(dropped);
  std::lock_guard lock(pending_mutex_);
  // on_cycle() goes by this copy when it decides whether to read at all. The entry is looked up
  // again because the lock was free while sending, and detach() may have removed it.
  if (auto it = pending_.find(owner); it != pending_.end())
    it->second.congested = peer->congested();
  return more;
}

}  // namespace plc::host::online
