// The online service's dispatcher, outbound queue and watch scheduling on their own: the
// example image booted in a host whose tasks never run, requests handed to the dispatcher
// directly, cycles fed to on_cycle() by the test and the io_context polled by it. Every
// documented limit is met at the limit and one past it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/online/dispatcher.h"
#include "app/online/var_table.h"

namespace plc::host::online {
namespace {

using json = nlohmann::json;
// Drives the outbound queue, the nesting scan and the dispatcher by hand and compares what comes
// out with exact messages and counters. The queue tests push and pop plain strings; the dispatcher
// tests send requests through ask() or handle() to a RecordingPeer and play the scheduler with
// cycle(). Plain requests are answered inside handle(), but watch samples, trace notices and the
// end of a step go through the io_context, so a test has to poll it before it looks at the peer's
// messages. A poll that runs out of work stops the context, which must be restarted before the
// next poll does anything.
const json kNone = {{"none", true}};  // what ask() gives when nothing was answered yet

// The frame alone takes 42 bytes, so note(60) holds 18 padding characters and note(40) comes out
// as the bare frame of 42.
std::string note(size_t bytes) {
  // A notification as the dispatcher writes them, padded to `bytes`.
  std::string s = R"({"jsonrpc":"2.0","method":"x","params":")";
  const std::string end = "\"}";
  // The comparison guards the unsigned subtraction: for note(40) it would wrap round to a huge
  // length.
  s.append(bytes > s.size() + end.size() ? bytes - s.size() - end.size() : 0, 'n');
  return s + end;
}
// The keys stand in sorted order, as nlohmann::json writes them, so a reply starts with its id and
// a notification with jsonrpc. The bare frame is 36 bytes.
std::string answer(size_t bytes) {
  std::string s = R"({"id":1,"jsonrpc":"2.0","result":")";
  const std::string end = "\"}";
  s.append(bytes > s.size() + end.size() ? bytes - s.size() - end.size() : 0, 'r');
  return s + end;
}

// Follows numbered notifications through a full queue. Number 0 gives way to "new", a report goes
// out ahead of number 1, and a second report covers the two losses added by hand. The numbers make
// the text invalid JSON, which does not matter here because these messages are compared as
// strings.
TEST(OutboundQueue, NotificationsAtAndPastTheirLimitDropTheOldestAndReportIt) {
  auto counters = std::make_shared<ServiceCounters>();
  OutboundQueue q(counters);
  for (size_t i = 0; i < OutboundQueue::kMaxNotifications; ++i) {
    ASSERT_TRUE(q.push(note(60) + std::to_string(i)));
  }
  // Congestion is reported at the limit itself, before anything has been lost.
  EXPECT_TRUE(q.congested());
  EXPECT_EQ(counters->notifications_dropped, 0u);
  ASSERT_TRUE(q.push(answer(50)));  // replies never count against notifications
  ASSERT_TRUE(q.push(note(60) + "new"));
  EXPECT_EQ(counters->notifications_dropped, 1u);
  // The dropped one was the oldest; the report comes before the next notification taken.
  const std::string first = q.pop();
  EXPECT_EQ(json::parse(first), json::parse(R"({"jsonrpc":"2.0","method":"notifications.dropped",
                                               "params":{"dropped":1,"total":1}})"));
  EXPECT_EQ(q.pop(), note(60) + "1");
  q.add_dropped(2);  // dropped before they reached the queue
  EXPECT_EQ(counters->notifications_dropped, 3u);
  const json second = json::parse(q.pop());
  // "dropped" counts the losses since the previous report, here 2, while "total" keeps running: 1
  // + 2 = 3.
  EXPECT_EQ(second["params"], json::parse(R"({"dropped":2,"total":3})"));
  size_t left = 0;
  std::string last;
  bool reply_seen = false;
  while (!q.empty()) {
    last = q.pop();
    // The reply was pushed between number 255 and "new"; it must still be there after the drop.
    reply_seen |= last == answer(50);
    ++left;
  }
  EXPECT_TRUE(reply_seen);
  EXPECT_EQ(left, OutboundQueue::kMaxNotifications - 1 + 1);  // 2..255, the reply and "new"
  EXPECT_EQ(last, note(60) + "new");
  // Every byte pushed has to be taken off again by a pop or a drop, in the queue's own count and
  // in the shared counter. The peak stays behind.
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(counters->queued_bytes, 0u);
  EXPECT_GT(counters->queued_bytes_peak, 0u);
}

// Three messages come out of two pushes. The loss is recorded before both, yet the reply leaves
// first and the report is placed directly before the notification. The queue is built without
// counters here, which it must allow.
TEST(OutboundQueue, TheDroppedReportWaitsForANotificationNotAReply) {
  OutboundQueue q;
  q.add_dropped(1);
  ASSERT_TRUE(q.push(answer(40)));
  ASSERT_TRUE(q.push(note(40)));
  EXPECT_EQ(q.pop(), answer(40));
  EXPECT_TRUE(is_notification(q.pop()));  // the report
  EXPECT_EQ(q.pop(), note(40));
  EXPECT_TRUE(q.empty());
}

// A reply cannot be dropped without leaving a request unanswered, so a push past the limit returns
// false and counts the client as closed.
TEST(OutboundQueue, RepliesAtAndPastTheirLimitCloseTheClient) {
  auto counters = std::make_shared<ServiceCounters>();
  OutboundQueue q(counters);
  for (size_t i = 0; i < OutboundQueue::kMaxReplies; ++i) ASSERT_TRUE(q.push(answer(40))) << i;
  // A queue full of replies is not congested: that state is about notifications.
  EXPECT_FALSE(q.congested());
  EXPECT_FALSE(q.push(answer(40)));
  EXPECT_EQ(counters->clients_closed, 1u);
  // The refused reply was not kept, otherwise taking one would still leave the queue at its limit.
  q.pop();
  EXPECT_TRUE(q.push(answer(40)));  // one taken: one more fits
}

// Runs each list of pushes on a fresh queue and checks the last result, the drops and the bytes
// left. An empty queue takes a message of more than kMaxBytes, so that one large answer can still
// be delivered.
TEST(OutboundQueue, BytesAtAndPastTheLimit) {
  constexpr size_t kMax = OutboundQueue::kMaxBytes;
  struct Case {
    const char* name;
    std::vector<std::pair<bool, size_t>> pushes;  // notification?, bytes
    // False means the client has to be closed. A notification that gives way still counts as
    // accepted.
    bool last_accepted;
    uint64_t dropped;
    size_t bytes_after;
  };
  // Worked sums: a 1000-byte reply and a notification of kMax - 999 make kMax + 1, and as the
  // reply may not be dropped the notification goes, leaving 1000. Two notifications of 1000 and
  // one of kMax - 1500 make kMax + 500; dropping the oldest brings that to kMax - 500. In the last
  // case a reply is refused although dropping the waiting notification would have made room.
  const Case cases[] = {
      {"one huge reply fits an empty queue", {{false, kMax + 1000}}, true, 0, kMax + 1000},
      {"one huge notification fits an empty queue", {{true, kMax + 1000}}, true, 0, kMax + 1000},
      {"reply exactly to the limit", {{false, 1000}, {false, kMax - 1000}}, true, 0, kMax},
      {"reply one byte past it closes", {{false, 1000}, {false, kMax - 999}}, false, 0, 1000},
      {"notification to the limit", {{false, 1000}, {true, kMax - 1000}}, true, 0, kMax},
      {"notification past it behind replies gives way",
       {{false, 1000}, {true, kMax - 999}},
       true,
       1,
       1000},
      {"notifications make room for a notification",
       {{true, 1000}, {true, 1000}, {true, kMax - 1500}},
       true,
       1,
       kMax - 500},
      {"notifications do not make room for a reply", {{true, 1000}, {false, kMax}}, false, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counters = std::make_shared<ServiceCounters>();
    OutboundQueue q(counters);
    bool accepted = false;
    // Each push overwrites the result, so the last one is what gets compared.
    for (const auto& [is_note, n] : c.pushes) accepted = q.push(is_note ? note(n) : answer(n));
    EXPECT_EQ(accepted, c.last_accepted);
    EXPECT_EQ(counters->notifications_dropped, c.dropped);
    EXPECT_EQ(q.bytes(), c.bytes_after);
    // The shared counter must match the queue's own count after a refusal too: refused bytes are
    // not added.
    EXPECT_EQ(counters->queued_bytes, c.bytes_after);
  }
}

// The scan looks at raw text before any parsing, so several cases are deliberately not valid JSON.
// Depth 64 passes and 65 is too much, with arrays and objects counted alike.
TEST(OnlineJson, NestingAtAndPastTheLimit) {
  // Repeats the opener n times and then the closer n times, with no value in the middle.
  const auto nested = [](size_t n, const char* open, const char* close) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += open;
    for (size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool exceeds;
  };
  // The escape cases differ by one backslash. After an escaped quote the string is still open and
  // its 100 brackets count nothing. After an escaped backslash the next quote ends the string, so
  // the outer bracket and the 64 that follow make 65.
  const Case cases[] = {
      {nested(64, "[", "]"), false},
      {nested(65, "[", "]"), true},
      {nested(65, "{\"a\":", "}"), true},
      {"{\"a\":" + nested(63, "[", "]") + "}", false},
      {"{\"a\":" + nested(64, "[", "]") + "}", true},
      {"\"" + std::string(100, '[') + "\"", false},           // inside a string
      {"[\"\\\"" + std::string(100, '[') + "\"]", false},     // past an escaped quote
      {"[\"\\\\\"" + nested(64, "[", "]") + "]", true},       // an escaped backslash ends
      {std::string(100, ']') + nested(64, "[", "]"), false},  // closers first count nothing
      {nested(64, "[", "]") + nested(64, "[", "]"), false},   // depth, not count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_nesting_exceeds(c.text, kMaxJsonDepth), c.exceeds) << c.text;
  }
  EXPECT_FALSE(is_notification(answer(40)));
  EXPECT_TRUE(is_notification(note(40)));
}

// A peer that keeps what it is sent, parsed.
class RecordingPeer final : public Peer {
 public:
  // Parsing throws on malformed text, so each message sent is also checked to be valid JSON.
  void send(std::string message) override { messages.push_back(json::parse(message)); }
  // Adds up what the dispatcher reports as lost; no notification is made of it here, unlike in the
  // real queue.
  void dropped(uint64_t n) override { dropped_total += n; }
  // Set by the test, in place of a queue that has filled up.
  bool congested() const override { return is_congested; }
  std::vector<json> messages;
  uint64_t dropped_total = 0;
  bool is_congested = false;
};

// Boots a host on the example image for each test and puts a dispatcher with no host controls in
// front of it. Tests that need a step or stop control replace that dispatcher through make().
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dispatcher is built on the host's image and scheduler, so it has to go before the host
    // is replaced. This matters when a test calls SetUp() again.
    dispatcher.reset();
    HostConfig c;
    c.image_path = PLC_EXAMPLE_IMAGE;
    host = std::make_unique<Host>(c);
    const BootResult r = host->boot();
    ASSERT_TRUE(r.ok) << r.message;
    make(HostControls{});
  }
  // Builds a new dispatcher on the same host. Subscriptions, waiting requests and counters of the
  // old one are gone, while values written to the image stay.
  void make(HostControls controls) {
    dispatcher.reset();
    VarTable vars;
    ASSERT_EQ(vars.load_file(default_vars_path(PLC_EXAMPLE_IMAGE)), "");
    dispatcher = std::make_unique<Dispatcher>(io, host->image_access(), host->scheduler(),
                                              std::move(vars), HostInfo{}, std::move(controls));
  }
  // The answer to one request (the last message the peer got for it).
  json ask(const std::string& method, const json& params = nullptr,
           const std::shared_ptr<RecordingPeer>& who = nullptr) {
    // The id is fixed at 7, which lets a test recognise the answer among other messages. Null
    // params leave the member out of the request altogether.
    auto p = who ? who : peer;
    json r = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    // Remembered to tell a new answer from messages left by earlier requests.
    const size_t before = p->messages.size();
    dispatcher->handle(p, r.dump());
    io.poll();
    // poll() leaves the context stopped once no work remains, and later polls would run nothing.
    io.restart();
    // The poll also sends samples that were still waiting, and these land behind an answer given
    // inside handle(). Drain them with updates() first where the answer itself matters.
    if (p->messages.size() == before) return kNone;
    return p->messages.back();
  }
  // 0 means there is no error in the message, which is also true of kNone.
  static int code(const json& answer) {
    return answer.contains("error") ? answer["error"]["code"].get<int>() : 0;
  }
  // Plays the end of one task cycle. The name stays "Mast" whatever the task index, so it is the
  // index that tells two tasks apart. The string is static and therefore outlives the event built
  // from it.
  void cycle(uint64_t n, uint64_t end_us, size_t task = 0) {
    static const std::string kName = "Mast";
    dispatcher->on_cycle(CycleEvent{kName, task, n, end_us, end_us});
  }
  // The time_us of each watch.update the peer got since the last call.
  std::vector<uint64_t> updates() {
    // Samples are encoded by a handler on the context, so without this poll none would have
    // reached the peer yet.
    io.poll();
    io.restart();
    std::vector<uint64_t> out;
    for (const json& m : peer->messages) {
      // Replies have no method; the default keeps them from throwing and skips them.
      if (m.value("method", "") == "watch.update") out.push_back(m["params"]["time_us"]);
    }
    // Clears the replies too, not just the updates.
    peer->messages.clear();
    return out;
  }

  // Order matters: members are destroyed in reverse, so the dispatcher goes before the io_context
  // and the host it was built on.
  std::unique_ptr<Host> host;
  boost::asio::io_context io;
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
};

TEST_F(DispatcherTest, EveryErrorCodeOfTheRequestLayer) {
  // The request object and params are two levels, and 62 arrays bring the depth to exactly 64.
  std::string deep_ok = R"({"jsonrpc":"2.0","id":1,"method":"info","params":{"x":)";
  for (int i = 0; i < 62; ++i) deep_ok += "[";
  for (int i = 0; i < 62; ++i) deep_ok += "]";
  deep_ok += "}}";
  std::string too_deep = deep_ok;
  // One more pair around the arrays keeps the text balanced at depth 65, so depth is the sole
  // reason to refuse it.
  too_deep.insert(too_deep.find('['), "[");
  too_deep.insert(too_deep.rfind(']'), "]");
  struct Case {
    std::string message;
    int code;  // 0: a result
    json id;   // the id of the answer
  };
  // The answer repeats the id if it could be read and is a string, a number or null; otherwise it
  // carries null. So a wrong version or params that are no object come back under id 3, while
  // broken text, a batch or an object as id come back under null. An explicit null id is still a
  // request and gets its answer.
  const Case cases[] = {
      {deep_ok, 0, 1},
      {too_deep, -32700, nullptr},
      {"{\"jsonrpc\":\"2.0\",", -32700, nullptr},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\"}]", -32600, nullptr},
      {"17", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"info"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"info"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":"s","method":"info"})", 0, "s"},
      {R"({"jsonrpc":"2.0","id":-1.5,"method":"info"})", 0, -1.5},
      {R"({"jsonrpc":"2.0","id":null,"method":"info"})", 0, nullptr},
      {R"({"jsonrpc":"1.0","id":3,"method":"info"})", -32600, 3},
      {R"({"id":3,"method":"info"})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"info","params":[1]})", -32602, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"info","params":"x"})", -32602, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"nothing.here"})", -32601, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    peer->messages.clear();
    dispatcher->handle(peer, c.message);
    // No poll before this: the answers are given within handle().
    ASSERT_EQ(peer->messages.size(), 1u);
    const json& a = peer->messages[0];
    EXPECT_EQ(code(a), c.code) << a.dump();
    EXPECT_EQ(a["id"], c.id);
  }
  // Broken JSON gives the same code -32700 but is not counted as too deep.
  EXPECT_EQ(dispatcher->counters()->too_deep, 1u);
  // A notification (no id) is never answered, not even with an error of its method.
  peer->messages.clear();
  dispatcher->handle(peer, R"({"jsonrpc":"2.0","method":"nothing.here"})");
  dispatcher->handle(peer, R"({"jsonrpc":"2.0","method":"vars.read","params":{"names":["Q"]}})");
  EXPECT_TRUE(peer->messages.empty());
}

// Sends one request per case to a single dispatcher, so the cases build on each other: B1 is
// forced before it is released, and accepted subscriptions stay.
TEST_F(DispatcherTest, EveryErrorCodeAndLimitOfTheMethods) {
  // The same name 4096 times is accepted, so repeats neither fail nor get merged before the limit
  // is checked. One more is refused.
  const json many_names = [] {
    json a = json::array();
    for (int i = 0; i < 4096; ++i) a.push_back("A1");
    return a;
  }();
  json too_many_names = many_names;
  too_many_names.push_back("A1");
  struct Case {
    const char* method;
    json params;
    int code;
    json data;  // expected error data, null: not checked
  };
  // Malformed or out-of-range params give -32602, an unknown variable -32001, a value that does
  // not fit -32002 and a variable that cannot be forced -32003. A1 is a signed 16-bit variable,
  // hence 32767 passes and 32768 does not. A refused value is repeated in the error data up to 128
  // bytes of JSON: 126 characters and two quotes fit, 127 do not. time.step gives -32004 because
  // this dispatcher was made without a step control.
  const Case cases[] = {
      {"vars.read", {{"names", {"A1", "B1"}}}, 0, nullptr},
      {"vars.read", {{"names", many_names}}, 0, nullptr},
      {"vars.read", {{"names", too_many_names}}, -32602, nullptr},
      {"vars.read", {{"names", json::array()}}, -32602, nullptr},
      {"vars.read", {{"names", "A1"}}, -32602, nullptr},
      {"vars.read", {{"names", {"A1", 3}}}, -32602, nullptr},
      {"vars.read", {{"names", {"A1", "B99"}}}, -32001, {{"name", "B99"}}},
      {"vars.list", {{"pattern", 3}}, -32602, nullptr},
      {"vars.write", {{"values", {{"A1", 32767}}}}, 0, nullptr},
      {"vars.write", {{"values", {{"A1", 32768}}}}, -32002, {{"name", "A1"}, {"value", 32768}}},
      {"vars.write", {{"values", {{"A1", -32769}}}}, -32002, nullptr},
      {"vars.write", {{"values", json::object()}}, -32602, nullptr},
      {"vars.write", {{"values", {{"Q9", 1}}}}, -32001, {{"name", "Q9"}}},
      {"vars.write", {{"values", {{"retain_unique_id", 1}}}}, -32000, {{"code", -5}}},
      {"vars.write",
       {{"values", {{"A1", std::string(126, '1')}}}},
       -32002,
       {{"name", "A1"}, {"value", std::string(126, '1')}}},  // 128 bytes quoted
      {"vars.write",
       {{"values", {{"A1", std::string(127, '1')}}}},
       -32002,
       {{"name", "A1"}}},  // 129: only named
      {"vars.write", {{"values", {{"A1", {1, 2}}}}}, -32002, {{"name", "A1"}}},
      {"vars.force",
       {{"values", {{"retain_unique_id", 1}}}},
       -32003,
       {{"name", "retain_unique_id"}}},
      {"vars.force", {{"values", {{"B1", true}}}}, 0, nullptr},
      {"vars.unforce", {{"names", {"B1"}}}, 0, nullptr},
      {"vars.unforce", {{"names", {"Q9"}}}, -32001, nullptr},
      {"watch.subscribe", {{"names", {"A1"}}, {"period_ms", 0}}, -32602, nullptr},
      {"watch.subscribe", {{"names", {"A1"}}, {"period_ms", 1}}, 0, nullptr},
      {"watch.subscribe", {{"names", {"A1"}}, {"period_ms", 3600000}}, 0, nullptr},
      {"watch.subscribe", {{"names", {"A1"}}, {"period_ms", 3600001}}, -32602, nullptr},
      {"watch.subscribe", {{"names", {"A1"}}, {"period_ms", -1}}, -32602, nullptr},
      {"watch.subscribe", {{"names", {"A1"}}, {"period_ms", 1.5}}, -32602, nullptr},
      {"watch.subscribe", {{"names", {"A1"}}, {"task", "Fast"}}, -32602, nullptr},
      {"watch.subscribe", {{"names", {"A1"}}, {"task", 0}}, -32602, nullptr},
      {"watch.unsubscribe", {{"id", 0}}, -32602, nullptr},
      {"watch.unsubscribe", {{"id", 999}}, -32602, nullptr},
      {"trace.start", {{"vars", {"A1"}}, {"samples", 0}}, -32602, nullptr},
      {"trace.start", {{"vars", {"A1"}}, {"samples", 1}}, 0, nullptr},
      {"trace.start", {{"vars", {"A1"}}, {"every", 0}}, -32602, nullptr},
      {"trace.start", {{"vars", {"A1"}}, {"pre", 101}}, -32602, nullptr},
      {"trace.start",
       {{"vars", {"A1"}}, {"trigger", {{"var", "A1"}, {"edge", "up"}}}},
       -32602,
       nullptr},
      {"trace.start",
       {{"vars", {"A1"}}, {"trigger", {{"var", "A1"}, {"level", "1"}}}},
       -32602,
       nullptr},
      {"trace.start", {{"vars", {"A1"}}, {"trigger", {{"var", 1}}}}, -32602, nullptr},
      {"trace.start", {{"vars", {"A1"}}, {"trigger", {{"var", "Q9"}}}}, -32001, nullptr},
      {"time.step", {{"cycles", 1}}, -32004, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump().substr(0, 100));
    const json a = ask(c.method, c.params);
    EXPECT_EQ(code(a), c.code) << a.dump().substr(0, 300);
    if (!c.data.is_null()) {
      EXPECT_EQ(a["error"]["data"], c.data);
    }
  }
}

// Bits are numbered from 0 at the low end, and each case starts from the word the previous one
// left.
TEST_F(DispatcherTest, ABitSelectionWritesAndReadsOneBitOfAWordAndNoOther) {
  ASSERT_EQ(code(ask("vars.write", {{"values", {{"A1", 0x0101}}}})), 0);
  struct Case {
    const char* method;
    json values;
    int a1_after;
  };
  // From 0x0101, setting bit 3 gives 0x0109 and bit 15 gives 0x8109. Clearing bit 0 gives 0x8108,
  // and clearing it again changes nothing. Forcing bit 8 off leaves 0x8008. A1 is read back as
  // signed, so values with bit 15 set need the cast to compare equal.
  const Case cases[] = {
      {"vars.write", {{"A1.%X3", true}}, 0x0109},
      {"vars.write", {{"A1.%X15", true}}, static_cast<int16_t>(0x8109)},
      {"vars.write", {{"A1.%X0", false}}, static_cast<int16_t>(0x8108)},
      {"vars.write", {{"A1.%X0", false}}, static_cast<int16_t>(0x8108)},
      {"vars.force", {{"A1.%X8", false}}, static_cast<int16_t>(0x8008)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.dump());
    ASSERT_EQ(code(ask(c.method, {{"values", c.values}})), 0);
    EXPECT_EQ(ask("vars.read", {{"names", {"A1"}}})["result"]["values"]["A1"], c.a1_after);
  }
  // In 0x8008 bits 3 and 15 are set and bit 4 is clear; a selected bit is read as a boolean, not
  // as 0 or 1.
  EXPECT_EQ(ask("vars.read", {{"names", {"A1.%X3", "A1.%X4", "A1.%X15"}}})["result"]["values"],
            json::parse(R"({"A1.%X3":true,"A1.%X4":false,"A1.%X15":true})"));
  // A bit beyond the 16 of the word counts as an unknown name, not as a bad value.
  EXPECT_EQ(code(ask("vars.read", {{"names", {"A1.%X16"}}})), -32001);
  EXPECT_EQ(code(ask("vars.write", {{"values", {{"A1.%X3", 2}}}})), -32002);
  ASSERT_EQ(code(ask("watch.subscribe", {{"names", {"A1.%X3", "A1.%X2"}}})), 0);
  peer->messages.clear();
  // One cycle is enough, since a new subscription is sampled at the first cycle it sees.
  cycle(1, 1000);
  io.poll();
  ASSERT_EQ(peer->messages.size(), 1u);
  EXPECT_EQ(peer->messages[0]["params"]["values"],
            json::parse(R"({"A1.%X3":true,"A1.%X2":false})"));
}

// The list is asked for again after each change, so a variable left behind or lost shows at once.
// Releasing by name leaves the others forced.
TEST_F(DispatcherTest, ForcedListsExactlyTheForcedVariablesWithTheirValues) {
  EXPECT_EQ(ask("vars.forced")["result"], json::parse(R"({"forced":{}})"));
  ASSERT_EQ(code(ask("vars.force", {{"values", {{"B1", true}, {"A2", -7}}}})), 0);
  EXPECT_EQ(ask("vars.forced")["result"], json::parse(R"({"forced":{"A2":-7,"B1":true}})"));
  ASSERT_EQ(code(ask("vars.unforce", {{"names", {"B1"}}})), 0);
  EXPECT_EQ(ask("vars.forced")["result"], json::parse(R"({"forced":{"A2":-7}})"));
  EXPECT_EQ(ask("vars.unforce", {{"all", true}})["result"], json::parse(R"({"unforced":"all"})"));
  EXPECT_EQ(ask("vars.forced")["result"], json::parse(R"({"forced":{}})"));
}

// Ids count up from 1 in the dispatcher, while the limit and the right to unsubscribe belong to
// each client.
TEST_F(DispatcherTest, SixtyFourSubscriptionsAClientAndNotOneMore) {
  auto other = std::make_shared<RecordingPeer>();
  for (int i = 0; i < 64; ++i) ASSERT_EQ(code(ask("watch.subscribe", {{"names", {"A1"}}})), 0);
  EXPECT_EQ(code(ask("watch.subscribe", {{"names", {"A1"}}})), -32004);
  EXPECT_EQ(code(ask("watch.subscribe", {{"names", {"A1"}}}, other)), 0);  // per client
  // Another client cannot end this one's subscription; the owner can, and then has room.
  EXPECT_EQ(code(ask("watch.unsubscribe", {{"id", 1}}, other)), -32602);
  EXPECT_EQ(ask("watch.unsubscribe", {{"id", 1}})["result"]["id"], 1);
  // An id that has ended is refused like one that was never given out.
  EXPECT_EQ(code(ask("watch.unsubscribe", {{"id", 1}})), -32602);
  EXPECT_EQ(code(ask("watch.subscribe", {{"names", {"A1"}}})), 0);
  // 64 less the one ended plus the one added, and one of the other client.
  EXPECT_EQ(ask("stats")["result"]["online"]["subscriptions"], 65);
  dispatcher->detach(peer.get());
  // Detaching ends all 64 of the first client at once and leaves the other's alone. The other
  // client has to ask, as the first is gone.
  EXPECT_EQ(ask("stats", nullptr, other)["result"]["online"]["subscriptions"], 1);
}

// The next due time is the previous due time plus the period, so a late sample does not shift the
// ones after it. If that time has already been reached as well, the period starts again from the
// cycle just sampled.
TEST_F(DispatcherTest, WatchIsDueAtTheFirstCycleAtOrAfterEachPeriod) {
  struct Case {
    const char* name;
    uint64_t period_ms;
    std::vector<uint64_t> ends_us;
    std::vector<uint64_t> sampled;
  };
  // With 10 ms, the sample due at 20000 is taken at 20001 and the next is still due at 30000.
  // After the gap, the sample due at 20000 is taken at 55000; 30000 is long past, so the next is
  // due at 65000 and the cycles at 60000 and 64999 are skipped.
  const Case cases[] = {
      {"ends exactly on the period",
       10,
       {10000, 15000, 20000, 25000, 30000},
       {10000, 20000, 30000}},
      {"ends just before and after it",
       10,
       {10000, 19999, 20001, 29999, 30000},
       {10000, 20001, 30000}},
      {"a period shorter than the cycle samples every cycle",
       1,
       {5000, 10000, 15000},
       {5000, 10000, 15000}},
      {"a gap longer than the period: one sample, then the period from it",
       10,
       {10000, 55000, 60000, 64999, 65000},
       {10000, 55000, 65000}},
      {"a gap of exactly two periods", 10, {10000, 30000, 39999, 40000}, {10000, 30000, 40000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host and dispatcher for each case, because the times start again at the beginning
    // and an old subscription would send updates too.
    SetUp();
    ASSERT_EQ(code(ask("watch.subscribe", {{"names", {"A1", "B1"}}, {"period_ms", c.period_ms}})),
              0);
    peer->messages.clear();
    uint64_t n = 0;
    for (uint64_t end : c.ends_us) {
      cycle(++n, end);
      cycle(n, end, 1);  // another task's cycle never samples
    }
    EXPECT_EQ(updates(), c.sampled);
  }
}

// The update names the cycle and its end time as given to on_cycle(), not a time taken when the
// message is encoded.
TEST_F(DispatcherTest, WatchUpdateCarriesTheCycleAndTheValuesReadAfterIt) {
  ASSERT_EQ(code(ask("vars.write", {{"values", {{"A1", -1234}, {"B7", true}}}})), 0);
  // No task was named in the request; the reply shows the one chosen.
  ASSERT_EQ(ask("watch.subscribe", {{"names", {"B7", "A1"}}, {"period_ms", 10}})["result"],
            json::parse(R"({"id":1,"period_ms":10,"task":"Mast"})"));
  peer->messages.clear();
  // 605391 is no multiple of the period: the first sample does not wait for one.
  cycle(121, 605391);
  io.poll();
  ASSERT_EQ(peer->messages.size(), 1u);
  EXPECT_EQ(peer->messages[0], json::parse(R"({"jsonrpc":"2.0","method":"watch.update","params":
      {"cycle":121,"id":1,"time_us":605391,"values":{"A1":-1234,"B7":true}}})"));
}

// on_cycle() collects samples and the io_context encodes them later. While it is not polled they
// pile up to kMaxPendingSamples, and beyond that the oldest goes for each new one.
TEST_F(DispatcherTest, SamplesOfManyCyclesCoalesceUpToTheirLimitOldestDropped) {
  ASSERT_EQ(code(ask("watch.subscribe", {{"names", {"A1"}}, {"period_ms", 1}})), 0);
  peer->messages.clear();
  const size_t kMax = Dispatcher::kMaxPendingSamples;
  for (uint64_t n = 1; n <= kMax; ++n) cycle(n, n * 1000);
  EXPECT_EQ(dispatcher->counters()->pending_samples, kMax);
  cycle(kMax + 1, (kMax + 1) * 1000);
  cycle(kMax + 2, (kMax + 2) * 1000);
  EXPECT_EQ(dispatcher->counters()->pending_samples, kMax);
  EXPECT_EQ(dispatcher->counters()->pending_samples_peak, kMax);
  // One handler posted for all of them; each run encodes a few and queues itself again.
  EXPECT_EQ(io.poll_one(), 1u);
  // One run encodes four samples and then gives other handlers their turn. They are cycles 3 to 6.
  EXPECT_EQ(peer->messages.size(), 4u);
  EXPECT_EQ(peer->messages[0]["params"]["cycle"], 3u);  // cycles 1 and 2 gave way
  EXPECT_EQ(peer->dropped_total, 2u);
  peer->messages.clear();
  // The context still holds the next run, so it has not stopped and needs no restart before this
  // poll.
  const std::vector<uint64_t> rest = updates();
  EXPECT_EQ(rest.size(), kMax - 4);
  EXPECT_EQ(rest.back(), (kMax + 2) * 1000);
  EXPECT_EQ(dispatcher->counters()->pending_samples, 0u);
}

// A full client is checked at two points: when a sample is encoded and, once the dispatcher has
// found it full, already when the cycle ends. Both losses must reach the peer's count.
TEST_F(DispatcherTest, ACongestedClientGetsNoSamplesUntilItReadsAgain) {
  ASSERT_EQ(code(ask("watch.subscribe", {{"names", {"A1"}}, {"period_ms", 1}})), 0);
  peer->messages.clear();
  peer->is_congested = true;
  cycle(1, 1000);  // read, then dropped at encoding: the queue is full
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(peer->dropped_total, 1u);
  cycle(2, 2000);  // not even read now
  EXPECT_EQ(dispatcher->counters()->pending_samples, 0u);
  peer->is_congested = false;
  // Nothing is sent for cycle 2 even now, but its loss has been reported: 1 + 1 = 2.
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(peer->dropped_total, 2u);
  cycle(3, 3000);
  EXPECT_EQ(updates(), (std::vector<uint64_t>{3000}));
  EXPECT_EQ(peer->dropped_total, 2u);
}

// Leaves a sample waiting with its handler already posted, then detaches the client.
TEST_F(DispatcherTest, ADetachedClientsSubscriptionsAndSamplesEnd) {
  ASSERT_EQ(code(ask("watch.subscribe", {{"names", {"A1"}}, {"period_ms", 1}})), 0);
  peer->messages.clear();
  cycle(1, 1000);
  dispatcher->detach(peer.get());
  // The samples go with the client at once, without a poll; the posted handler then finds nothing
  // to send.
  EXPECT_EQ(dispatcher->counters()->pending_samples, 0u);
  cycle(2, 2000);
  EXPECT_TRUE(updates().empty());
}

// First checks the limits of time.step itself, then leaves a step open and fills the client's
// waiting line to its limit and one past it.
TEST_F(DispatcherTest, RequestsWaitBehindAStepInOrderUpToTheirLimit) {
  std::function<void()> finish;
  std::vector<uint64_t> steps;
  HostControls controls;
  // Keeps the completion callback instead of stepping, so the test decides when the step ends.
  controls.step = [&](const std::string&, uint64_t cycles, uint64_t us, std::function<void()> d) {
    // The count that was not given arrives as 0, so the other one is recorded.
    steps.push_back(cycles != 0 ? cycles : us);
    finish = std::move(d);
  };
  make(std::move(controls));
  struct Case {
    json params;
    int code;
  };
  // Cycles go up to 1000000000 and microseconds up to 2 to the power 50. Exactly one of the two
  // has to be given, and the task must exist.
  const Case cases[] = {
      {{{"cycles", 1000000000}}, 0},
      {{{"cycles", 1000000001}}, -32602},
      {{{"us", uint64_t{1} << 50}}, 0},
      {{{"us", (uint64_t{1} << 50) + 1}}, -32602},
      {json::object(), -32602},
      {{{"cycles", 1}, {"us", 1}}, -32602},
      {{{"cycles", 1}, {"task", "Fast"}}, -32602},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json a = ask("time.step", c.params);
    if (c.code == 0) {
      EXPECT_EQ(a, kNone);  // answered when the step is done
      ASSERT_TRUE(finish);
      // Emptied before the call, so that the next case's check of finish sees a new callback and
      // not this one.
      std::exchange(finish, nullptr)();
      io.poll();
      io.restart();
      ASSERT_FALSE(peer->messages.empty());
      EXPECT_TRUE(peer->messages.back()["result"].contains("cycles"));
    } else {
      EXPECT_EQ(code(a), c.code);
    }
  }
  // The refused requests never reached the step control.
  EXPECT_EQ(steps, (std::vector<uint64_t>{1000000000, uint64_t{1} << 50}));

  // A step left running: later requests wait, 1024 of them, the next is refused at once.
  ASSERT_EQ(ask("time.step", {{"cycles", 5}}), kNone);
  EXPECT_TRUE(dispatcher->busy(peer.get()));
  peer->messages.clear();
  // The loop index is the id, which later shows the order of the answers.
  for (size_t i = 0; i < Dispatcher::kMaxWaitingRequests; ++i) {
    dispatcher->handle(peer, json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "info"}}.dump());
  }
  EXPECT_TRUE(peer->messages.empty());
  // The refusal overtakes the 1024 waiting requests; its id tells the client which one failed.
  dispatcher->handle(peer, R"({"jsonrpc":"2.0","id":"late","method":"info"})");
  ASSERT_EQ(peer->messages.size(), 1u);
  EXPECT_EQ(code(peer->messages[0]), -32600);
  EXPECT_EQ(peer->messages[0]["error"]["message"], "too many requests waiting");
  EXPECT_EQ(dispatcher->counters()->requests_refused, 1u);
  EXPECT_GT(dispatcher->counters()->waiting_bytes, 0u);
  // Another client is not held up.
  auto other = std::make_shared<RecordingPeer>();
  // Waiting is per client, so this one is answered while the step is still open.
  EXPECT_EQ(code(ask("info", nullptr, other)), 0);
  peer->messages.clear();
  // Ending the step sends its own answer and then those of all waiting requests, in the order they
  // came.
  std::exchange(finish, nullptr)();
  io.poll();
  ASSERT_EQ(peer->messages.size(), 1 + Dispatcher::kMaxWaitingRequests);
  EXPECT_TRUE(peer->messages[0]["result"].contains("time_us"));  // the step first
  for (size_t i = 0; i < Dispatcher::kMaxWaitingRequests; ++i) {
    EXPECT_EQ(peer->messages[i + 1]["id"], i);
  }
  EXPECT_FALSE(dispatcher->busy(peer.get()));
  EXPECT_EQ(dispatcher->counters()->waiting_bytes, 0u);
}

// Request bytes are limited as well as their number, so a few large requests can fill the waiting
// line.
TEST_F(DispatcherTest, WaitingRequestBytesAtAndPastTheirLimit) {
  std::function<void()> finish;
  HostControls controls;
  controls.step = [&](const std::string&, uint64_t, uint64_t, std::function<void()> d) {
    finish = std::move(d);
  };
  make(std::move(controls));
  ASSERT_EQ(ask("time.step", {{"cycles", 1}}), kNone);
  peer->messages.clear();
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"info","params":{"p":")";
  const auto request = [&](size_t bytes) {
    // The 3 is the length of the closing quote and two braces, so the request is exactly the size
    // asked for.
    return head + std::string(bytes - head.size() - 3, 'x') + "\"}}";
  };
  const size_t kMax = Dispatcher::kMaxWaitingBytes;
  dispatcher->handle(peer, request(kMax / 2));
  // Together with the first this makes kMax + 1. The refused request must not be counted, or the
  // next one, which brings the sum to exactly kMax, would not fit.
  dispatcher->handle(peer, request(kMax - kMax / 2 + 1));  // one byte too many
  ASSERT_EQ(peer->messages.size(), 1u);
  EXPECT_EQ(code(peer->messages[0]), -32600);
  dispatcher->handle(peer, request(kMax - kMax / 2));  // exactly to the limit
  EXPECT_EQ(peer->messages.size(), 1u);
  EXPECT_EQ(dispatcher->counters()->waiting_bytes, kMax);
  EXPECT_EQ(dispatcher->counters()->waiting_bytes_peak, kMax);
  finish();
  io.poll();
  EXPECT_EQ(peer->messages.size(), 4u);  // the refusal, the step and the two waiting
}

// A client that steps and watches can take the step's answer as the sign that all samples of the
// step have arrived.
TEST_F(DispatcherTest, TheStepsAnswerComesAfterTheSamplesItTook) {
  std::function<void()> finish;
  HostControls controls;
  controls.step = [&](const std::string&, uint64_t, uint64_t, std::function<void()> d) {
    finish = std::move(d);
  };
  make(std::move(controls));
  ASSERT_EQ(code(ask("watch.subscribe", {{"names", {"A1"}}, {"period_ms", 1}})), 0);
  peer->messages.clear();
  ASSERT_EQ(ask("time.step", {{"cycles", 10}}), kNone);
  // Ten samples need three runs of the encoder at four a run, and the answer has to wait for the
  // last of them, not just for the first.
  for (uint64_t n = 1; n <= 10; ++n) cycle(n, n * 1000);
  finish();
  io.poll();
  ASSERT_EQ(peer->messages.size(), 11u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(peer->messages[i]["method"], "watch.update") << i;
  EXPECT_EQ(peer->messages[10]["id"], 7);
}

// A second request gets the same answer but does not call the stop control again, and other
// requests are still answered meanwhile.
TEST_F(DispatcherTest, HostStopIsAnsweredOnceThenStopsOnce) {
  int stops = 0;
  HostControls controls;
  controls.stop = [&] { ++stops; };
  make(std::move(controls));
  EXPECT_EQ(ask("host.stop")["result"], json::parse(R"({"stopping":true})"));
  EXPECT_EQ(ask("host.stop")["result"], json::parse(R"({"stopping":true})"));
  EXPECT_EQ(ask("info")["result"]["state"], "stopping");
  // Checked last, after ask() has polled the context several times.
  EXPECT_EQ(stops, 1);
}

// With neither a count nor a trigger given, the trace starts filling at the first cycle.
TEST_F(DispatcherTest, ATraceByDefaultTakes100SamplesOfEveryCycleThenTellsItsClient) {
  ASSERT_EQ(ask("trace.start", {{"vars", {"A1"}}})["result"]["state"], "armed");
  peer->messages.clear();
  for (uint64_t n = 1; n <= 99; ++n) cycle(n, n * 1000);
  io.poll();
  io.restart();
  // 99 samples are one short, so the client has heard nothing yet.
  EXPECT_TRUE(peer->messages.empty());
  EXPECT_EQ(ask("trace.status")["result"]["samples"], 99);
  peer->messages.clear();
  cycle(100, 100000);
  // One cycle past the end: it must neither add a sample nor cause a second notice.
  cycle(101, 101000);
  io.poll();
  ASSERT_EQ(peer->messages.size(), 1u);
  EXPECT_EQ(peer->messages[0]["method"], "trace.done");
  EXPECT_EQ(peer->messages[0]["params"]["samples"], 100);
  const json fetched = ask("trace.fetch")["result"];
  ASSERT_EQ(fetched["samples"].size(), 100u);
  // Cycles count from 1 here and samples from 0, so the last sample belongs to cycle 100.
  EXPECT_EQ(fetched["samples"][99]["cycle"], 100);
}

TEST_F(DispatcherTest, RetainSaveAnswersSaved) {
  // In memory here: the image's retain update succeeds without a file.
  EXPECT_EQ(ask("retain.save")["result"], json::parse(R"({"saved":true})"));
}

}  // namespace
}  // namespace plc::host::online
