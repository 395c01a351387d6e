// The online service's JSON-RPC 2.0 dispatcher, independent of the transport: the Unix
// socket server (server.h) and any other front end (a WebSocket page) hand it each message
// of a peer and give it a Peer to answer through. Everything here runs on the io_context's
// thread, except on_cycle(), which the scheduler calls in task threads after each cycle.
//
// Requests touch the image only through ImageAccess, each call under the image lock for its own
// reads or writes; watch samples and trace samples are copied under the lock right after a
// cycle of their task and encoded on the io thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/online/trace_recorder.h"
#include "app/online/var_table.h"
#include "core/image_access/image_access.h"
#include "core/scheduler/scheduler.h"

namespace plc::host::online {

// What the service counts across its clients, for "stats" (and the tests, which assert that
// queued memory stays bounded). Updated from the io thread and the task threads.
struct ServiceCounters {
  std::atomic<uint64_t> queued_bytes{0};  // waiting to be sent, all clients
  std::atomic<uint64_t> queued_bytes_peak{0};
  std::atomic<uint64_t> waiting_bytes{0};  // requests waiting behind a time.step
  std::atomic<uint64_t> waiting_bytes_peak{0};
  std::atomic<uint64_t> pending_samples{0};  // watch samples taken, not yet encoded
  std::atomic<uint64_t> pending_samples_peak{0};
  std::atomic<uint64_t> notifications_dropped{0};  // queued notifications and samples given up
  std::atomic<uint64_t> requests_refused{0};       // over the waiting limits
  std::atomic<uint64_t> clients_closed{0};         // over the reply or byte limit
  std::atomic<uint64_t> too_deep{0};               // messages nested deeper than allowed

  static void add(std::atomic<uint64_t>& value, std::atomic<uint64_t>& peak, uint64_t n) {
    const uint64_t now = value.fetch_add(n) + n;
    uint64_t p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  }
  nlohmann::json to_json() const;
};

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one JSON text to the client; never blocks; bounded queue, oldest notifications
  // dropped and counted.
  virtual void send(std::string message) = 0;
  // `n` notifications meant for the client were given up before they reached its queue; the
  // queue reports them with its own drops.
  virtual void dropped(uint64_t n) { (void)n; }
  // True while the client's queue holds as many notifications as it may: another one would
  // only push out an older one, so watch samples for it are dropped before they are encoded.
  virtual bool congested() const { return false; }
};

// The bounded queue a Peer keeps: at most kMaxNotifications notifications (the oldest give
// way), kMaxReplies replies and kMaxBytes bytes in all (a reply that does not fit closes the
// client; one message always fits an empty queue). When notifications were dropped, the next
// one taken is preceded by a "notifications.dropped" notification with the count.
class OutboundQueue {
 public:
  static constexpr size_t kMaxNotifications = 256;
  static constexpr size_t kMaxReplies = 1024;  // a client that never reads is closed beyond
  static constexpr size_t kMaxBytes = 4u << 20;
  explicit OutboundQueue(std::shared_ptr<ServiceCounters> counters = nullptr)
      : counters_(std::move(counters)) {}
  ~OutboundQueue();
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;
  // False when the client holds too many unread replies or bytes (close it).
  bool push(std::string message);
  bool empty() const { return items_.empty(); }
  size_t bytes() const { return bytes_; }
  bool congested() const { return notifications_ >= kMaxNotifications; }
  // The next text to write; the queue must not be empty.
  std::string pop();
  // Notifications dropped before they reached the queue, reported with the queue's own.
  void add_dropped(uint64_t n);

 private:
  struct Item {
    std::string text;
    bool notification;
  };
  void drop_front_notification();
  std::deque<Item> items_;
  std::shared_ptr<ServiceCounters> counters_;
  size_t notifications_ = 0;
  size_t replies_ = 0;
  size_t bytes_ = 0;
  uint64_t dropped_total_ = 0;
  uint64_t dropped_unreported_ = 0;
};

// Messages nested deeper than this (arrays and objects) are refused before they are parsed:
// every copy and dump of a JSON value recurses once per level.
constexpr size_t kMaxJsonDepth = 64;
// True when `text` opens more than `limit` arrays or objects inside each other (strings
// skipped); a plain scan, no recursion.
bool json_nesting_exceeds(std::string_view text, size_t limit);

// True for a JSON-RPC notification as the dispatcher writes them (no "id").
bool is_notification(std::string_view message);

struct HostInfo {
  std::string image;  // name, e.g. "app_image"
  std::string image_path;
  uint32_t abi_version = 0;
  std::string host_version;
  bool virtual_time = false;
};

// What the dispatcher asks of the program around it.
struct HostControls {
  // host.stop: ends the run (called once; the reply is already queued).
  std::function<void()> stop;
  // time.step in stepped virtual time: run `cycles` cycles of task `task` (or `us`
  // microseconds when cycles is 0), then call done() on any thread; null when time is not
  // stepped by requests.
  std::function<void(const std::string& task, uint64_t cycles, uint64_t us,
                     std::function<void()> done)>
      step;
  // Why time is not stepped and how to run the host so that it is, for time.step's refusal
  // while `step` is null (the program knows its own options; empty: no hint).
  std::string step_hint;
  // Statistics of the run as JSON (the tasks of --stats-json).
  std::function<nlohmann::json()> stats;
  // The exception state as JSON, null while the application runs.
  std::function<nlohmann::json()> exception;
};

class Dispatcher {
 public:
  Dispatcher(boost::asio::io_context& io, ImageAccess& online, Scheduler& scheduler, VarTable vars,
             HostInfo info, HostControls controls);
  ~Dispatcher();

  // One JSON-RPC message (a request or a notification) from `peer`; answers through
  // peer->send(), now or later.
  void handle(const std::shared_ptr<Peer>& peer, std::string_view message);
  // The peer is gone: its subscriptions end (a trace it started keeps recording).
  void detach(const Peer* peer);
  boost::asio::io_context& io() { return io_; }
  // True while a request of `peer` waits for its answer (time.step); its later messages wait
  // in order behind it. A front end that closes after the client's end of input waits for it.
  bool busy(const Peer* peer) const;

  // Scheduler cycle observer (task threads).
  void on_cycle(const CycleEvent& e);

  const VarTable& vars() const { return vars_; }
  // Shared with the peers' queues, which may outlive the dispatcher by a handler or two.
  const std::shared_ptr<ServiceCounters>& counters() const { return counters_; }
  // Limits of what one peer may leave waiting: requests behind a running time.step, and watch
  // samples taken but not yet encoded (the oldest give way, reported as dropped).
  static constexpr size_t kMaxWaitingRequests = 1024;
  static constexpr size_t kMaxWaitingBytes = 4u << 20;
  static constexpr size_t kMaxPendingSamples = 256;
  static constexpr size_t kMaxPendingSampleBytes = 1u << 20;
  // Number of clients the front ends report, for "stats".
  void set_client_count(std::function<size_t()> f) { client_count_ = std::move(f); }

  struct Error {
    int code;
    std::string message;
    nlohmann::json data;
  };

 private:
  using Params = nlohmann::json;
  // What a subscription reads, shared with its samples on their way to the io thread.
  struct Selection {
    std::vector<VarRef> refs;
    std::vector<std::string> names;
    std::vector<MonitorVarMark> marks;
    uint32_t total = 0;
  };
  struct Subscription {
    uint64_t id;
    std::weak_ptr<Peer> peer;
    const Peer* owner;
    std::shared_ptr<const Selection> selection;
    size_t task;
    uint64_t period_us;
    uint64_t next_due_us = 0;
  };
  struct Sample {
    uint64_t id;
    uint64_t cycles;
    uint64_t time_us;
    int32_t code;
    std::shared_ptr<const Selection> selection;
    std::vector<uint8_t> bytes;
  };
  // One peer's samples waiting for the io thread, which takes them all in one handler: the
  // task threads post at most one handler per peer however many samples pile up.
  struct PendingSamples {
    std::weak_ptr<Peer> peer;
    std::deque<Sample> samples;
    size_t bytes = 0;
    uint64_t dropped = 0;  // not yet reported to the peer
    bool posted = false;
    bool detached = false;   // the peer is gone; removed by the posted handler
    bool congested = false;  // the peer's queue, as the io thread last saw it
  };
  struct Due {
    uint64_t id;
    const Peer* owner;
    std::weak_ptr<Peer> peer;
    std::shared_ptr<const Selection> selection;
  };

  struct PeerState {
    bool busy = false;
    std::deque<std::string> backlog;
    size_t backlog_bytes = 0;
  };
  // Encodes and sends up to `limit` of the peer's pending samples; true when more wait.
  bool flush_samples(const Peer* owner, size_t limit);
  void post_flush(const Peer* owner);
  static constexpr size_t kSamplesPerHandler = 4;
  void process(const std::shared_ptr<Peer>& peer, std::string_view message);
  void finish_deferred(const std::shared_ptr<Peer>& peer);
  nlohmann::json call(const std::shared_ptr<Peer>& peer, const std::string& method,
                      const Params& params, const nlohmann::json& id, bool* deferred);
  nlohmann::json m_info();
  nlohmann::json m_vars_list(const Params& p);
  nlohmann::json m_vars_read(const Params& p);
  nlohmann::json m_vars_write(const Params& p, bool force);
  nlohmann::json m_vars_unforce(const Params& p);
  nlohmann::json m_vars_forced();
  nlohmann::json m_watch_subscribe(const std::shared_ptr<Peer>& peer, const Params& p);
  nlohmann::json m_watch_unsubscribe(const Peer* peer, const Params& p);
  nlohmann::json m_trace_start(const std::shared_ptr<Peer>& peer, const Params& p);
  nlohmann::json m_stats();
  nlohmann::json m_retain_save();

  std::vector<VarRef> resolve_names(const nlohmann::json& names, const char* field);
  size_t task_index(const Params& p) const;
  nlohmann::json read_values(const std::vector<VarRef>& refs,
                             const std::vector<std::string>& names);

  boost::asio::io_context& io_;
  ImageAccess& online_;
  Scheduler& scheduler_;
  VarTable vars_;
  HostInfo info_;
  HostControls controls_;
  std::vector<TaskInfo> tasks_;  // as the scheduler has them
  std::function<size_t()> client_count_;
  std::shared_ptr<bool> alive_;  // posted work checks it: the dispatcher may be gone

  std::map<const Peer*, PeerState> peers_;  // io thread only
  std::mutex subs_mutex_;                   // subscriptions, shared with on_cycle
  std::vector<Subscription> subs_;
  std::mutex pending_mutex_;
  std::map<const Peer*, PendingSamples> pending_;  // under pending_mutex_
  // Per task, the subscriptions due after its cycle (each task thread uses its own, kept so
  // that a cycle allocates nothing for it once the flood has begun).
  std::vector<std::vector<Due>> due_;
  std::shared_ptr<ServiceCounters> counters_ = std::make_shared<ServiceCounters>();
  uint64_t next_sub_id_ = 1;
  TraceRecorder trace_;
  bool stopping_ = false;
};

}  // namespace plc::host::online
