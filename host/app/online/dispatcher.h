// The online service's JSON-RPC 2.0 dispatcher, independent of the transport: the Unix
// socket server (server.h) and any other front end (a WebSocket page) hand it each message
// of a peer and give it a Peer to answer through. Everything here runs on the io_context's
// thread, except on_cycle(), which the scheduler calls in task threads after each cycle.
//
// Requests touch the image only through Online, each call under the image lock for its own
// reads or writes; watch samples and trace samples are copied under the lock right after a
// cycle of their task and encoded on the io thread.
#pragma once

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

#include "online/online.h"
#include "online/trace_recorder.h"
#include "online/var_table.h"
#include "scheduler/scheduler.h"

namespace plc::host::online {

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one JSON text to the client; never blocks; bounded queue, oldest notifications
  // dropped and counted.
  virtual void send(std::string message) = 0;
};

// The bounded queue a Peer keeps (OutboundQueue::kMaxNotifications notifications queued at
// most; replies are never dropped). When notifications were dropped, the next one taken is
// preceded by a "notifications.dropped" notification with the count.
class OutboundQueue {
 public:
  static constexpr size_t kMaxNotifications = 256;
  static constexpr size_t kMaxReplies = 1024;  // a client that never reads is closed beyond
  // False when the client holds too many unread replies (close it).
  bool push(std::string message);
  bool empty() const { return items_.empty(); }
  // The next text to write; the queue must not be empty.
  std::string pop();

 private:
  struct Item {
    std::string text;
    bool notification;
  };
  std::deque<Item> items_;
  size_t notifications_ = 0;
  size_t replies_ = 0;
  uint64_t dropped_total_ = 0;
  uint64_t dropped_unreported_ = 0;
};

// True for a JSON-RPC notification as the dispatcher writes them (no "id").
bool is_notification(std::string_view message);

struct HostInfo {
  std::string image;       // name, e.g. "app_image"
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
  // Statistics of the run as JSON (the tasks of --stats-json).
  std::function<nlohmann::json()> stats;
  // The exception state as JSON, null while the application runs.
  std::function<nlohmann::json()> exception;
};

class Dispatcher {
 public:
  Dispatcher(boost::asio::io_context& io, Online& online, Scheduler& scheduler, VarTable vars,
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
  // Number of clients the front ends report, for "stats".
  void set_client_count(std::function<size_t()> f) { client_count_ = std::move(f); }

  struct Error {
    int code;
    std::string message;
    nlohmann::json data;
  };

 private:
  using Params = nlohmann::json;
  struct Subscription {
    uint64_t id;
    std::weak_ptr<Peer> peer;
    const Peer* owner;
    std::vector<VarRef> refs;
    std::vector<std::string> names;
    size_t task;
    uint64_t period_us;
    uint64_t next_due_us = 0;
  };

  struct PeerState {
    bool busy = false;
    std::deque<std::string> backlog;
  };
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
  nlohmann::json read_values(const std::vector<VarRef>& refs, const std::vector<std::string>& names);

  boost::asio::io_context& io_;
  Online& online_;
  Scheduler& scheduler_;
  VarTable vars_;
  HostInfo info_;
  HostControls controls_;
  std::vector<TaskInfo> tasks_;  // as the scheduler has them
  std::function<size_t()> client_count_;
  std::shared_ptr<bool> alive_;  // posted work checks it: the dispatcher may be gone

  std::map<const Peer*, PeerState> peers_;  // io thread only
  std::mutex subs_mutex_;  // subscriptions, shared with on_cycle
  std::vector<Subscription> subs_;
  uint64_t next_sub_id_ = 1;
  TraceRecorder trace_;
  bool stopping_ = false;
};

// Values of `refs` from one monitoring read of their whole variables (bit selections taken
// from the variable's bytes).
nlohmann::json decode_ref(const VarRef& ref, const std::vector<uint8_t>& whole);

}  // namespace plc::host::online
