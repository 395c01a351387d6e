// plc-host's Modbus server on the example image, in virtual time, with a libmodbus client in
// the test: the table layout, the refusals, and the cycle-boundary rule (a write lands before
// the next cycle of the server's task and not before; reads show the snapshot after a cycle).
#include <gtest/gtest.h>

#ifdef PLC_HOST_HAVE_MODBUS_SERVER

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "app/host.h"
#include "services/modbus_server/modbus_server.h"

namespace plc::host {
namespace {

using modbus_server::Area;
using modbus_server::ModbusServer;
using modbus_server::ServerConfig;
using modbus_server::Table;

// The example: B1 is bit 0 and B7 bit 6 of marker byte 4096 (marker word 2048); A1 is marker
// word 2052.
constexpr int kMarkerWordB = modbus_server::kMarkerRegisterBase + 2048;
constexpr int kMarkerWordA1 = modbus_server::kMarkerRegisterBase + 2052;

TEST(ModbusServerMap, AreasLieAtFixedBasesAndOnlyTheChosenOnesAreWritable) {
  modbus_server::WriteSet writes;  // inputs, markers
  const auto w = modbus_server::make_windows(32, 5120, 16, writes);
  struct Case {
    Table table;
    uint32_t address;
    bool mapped;
    Area area;
    bool writable;
  };
  const Case cases[] = {
      {Table::kDiscreteInputs, 0, true, Area::kInputs, false},
      {Table::kDiscreteInputs, 255, true, Area::kInputs, false},
      {Table::kDiscreteInputs, 256, false, Area::kInputs, false},
      {Table::kCoils, 127, true, Area::kOutputs, false},
      {Table::kCoils, 128, false, Area::kOutputs, false},
      {Table::kCoils, 32768, true, Area::kInputs, true},
      {Table::kCoils, 32768 + 256, false, Area::kInputs, false},
      {Table::kInputRegisters, 15, true, Area::kInputs, false},
      {Table::kInputRegisters, 16, false, Area::kInputs, false},
      {Table::kInputRegisters, 65024, true, Area::kClock, false},
      {Table::kInputRegisters, 65030, true, Area::kClock, false},
      {Table::kInputRegisters, 65031, false, Area::kClock, false},
      {Table::kHoldingRegisters, 7, true, Area::kOutputs, false},
      {Table::kHoldingRegisters, 8, false, Area::kOutputs, false},
      {Table::kHoldingRegisters, 16384, true, Area::kMarkers, true},
      {Table::kHoldingRegisters, 16384 + 2559, true, Area::kMarkers, true},
      {Table::kHoldingRegisters, 16384 + 2560, false, Area::kMarkers, false},
      {Table::kHoldingRegisters, 32768 + 15, true, Area::kInputs, true},
  };
  for (const Case& c : cases) {
    const auto* win = modbus_server::find_window(w, c.table, c.address);
    SCOPED_TRACE(std::string(modbus_server::table_name(c.table)) + " " + std::to_string(c.address));
    ASSERT_EQ(win != nullptr, c.mapped);
    if (win == nullptr) continue;
    EXPECT_EQ(win->area, c.area);
    EXPECT_EQ(win->writable, c.writable);
  }

  modbus_server::WriteSet set;
  std::string err;
  EXPECT_TRUE(modbus_server::parse_write_set("outputs", &set, &err));
  EXPECT_TRUE(set.outputs && !set.inputs && !set.markers);
  EXPECT_TRUE(modbus_server::parse_write_set("none", &set, &err));
  EXPECT_FALSE(set.outputs || set.inputs || set.markers);
  for (const char* bad : {"", "input", "inputs,", "none,inputs", "outputs,bogus"}) {
    EXPECT_FALSE(modbus_server::parse_write_set(bad, &set, &err)) << bad;
  }
}

class ModbusServerHost : public ::testing::Test {
 protected:
  void boot(ServerConfig config) {
    config.tcp = true;
    config.port = 0;
    auto s = std::make_unique<ModbusServer>(std::move(config), host.image());
    server = s.get();
    host.add_service(std::move(s));
    const BootResult r = host.boot();
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_NE(server->port(), 0);
    client = connect();
    ASSERT_NE(client, nullptr);
  }
  modbus_t* connect() {
    modbus_t* c = modbus_new_tcp("127.0.0.1", server->port());
    if (c == nullptr) return nullptr;
    modbus_set_slave(c, 1);
    modbus_set_response_timeout(c, 2, 0);
    if (modbus_connect(c) != 0) {
      modbus_free(c);
      return nullptr;
    }
    return c;
  }
  void TearDown() override {
    if (client != nullptr) {
      modbus_close(client);
      modbus_free(client);
    }
    host.shutdown();
  }
  uint16_t holding(int address) {
    uint16_t v = 0xDEAD;
    EXPECT_EQ(modbus_read_registers(client, address, 1, &v), 1) << modbus_strerror(errno);
    return v;
  }
  uint8_t marker_byte(uint32_t offset) {
    uint32_t size = 0;
    return host.image().area(kMonitorType_MemM, &size)[offset];
  }
  void cycle() { ASSERT_TRUE(host.scheduler().run_cycles("Mast", 1)); }

  Host host{[] {
    HostConfig c;
    c.image_path = PLC_EXAMPLE_IMAGE;
    return c;
  }()};
  ModbusServer* server = nullptr;
  modbus_t* client = nullptr;
};

TEST_F(ModbusServerHost, AWriteLandsBeforeTheNextCycleAndReadsShowTheSnapshotAfterIt) {
  boot({});
  EXPECT_EQ(server->task(), "Mast");  // the first task by default
  cycle();
  ASSERT_EQ(holding(kMarkerWordB), 0);

  // B1 through the marker mapping: acknowledged, but neither the area nor a read sees it
  // before the cycle takes it.
  ASSERT_EQ(modbus_write_register(client, kMarkerWordB, 0x0001), 1);
  EXPECT_EQ(marker_byte(4096), 0);
  EXPECT_EQ(holding(kMarkerWordB), 0);
  cycle();
  // The program copied B1 to B7 in the very cycle the write was applied before.
  EXPECT_EQ(marker_byte(4096), 0x41);
  EXPECT_EQ(holding(kMarkerWordB), 0x41);

  // Two writes in one cycle apply in the order they arrived.
  ASSERT_EQ(modbus_write_register(client, kMarkerWordA1, 7), 1);
  ASSERT_EQ(modbus_write_register(client, kMarkerWordA1, 9), 1);
  cycle();
  EXPECT_EQ(holding(kMarkerWordA1), 9);

  // The clock block: the snapshot's time and the task's cycle count.
  uint16_t clock[6] = {};
  ASSERT_EQ(modbus_read_input_registers(client, modbus_server::kClockRegisterBase, 6, clock), 6);
  const uint64_t time_us =
      clock[0] | uint64_t{clock[1]} << 16 | uint64_t{clock[2]} << 32 | uint64_t{clock[3]} << 48;
  EXPECT_EQ(time_us, host.scheduler().now_us());
  EXPECT_EQ(clock[4] | clock[5] << 16, 3);
  EXPECT_EQ(server->stats().writes_applied, 3u);
}

TEST_F(ModbusServerHost, InputsWrittenThroughCoilsAndRegistersReachTheInputArea) {
  boot({});
  ASSERT_EQ(modbus_write_bit(client, modbus_server::kInputCoilBase + 9, 1), 1);
  const uint16_t words[2] = {0x1234, 0xABCD};
  ASSERT_EQ(modbus_write_registers(client, modbus_server::kInputRegisterBase + 4, 2, words), 2);
  cycle();
  uint8_t bits[16] = {};
  ASSERT_EQ(modbus_read_input_bits(client, 0, 16, bits), 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bits[i], i == 9 ? 1 : 0) << i;
  uint16_t regs[6] = {};
  ASSERT_EQ(modbus_read_input_registers(client, 0, 6, regs), 6);
  EXPECT_EQ(regs[0], 0x0200);  // bit 9 is bit 1 of byte 1
  EXPECT_EQ(regs[4], 0x1234);
  EXPECT_EQ(regs[5], 0xABCD);
  uint32_t size = 0;
  const uint8_t* in = host.image().area(kMonitorType_MemI, &size);
  EXPECT_EQ(in[8], 0x34);  // little-endian words, as they lie in memory
  EXPECT_EQ(in[9], 0x12);
}

// The functions whose written range is not simply the request's first address and quantity:
// a masked write changes one register from the snapshot's value, and a write-and-read writes
// the range named after the read range.
TEST_F(ModbusServerHost, MaskedWritesAndWriteAndReadWriteTheRangeTheyName) {
  boot({});
  ASSERT_EQ(modbus_write_register(client, kMarkerWordA1, 0x00F0), 1);
  cycle();
  ASSERT_EQ(modbus_mask_write_register(client, kMarkerWordA1, 0x00FF, 0x1200), 1);
  cycle();
  EXPECT_EQ(holding(kMarkerWordA1), 0x12F0);

  const uint16_t written = 0x0042;
  uint16_t read = 0xDEAD;
  ASSERT_EQ(
      modbus_write_and_read_registers(client, kMarkerWordA1, 1, &written, kMarkerWordB, 1, &read),
      1)
      << modbus_strerror(errno);
  cycle();
  EXPECT_EQ(holding(kMarkerWordA1), 0x0042);
  EXPECT_EQ(holding(kMarkerWordB), 0) << "the read range was not written";
  // The written range decides whether the request may write: outputs are read-only here.
  EXPECT_EQ(modbus_write_and_read_registers(client, 0, 1, &written, kMarkerWordB, 1, &read), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(server->stats().writes_applied, 3u);
}

TEST_F(ModbusServerHost, AddressesOutsideTheAreasAndWritesOutsideTheWritableRangesAreRefused) {
  boot({});
  uint16_t v[4] = {};
  uint8_t b[4] = {};
  struct Case {
    const char* what;
    int result;
  };
  const Case cases[] = {
      {"read past the outputs", modbus_read_registers(client, 6, 4, v)},
      {"read between windows", modbus_read_registers(client, 100, 1, v)},
      {"read past the markers", modbus_read_registers(client, 16384 + 2559, 2, v)},
      {"coils past the outputs", modbus_read_bits(client, 126, 4, b)},
      {"write an output register", modbus_write_register(client, 0, 1)},
      {"write an output coil", modbus_write_bit(client, 0, 1)},
      {"write the clock", modbus_write_register(client, 65024, 1)},
      {"write past the markers", modbus_write_register(client, 16384 + 2560, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_EQ(errno, EMBXILADD) << c.what;
  }
  cycle();
  uint32_t size = 0;
  const uint8_t* q = host.image().area(kMonitorType_MemQ, &size);
  EXPECT_EQ(q[0] | q[1], 0) << "nothing was written";
  EXPECT_EQ(server->stats().exceptions, std::size(cases));
  EXPECT_EQ(server->stats().writes_applied, 0u);
}

TEST_F(ModbusServerHost, OutputsBecomeWritableOnlyWhenChosen) {
  ServerConfig c;
  std::string err;
  ASSERT_TRUE(modbus_server::parse_write_set("outputs", &c.writes, &err));
  boot(c);
  EXPECT_EQ(modbus_write_bit(client, 3, 1), 1);
  EXPECT_EQ(modbus_write_register(client, kMarkerWordA1, 1), -1);
  EXPECT_EQ(errno, EMBXILADD);
  cycle();
  uint16_t q = 0;
  ASSERT_EQ(modbus_read_registers(client, 0, 1, &q), 1);
  EXPECT_EQ(q, 0x0008);
}

TEST_F(ModbusServerHost, AForcedVariableStaysForcedWhateverAClientWrites) {
  boot({});
  constexpr uint32_t kB1 = 11;
  ASSERT_EQ(host.image_access().force_var(kB1, {0}), 0);
  ASSERT_EQ(modbus_write_register(client, kMarkerWordB, 0x0001), 1);
  cycle();
  cycle();
  EXPECT_EQ(marker_byte(4096) & 0x40, 0) << "the program saw the forced FALSE, not the write";
}

TEST_F(ModbusServerHost, MalformedFramesAndTooManyClientsAreCountedAndTheProgramGoesOn) {
  ServerConfig c;
  c.max_clients = 2;
  c.evict_silent_ms = 60'000;  // both clients below have talked: neither may be evicted
  boot(c);
  holding(kMarkerWordB);
  auto wait_for = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  // A raw socket that sends a frame whose MBAP length lies.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint8_t bad[] = {0, 1, 0, 0, 0, 40, 1, 3, 0, 0, 0, 1};
  ASSERT_EQ(::send(fd, bad, sizeof bad, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bad));
  uint8_t buf[16];
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "the server hangs up";
  ::close(fd);

  // The two client slots: `client` and one more; a third is turned away. The hung-up socket
  // leaves its slot first, or `second` could be the one turned away.
  ASSERT_TRUE(wait_for([&] { return server->stats().clients_connected == 1; }));
  modbus_t* second = connect();
  ASSERT_NE(second, nullptr);
  uint16_t first_read = 0;
  ASSERT_EQ(modbus_read_registers(second, kMarkerWordB, 1, &first_read), 1);
  ASSERT_TRUE(wait_for([&] { return server->stats().clients_connected == 2; }));
  // The kernel may complete the third connection before the server closes it; either way no
  // request of it is answered.
  modbus_t* third = connect();
  uint16_t v = 0;
  if (third != nullptr) {
    EXPECT_EQ(modbus_read_registers(third, kMarkerWordB, 1, &v), -1);
    modbus_close(third);
    modbus_free(third);
  }
  EXPECT_TRUE(wait_for([&] { return server->stats().clients_refused == 1; }));
  EXPECT_EQ(modbus_read_registers(second, kMarkerWordB, 1, &v), 1);
  modbus_close(second);
  modbus_free(second);
  cycle();
  EXPECT_EQ(server->stats().clients_garbage, 1u);
}

int connect_raw(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Every function code gets an answer that reads as a reply to it, or (128 and above, where no
// exception code exists) none at all and a count; the connection stays usable either way.
TEST_F(ModbusServerHost, EveryFunctionCodeIsAnsweredWithItsOwnExceptionOrDroppedAndCounted) {
  boot({});
  const int fd = connect_raw(server->port());
  ASSERT_GE(fd, 0);
  struct Case {
    uint8_t function;
    bool answered;
  };
  const Case cases[] = {
      {0x00, true}, {0x07, true},  {0x08, true},  {0x11, true},  {0x14, true},  {0x2B, true},
      {0x7F, true}, {0x80, false}, {0x81, false}, {0x90, false}, {0xFF, false},
  };
  uint16_t transaction = 0;
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.function));
    ++transaction;
    // Functions 7 and 17 carry no data; the others four bytes, as a read would.
    const bool bare = c.function == 0x07 || c.function == 0x11;
    const uint8_t req[] = {static_cast<uint8_t>(transaction >> 8),
                           static_cast<uint8_t>(transaction),
                           0,
                           0,
                           0,
                           static_cast<uint8_t>(bare ? 2 : 6),
                           1,
                           c.function,
                           0,
                           0,
                           0,
                           1};
    const size_t len = bare ? 8 : sizeof req;
    ASSERT_EQ(::send(fd, req, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
    if (c.answered) {
      uint8_t rsp[260];
      ASSERT_EQ(::recv(fd, rsp, sizeof rsp, 0), 9);
      EXPECT_EQ(rsp[1], static_cast<uint8_t>(transaction));
      EXPECT_EQ(rsp[7], c.function | 0x80);
      EXPECT_EQ(rsp[8], MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    } else {
      ++dropped;
    }
  }
  // The dropped frames left nothing behind: the next read is answered at once.
  const uint8_t read[] = {0x7E, 0x7E, 0, 0, 0, 6, 1, 3, 0x48, 0x00, 0, 1};
  ASSERT_EQ(::send(fd, read, sizeof read, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof read));
  uint8_t rsp[260];
  ASSERT_EQ(::recv(fd, rsp, sizeof rsp, 0), 11);
  EXPECT_EQ(rsp[0], 0x7E);
  EXPECT_EQ(rsp[7], 3);
  ::close(fd);
  EXPECT_EQ(server->stats().frames_dropped, dropped);
}

// Connections that never send a request hold no slot against a client that does: each new
// connection at the limit closes the oldest silent one.
TEST_F(ModbusServerHost, SilentConnectionsGiveWayToANewClient) {
  boot({});  // 16 clients; the fixture's `client` is the first, still silent
  std::vector<int> silent;
  for (int i = 0; i < 15; ++i) silent.push_back(connect_raw(server->port()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server->stats().clients_connected < 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server->stats().clients_connected, 16u);
  const auto start = std::chrono::steady_clock::now();
  modbus_t* late = connect();
  ASSERT_NE(late, nullptr);
  uint16_t v = 0xDEAD;
  EXPECT_EQ(modbus_read_registers(late, kMarkerWordB, 1, &v), 1) << modbus_strerror(errno);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(server->stats().clients_evicted, 1u);
  EXPECT_EQ(server->stats().clients_refused, 0u);
  // The oldest silent connection went: the fixture's own client.
  EXPECT_EQ(modbus_read_registers(client, kMarkerWordB, 1, &v), -1);
  // The late client, having talked, is not the next to go: the next newcomer takes a silent
  // raw connection's slot.
  modbus_t* later = connect();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(modbus_read_registers(later, kMarkerWordB, 1, &v), 1);
  EXPECT_EQ(modbus_read_registers(late, kMarkerWordB, 1, &v), 1);
  EXPECT_EQ(server->stats().clients_evicted, 2u);
  for (modbus_t* m : {late, later}) {
    modbus_close(m);
    modbus_free(m);
  }
  for (int fd : silent) ::close(fd);
}

TEST_F(ModbusServerHost, AnUnknownTaskNameFailsTheBootAndNamesTheTasks) {
  ServerConfig c;
  c.tcp = true;
  c.port = 0;
  c.task = "Fast";
  host.add_service(std::make_unique<ModbusServer>(c, host.image()));
  const BootResult r = host.boot();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("'Fast'"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("Mast"), std::string::npos) << r.message;
}

// A frame of a function libmodbus does not serve is read by its MBAP length, also when it
// arrives in pieces (each within the byte timeout), and answered for this server's unit, the
// broadcast unit 0 and the not-used 255 with exception 1, for any other with exception 11
// (gateway target). A frame that stops half way is garbage and its connection closed.
TEST_F(ModbusServerHost, AnUnservedFunctionIsReadByItsLengthAndAnsweredForItsUnit) {
  ServerConfig config;
  config.unit = 5;
  boot(config);
  struct Case {
    const char* what;
    uint8_t unit;
    std::vector<size_t> pieces;  // bytes sent before each pause
    int exception;               // 0: none, the connection is closed
  };
  const Case cases[] = {
      {"whole, our unit", 5, {12}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
      {"in two pieces", 5, {9, 3}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
      {"in three pieces", 5, {8, 2, 2}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
      {"unit 0", 0, {12}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
      {"unit 255", 255, {12}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
      {"another unit", 6, {12}, MODBUS_EXCEPTION_GATEWAY_TARGET},
      {"another unit, in pieces", 4, {10, 2}, MODBUS_EXCEPTION_GATEWAY_TARGET},
      {"stops half way", 5, {10}, 0},
  };
  uint64_t garbage = server->stats().clients_garbage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connect_raw(server->port());
    ASSERT_GE(fd, 0);
    const uint8_t req[] = {0x12, 0x34, 0, 0, 0, 6, c.unit, 0x2B, 0x0E, 0x01, 0x00, 0x00};
    size_t at = 0;
    for (size_t n : c.pieces) {
      ASSERT_EQ(::send(fd, req + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      at += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    uint8_t rsp[260];
    const ssize_t got = ::recv(fd, rsp, sizeof rsp, 0);
    if (c.exception == 0) {
      EXPECT_LE(got, 0) << "the server hangs up";
      ++garbage;
    } else {
      ASSERT_EQ(got, 9);
      EXPECT_EQ(rsp[0], 0x12);
      EXPECT_EQ(rsp[1], 0x34);
      EXPECT_EQ(rsp[5], 3);
      EXPECT_EQ(rsp[6], c.unit);
      EXPECT_EQ(rsp[7], 0x2B | 0x80);
      EXPECT_EQ(rsp[8], c.exception);
    }
    ::close(fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server->stats().clients_garbage < garbage && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(server->stats().clients_garbage, garbage);
}

// The fuzz harness's way in: one frame read from a socket and answered there as a client's
// thread would, true while the connection would stay open.
TEST(ModbusServerOneFrame, EachFrameIsAnsweredOrEndsTheConnectionAsAClientThreadWould) {
  Host host{[] {
    HostConfig c;
    c.image_path = PLC_EXAMPLE_IMAGE;
    return c;
  }()};
  ServerConfig config;  // no listener
  auto s = std::make_unique<ModbusServer>(config, host.image());
  ModbusServer* server = s.get();
  host.add_service(std::move(s));
  ASSERT_TRUE(host.boot().ok);
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    bool open;                  // what serve_one_tcp says
    std::vector<uint8_t> head;  // the answer's first bytes; empty: none
  };
  const uint8_t hi = static_cast<uint8_t>(kMarkerWordB >> 8),
                lo = static_cast<uint8_t>(kMarkerWordB);
  const Case cases[] = {
      {"a read", {0, 1, 0, 0, 0, 6, 1, 3, hi, lo, 0, 1}, true, {0, 1, 0, 0, 0, 5, 1, 3, 2}},
      {"a read for another unit",
       {0, 2, 0, 0, 0, 6, 9, 3, hi, lo, 0, 1},
       true,
       {0, 2, 0, 0, 0, 3, 9, 0x83, MODBUS_EXCEPTION_GATEWAY_TARGET}},
      {"an unserved function",
       {0, 3, 0, 0, 0, 2, 1, 0x11},
       true,
       {0, 3, 0, 0, 0, 3, 1, 0x91, MODBUS_EXCEPTION_ILLEGAL_FUNCTION}},
      {"a length that lies", {0, 4, 0, 0, 0, 40, 1, 3, hi, lo, 0, 1}, false, {}},
      {"nothing, then the end", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    if (!c.frame.empty()) {
      ASSERT_EQ(::write(sp[1], c.frame.data(), c.frame.size()),
                static_cast<ssize_t>(c.frame.size()));
    }
    ::shutdown(sp[1], SHUT_WR);
    EXPECT_EQ(server->serve_one_tcp(sp[0]), c.open);
    uint8_t answer[260];
    const ssize_t n = ::recv(sp[1], answer, sizeof answer, MSG_DONTWAIT);
    if (c.head.empty()) {
      EXPECT_LE(n, 0);
    } else {
      ASSERT_GE(n, static_cast<ssize_t>(c.head.size()));
      EXPECT_EQ(std::vector<uint8_t>(answer, answer + c.head.size()), c.head);
    }
    ::close(sp[0]);
    ::close(sp[1]);
  }
}

// The CRC-16 of a Modbus RTU frame, low byte first on the line.
uint16_t rtu_crc(const std::vector<uint8_t>& frame) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : frame) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// The RTU line on a pseudo-terminal: a read is answered, a frame with a bad CRC is counted
// and the line stays open, a serial device that is not there fails the boot with its name,
// and the server shuts down while the line is open and silent.
TEST(ModbusServerRtu, AnswersOnAPseudoTerminalAndShutsDownWhileTheLineIsSilent) {
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  const auto make_host = [] {
    HostConfig c;
    c.image_path = PLC_EXAMPLE_IMAGE;
    return std::make_unique<Host>(c);
  };
  {
    std::unique_ptr<Host> host = make_host();
    ServerConfig c;
    c.rtu_device = "/nonexistent/ttyRTU";
    host->add_service(std::make_unique<ModbusServer>(c, host->image()));
    const BootResult r = host->boot();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("modbus server RTU /nonexistent/ttyRTU: "), std::string::npos)
        << r.message;
  }
  std::unique_ptr<Host> host = make_host();
  ServerConfig c;
  c.rtu_device = name;
  auto s = std::make_unique<ModbusServer>(c, host->image());
  ModbusServer* server = s.get();
  host->add_service(std::move(s));
  ASSERT_TRUE(host->boot().ok);
  const auto exchange = [&](std::vector<uint8_t> frame, bool good_crc) {
    const uint16_t crc = rtu_crc(frame) ^ (good_crc ? 0 : 1);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    EXPECT_EQ(::write(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::vector<uint8_t> answer;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(good_crc ? 1500 : 300);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, answer.empty() ? 100 : 50) <= 0) {
        if (!answer.empty()) break;
        continue;
      }
      uint8_t buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      answer.insert(answer.end(), buf, buf + n);
    }
    return answer;
  };
  const uint8_t hi = static_cast<uint8_t>(kMarkerWordB >> 8);
  const uint8_t lo = static_cast<uint8_t>(kMarkerWordB);
  EXPECT_TRUE(exchange({1, 3, hi, lo, 0, 1}, false).empty());
  const std::vector<uint8_t> answer = exchange({1, 3, hi, lo, 0, 1}, true);
  ASSERT_EQ(answer.size(), 7u);
  EXPECT_EQ(answer[0], 1);
  EXPECT_EQ(answer[1], 3);
  EXPECT_EQ(answer[2], 2);
  EXPECT_EQ(rtu_crc({answer.begin(), answer.end() - 2}),
            answer[5] | static_cast<uint16_t>(answer[6]) << 8);
  EXPECT_GE(server->stats().clients_garbage, 1u);
  // Silent from here on, the line still open: the shutdown does not wait for a frame.
  const auto start = std::chrono::steady_clock::now();
  host->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(master);
  ::close(slave);
}

// Every bit of an area reads at its own address: bit i of the table is bit i % 8 of byte
// i / 8, across byte boundaries.
TEST_F(ModbusServerHost, DiscreteInputsReadEveryBitOfTheInputArea) {
  boot({});
  uint32_t size = 0;
  uint8_t* inputs = host.image().area(kMonitorType_MemI, &size);
  ASSERT_GE(size, 4u);
  const uint8_t pattern[] = {0xA5, 0x3C, 0x81, 0x7E};
  std::copy(std::begin(pattern), std::end(pattern), inputs);
  cycle();
  uint8_t bits[32] = {};
  ASSERT_EQ(modbus_read_input_bits(client, 0, 32, bits), 32) << modbus_strerror(errno);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(bits[i], (pattern[i / 8] >> (i % 8)) & 1) << "bit " << i;
  }
}

// Staged writes are bounded: at the limit a write gets exception 6 (server busy) and is not
// applied, reads are still answered, and the next cycle empties the queue.
TEST_F(ModbusServerHost, WritesBeyondThePendingLimitAreBusyUntilTheNextCycle) {
  ServerConfig c;
  c.max_pending_writes = 2;
  boot(c);
  ASSERT_EQ(modbus_write_register(client, kMarkerWordA1, 11), 1) << modbus_strerror(errno);
  ASSERT_EQ(modbus_write_register(client, kMarkerWordA1, 12), 1) << modbus_strerror(errno);
  EXPECT_EQ(modbus_write_register(client, kMarkerWordA1, 13), -1);
  EXPECT_EQ(errno, EMBXSBUSY);
  uint16_t v = 0;
  EXPECT_EQ(modbus_read_registers(client, kMarkerWordB, 1, &v), 1) << "a read while full";
  cycle();
  cycle();
  EXPECT_EQ(holding(kMarkerWordA1), 12) << "the two staged writes, not the busy one";
  EXPECT_EQ(modbus_write_register(client, kMarkerWordA1, 14), 1) << modbus_strerror(errno);
  cycle();
  cycle();
  EXPECT_EQ(holding(kMarkerWordA1), 14);
}

// --modbus-server-writable: each word adds its area, in any order; "none" stands alone.
TEST(ModbusServerWriteSet, EachWordAddsItsArea) {
  struct Case {
    const char* text;
    bool ok, inputs, markers, outputs;
  };
  const Case cases[] = {
      {"inputs", true, true, false, false},
      {"markers", true, false, true, false},
      {"outputs", true, false, false, true},
      {"markers,inputs", true, true, true, false},
      {"outputs,inputs,markers", true, true, true, true},
      {"none", true, false, false, false},
      {"inputs,none", false, false, false, false},
      {"inputs,,markers", false, false, false, false},
      {"Inputs", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    modbus_server::WriteSet set{true, true, true};
    std::string err;
    ASSERT_EQ(modbus_server::parse_write_set(c.text, &set, &err), c.ok) << err;
    if (!c.ok) {
      EXPECT_NE(err.find("is not one of inputs, markers, outputs, none"), std::string::npos);
      continue;
    }
    EXPECT_EQ(set.inputs, c.inputs);
    EXPECT_EQ(set.markers, c.markers);
    EXPECT_EQ(set.outputs, c.outputs);
  }
}

// A client that hangs up is a closed connection, not a malformed one.
TEST_F(ModbusServerHost, APeerThatHangsUpIsNotCountedAsGarbage) {
  boot({});
  const int fd = connect_raw(server->port());
  ASSERT_GE(fd, 0);
  const auto wait_for = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return server->stats().clients_connected == 2; }));
  ::close(fd);
  EXPECT_TRUE(wait_for([&] { return server->stats().clients_connected == 1; }));
  EXPECT_EQ(server->stats().clients_garbage, 0u);
}

// Waits (bounded) until `done` holds; the server's threads move on their own.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The clock block's cycle count and state as a client reads them.
struct Clock {
  uint64_t time_us;
  uint32_t cycles;
  uint16_t state;
};
Clock read_clock(modbus_t* c) {
  uint16_t r[modbus_server::kClockRegisters] = {};
  EXPECT_EQ(modbus_read_input_registers(c, modbus_server::kClockRegisterBase,
                                        modbus_server::kClockRegisters, r),
            modbus_server::kClockRegisters)
      << modbus_strerror(errno);
  return {r[0] | uint64_t{r[1]} << 16 | uint64_t{r[2]} << 32 | uint64_t{r[3]} << 48,
          r[4] | uint32_t{r[5]} << 16, r[6]};
}

// Told of the exception state, the server takes one more snapshot: reads show the areas as
// the stop left them (the outputs cleared, a marker the stopped cycle changed), with the last
// cycle's time and count and state 1. Every write, whatever its function and table, gets
// exception 4 and is not staged; reads of every table go on.
TEST_F(ModbusServerHost, TheExceptionStateShowsTheAreasAsTheStopLeftThemAndRefusesEveryWrite) {
  boot({});
  uint32_t qsize = 0, msize = 0;
  uint8_t* q = host.image().area(kMonitorType_MemQ, &qsize);
  uint8_t* m = host.image().area(kMonitorType_MemM, &msize);
  ASSERT_GE(qsize, 2u);
  q[0] = 0x5A;
  q[1] = 0xA5;
  ASSERT_EQ(modbus_write_register(client, kMarkerWordA1, 0x0102), 1);
  for (int i = 0; i < 3; ++i) cycle();
  const uint64_t last_us = host.scheduler().now_us();
  ASSERT_NE(last_us, 0u);
  EXPECT_EQ(holding(0), 0xA55A);
  EXPECT_EQ(read_clock(client).state, 0);

  // The stop: outputs cleared, A1 left at another value, then the server is told.
  q[0] = q[1] = 0;
  const uint32_t a1 = 2 * (kMarkerWordA1 - modbus_server::kMarkerRegisterBase);
  m[a1] = 0x04;
  m[a1 + 1] = 0x03;
  server->on_exception();
  EXPECT_EQ(holding(0), 0) << "the cleared outputs";
  EXPECT_EQ(holding(kMarkerWordA1), 0x0304);
  const Clock clock = read_clock(client);
  EXPECT_EQ(clock.time_us, last_us) << "the last cycle's time";
  EXPECT_EQ(clock.cycles, 3u);
  EXPECT_EQ(clock.state, 1);

  const uint64_t exceptions = server->stats().exceptions;
  const uint8_t bits[2] = {1, 1};
  const uint16_t regs[2] = {9, 9};
  uint16_t back[2] = {};
  struct Write {
    const char* what;
    std::function<int()> send;
  };
  const Write writes[] = {
      {"a coil (inputs)",
       [&] { return modbus_write_bit(client, modbus_server::kInputCoilBase, 1); }},
      {"coils (inputs)",
       [&] { return modbus_write_bits(client, modbus_server::kInputCoilBase, 2, bits); }},
      {"a register (markers)", [&] { return modbus_write_register(client, kMarkerWordA1, 9); }},
      {"registers (inputs)",
       [&] { return modbus_write_registers(client, modbus_server::kInputRegisterBase, 2, regs); }},
      {"a masked write", [&] { return modbus_mask_write_register(client, kMarkerWordA1, 0, 9); }},
      {"write and read",
       [&] {
         return modbus_write_and_read_registers(client, kMarkerWordA1, 1, regs, kMarkerWordB, 1,
                                                back);
       }},
      {"an output register (not writable)", [&] { return modbus_write_register(client, 0, 1); }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    errno = 0;
    EXPECT_EQ(w.send(), -1);
    EXPECT_EQ(errno, EMBXSFAIL) << modbus_strerror(errno);
  }
  EXPECT_EQ(server->stats().exceptions, exceptions + std::size(writes));

  uint8_t b[8] = {};
  uint16_t r[2] = {};
  EXPECT_EQ(modbus_read_bits(client, 0, 8, b), 8);
  EXPECT_EQ(modbus_read_input_bits(client, 0, 8, b), 8);
  EXPECT_EQ(modbus_read_registers(client, kMarkerWordA1, 2, r), 2);
  EXPECT_EQ(modbus_read_input_registers(client, 0, 2, r), 2);

  // No cycle runs in the exception state; one here shows that nothing was staged.
  const uint64_t applied = server->stats().writes_applied;
  cycle();
  EXPECT_EQ(server->stats().writes_applied, applied);
  EXPECT_EQ(m[a1] | m[a1 + 1] << 8, 0x0304);
  uint32_t isize = 0;
  const uint8_t* in = host.image().area(kMonitorType_MemI, &isize);
  EXPECT_EQ(in[0] | in[1], 0) << "no input written";
}

// At the limit a newcomer closes the client silent the longest: one that never sent a
// request before any that has, and among those that have, the one whose last request is the
// oldest, whatever order they connected in.
TEST_F(ModbusServerHost, ANewcomerAtTheLimitClosesTheClientSilentTheLongest) {
  ServerConfig config;
  config.max_clients = 3;
  config.evict_silent_ms = 0;  // a client that has talked counts as silent at once
  boot(config);
  modbus_close(client);
  modbus_free(client);
  client = nullptr;
  struct Case {
    const char* what;
    std::vector<int> talks;  // who sends a request, in order; clients 0, 1, 2 connect in order
    int victim;
  };
  const Case cases[] = {
      {"in connection order", {0, 1, 2}, 0}, {"the first again last", {0, 1, 2, 0}, 1},
      {"in reverse order", {2, 1, 0}, 2},    {"the middle one first", {1, 2, 0, 2}, 1},
      {"one never talked", {0, 2, 0}, 1},    {"the last never talked", {1, 0}, 2},
      {"two never talked", {1}, 0},
  };
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  uint64_t evicted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(eventually([&] { return server->stats().clients_connected == 0; }));
    modbus_t* clients[4] = {};
    for (uint32_t i = 0; i < 3; ++i) {
      pause();
      clients[i] = connect();
      ASSERT_NE(clients[i], nullptr);
      ASSERT_TRUE(eventually([&] { return server->stats().clients_connected == i + 1; }));
    }
    uint16_t v = 0;
    for (int who : c.talks) {
      pause();
      ASSERT_EQ(modbus_read_registers(clients[who], kMarkerWordB, 1, &v), 1);
    }
    pause();
    clients[3] = connect();
    ASSERT_NE(clients[3], nullptr);
    EXPECT_EQ(modbus_read_registers(clients[3], kMarkerWordB, 1, &v), 1) << modbus_strerror(errno);
    EXPECT_EQ(server->stats().clients_evicted, ++evicted);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(modbus_read_registers(clients[i], kMarkerWordB, 1, &v), i == c.victim ? -1 : 1)
          << "client " << i;
    }
    for (modbus_t* m : clients) {
      modbus_close(m);
      modbus_free(m);
    }
  }
  EXPECT_EQ(server->stats().clients_refused, 0u);
}

// Snapshots are written again once no client shows them: a client that reads after every
// cycle, or after every few, sees each cycle's snapshot (never an old one written again in
// place under it), and however many cycles run, the server holds at most one snapshot per
// client, the published one and the one being written.
TEST_F(ModbusServerHost, SnapshotsAreReusedWithoutAReadEverShowingAnOldOne) {
  boot({});
  modbus_t* second = connect();
  ASSERT_NE(second, nullptr);
  struct Case {
    const char* what;
    int cycles;         // between two reads of `client`
    bool second_reads;  // `second` reads too, every other round
  };
  const Case cases[] = {
      {"every cycle", 1, false},
      {"every second cycle", 2, false},
      {"every third cycle", 3, false},
      {"every cycle, a second client lagging", 1, true},
      {"every second cycle, a second client lagging", 2, true},
  };
  uint32_t cycles = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 12; ++round) {
      for (int i = 0; i < c.cycles; ++i) cycle();
      cycles += static_cast<uint32_t>(c.cycles);
      ASSERT_EQ(read_clock(client).cycles, cycles) << "round " << round;
      if (c.second_reads && round % 2 == 1) {
        ASSERT_EQ(read_clock(second).cycles, cycles);
      }
    }
    EXPECT_LE(server->snapshot_pool_size(), 4u);
  }
  modbus_close(second);
  modbus_free(second);
}

// A request may arrive in pieces, the first as short as one byte: libmodbus waits for the
// rest (within the byte timeout) and it is answered.
TEST_F(ModbusServerHost, ARequestInPiecesIsAnsweredOnceWhole) {
  boot({});
  const std::vector<size_t> splits[] = {{12}, {1, 11}, {2, 10}, {7, 5}, {8, 4}, {1, 6, 5}};
  uint8_t tid = 0;
  for (const std::vector<size_t>& pieces : splits) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    const int fd = connect_raw(server->port());
    ASSERT_GE(fd, 0);
    ++tid;
    const uint8_t req[] = {0, tid, 0, 0, 0, 6, 1, 3, kMarkerWordB >> 8, kMarkerWordB & 0xFF, 0, 1};
    size_t at = 0;
    for (size_t n : pieces) {
      ASSERT_EQ(::send(fd, req + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      at += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    uint8_t rsp[260];
    ASSERT_EQ(::recv(fd, rsp, sizeof rsp, 0), 11);
    EXPECT_EQ(rsp[1], tid);
    EXPECT_EQ(rsp[7], 3);
    ::close(fd);
  }
  EXPECT_EQ(server->stats().clients_garbage, 0u);
}

// A client that sends nothing for the idle timeout is closed and counted as idle.
TEST_F(ModbusServerHost, AClientSilentForTheIdleTimeoutIsClosed) {
  ServerConfig config;
  config.idle_timeout_ms = 300;
  boot(config);  // the fixture's client stays silent too
  const int fd = connect_raw(server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return server->stats().clients_idle == 2; }));
  EXPECT_EQ(server->stats().clients_connected, 0u);
  uint8_t buf[16];
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "the server hung up";
  ::close(fd);
  EXPECT_EQ(server->stats().clients_garbage, 0u);
}

// At shutdown the listener is closed: the port refuses connections, and a connected client
// is hung up.
TEST_F(ModbusServerHost, AtShutdownThePortIsClosedAndClientsHungUp) {
  boot({});
  const uint16_t port = server->port();
  uint16_t v = 0;
  ASSERT_EQ(modbus_read_registers(client, kMarkerWordB, 1, &v), 1);
  host.shutdown();
  EXPECT_EQ(modbus_read_registers(client, kMarkerWordB, 1, &v), -1);
  const int fd = connect_raw(port);
  EXPECT_LT(fd, 0) << "the port still takes connections";
  if (fd >= 0) ::close(fd);
}

// A frame of an unserved function whose header arrives in pieces reaches the server through
// libmodbus (which reads it by its own lengths, the header and the function code for these)
// and still gets exception 1.
TEST_F(ModbusServerHost, AnUnservedFunctionInPiecesGetsExceptionOneAsWell) {
  boot({});
  struct Case {
    uint8_t function;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {{0x07, {7, 1}}, {0x11, {7, 1}}, {0x11, {1, 7}}, {0x07, {2, 6}}};
  uint8_t tid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces) + " function " + std::to_string(c.function));
    const int fd = connect_raw(server->port());
    ASSERT_GE(fd, 0);
    ++tid;
    const uint8_t req[] = {0, tid, 0, 0, 0, 2, 1, c.function};
    size_t at = 0;
    for (size_t n : c.pieces) {
      ASSERT_EQ(::send(fd, req + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      at += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    uint8_t rsp[260];
    ASSERT_EQ(::recv(fd, rsp, sizeof rsp, 0), 9);
    EXPECT_EQ(rsp[1], tid);
    EXPECT_EQ(rsp[7], c.function | 0x80);
    EXPECT_EQ(rsp[8], MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    ::close(fd);
  }
}

}  // namespace
}  // namespace plc::host

#else
TEST(ModbusServer, NotBuiltWithoutLibmodbus) { GTEST_SKIP() << "built without libmodbus"; }
#endif
