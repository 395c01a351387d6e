// The Modbus convenience blocks over a fake host that, like the real one, copies the values
// to write when it accepts a request and writes read values and the outcome later.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_host.h"
#include "fake_modbus.h"
#include "iec_text.h"
#include "sys_lib_extension.h"

namespace {

using plc::test::FakeHost;
using plc::test::str;
using plc::test::text;

using plc::test::FakeModbus;
using Request = plc::test::ModbusRequest;

// The zero bytes after the text that every STRING result carries.
bool zero_after_text(const STRING& s) {
  // Starts at the length itself, so the byte right behind the text is checked too. A text that
  // fills the whole body leaves nothing to check and passes.
  for (size_t i = s.len; i < sizeof(s.body); ++i) {
    if (s.body[i] != 0) return false;
  }
  return true;
}

// Each test gets its own fake and host, so indexes and counts of requests start at zero in each.
// The host is declared last and therefore destroyed first, while the fake installed in its
// registry still exists.
class ModbusExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is filled before the boot, so the application starts with the fake's functions
    // already in place.
    fake_.install(host_.registry);
    host_.boot();
  }

  // The host ends the last request: read values first, then the state.
  void complete_read(const std::vector<uint16_t>& words) {
    // This changes only the buffer and the state the request points to. A block shows the outcome
    // at its next body call, so tests call the body again before they look at Done.
    fake_.complete_last(kMbReqState_Done, words);
  }

  FakeModbus fake_;
  FakeHost host_;
};

TEST_F(ModbusExtension, ByteArrays) {
  STRING_TO_BYTEARRAY_t to;
  STRING_TO_BYTEARRAY_init__(&to);
  // A nonzero filler tells "left alone" apart from "cleared": it must survive the first call and
  // be gone from all 256 elements after the second.
  std::memset(to.Arr.table, 0x77, sizeof(to.Arr.table));
  to.Str = text("ABC");
  STRING_TO_BYTEARRAY_body__(&to);  // UseAscii FALSE: unchanged
  EXPECT_EQ(to.Arr.table[0], 0x77);
  to.UseAscii = TRUE;
  STRING_TO_BYTEARRAY_body__(&to);
  std::vector<uint8_t> want(256, 0);
  want[0] = 65, want[1] = 66, want[2] = 67;
  EXPECT_EQ(std::vector<uint8_t>(to.Arr.table, to.Arr.table + 256), want);

  BYTEARRAY_TO_STRING_t from;
  BYTEARRAY_TO_STRING_init__(&from);
  // No element is zero, so a text cut at the wrong place or a tail that was not cleared shows up
  // in the checks below.
  for (int i = 0; i < 256; ++i) from.Arr.table[i] = static_cast<BYTE>('a' + i % 26);
  from.Length = 100;
  from.Str = text("old");
  BYTEARRAY_TO_STRING_body__(&from);  // UseAscii FALSE: unchanged
  EXPECT_EQ(str(from.Str), "old");
  from.UseAscii = TRUE;
  BYTEARRAY_TO_STRING_body__(&from);
  EXPECT_EQ(from.Str.len, 80);
  EXPECT_EQ(str(from.Str).substr(0, 3), "abc");
  EXPECT_TRUE(zero_after_text(from.Str));
  // Going from 80 characters to 2 leaves 78 old ones in the body; the call has to zero them, not
  // just shorten the length.
  from.Length = 2;
  BYTEARRAY_TO_STRING_body__(&from);
  EXPECT_EQ(str(from.Str), "ab");
  EXPECT_TRUE(zero_after_text(from.Str));
}

TEST_F(ModbusExtension, TextAndWordArrays) {
  STRING_TO_WORDARRAY_t to;
  STRING_TO_WORDARRAY_init__(&to);
  // The code above 0x7F catches sign extension: through a signed char, E9 would arrive as 0xFFE9
  // instead of 0x00E9.
  to.STR = text("Hi\xE9");
  STRING_TO_WORDARRAY_body__(&to);
  std::vector<uint16_t> want(120, 0);
  want[0] = 0x0048, want[1] = 0x0069, want[2] = 0x00E9;  // unsigned codes, high byte zero
  EXPECT_EQ(std::vector<uint16_t>(to.ARR.table, to.ARR.table + 120), want);
  to.STR = text("");
  STRING_TO_WORDARRAY_body__(&to);  // keeps the previous words
  EXPECT_EQ(std::vector<uint16_t>(to.ARR.table, to.ARR.table + 120), want);

  // The low byte gives the character and a word of zero gives a space, so 0x0041, 0, 0x4142 reads
  // "A B". Lengths of 120 and 200 both stop at 80 characters.
  const struct {
    std::vector<uint16_t> words;
    UINT length;
    std::string want;
  } cases[] = {
      {{0x0041, 0, 0x4142}, 3, "A B"},
      {{0x0041, 0x4100, 0x0042}, 3, "AB"},  // low byte zero, high byte not: no character
      {{0x0041}, 0, ""},
      {std::vector<uint16_t>(120, 'x'), 200, std::string(80, 'x')},
      {std::vector<uint16_t>(120, 0), 120, std::string(80, ' ')},
  };
  for (const auto& c : cases) {
    WORDARRAY_TO_STRING_t from;
    WORDARRAY_TO_STRING_init__(&from);
    // Longer than the short results, so characters left over from it would fail the zero check;
    // for length 0 it must vanish completely.
    from.STR = text("previous");
    std::copy(c.words.begin(), c.words.end(), from.ARR.table);
    from.LENGTH = c.length;
    WORDARRAY_TO_STRING_body__(&from);
    EXPECT_EQ(str(from.STR), c.want);
    EXPECT_TRUE(zero_after_text(from.STR));
  }
}

TEST_F(ModbusExtension, ArrayAddrWord) {
  __ARRAY_OF_WORD_120 arr;
  BOOL eno = TRUE;
  EXPECT_EQ(ARRAY_ADDR_WORD(TRUE, &eno, &arr), static_cast<ADDR>(&arr.table[0]));
  // Neither pointer is required: a null array yields a null address, and a null ENO pointer is
  // accepted.
  EXPECT_EQ(ARRAY_ADDR_WORD(TRUE, nullptr, nullptr), nullptr);
}

TEST_F(ModbusExtension, RwBitAndWordPassThroughToModbusRw) {
  uint8_t coils[16] = {};
  MODBUS_RW_BIT_t bit;
  MODBUS_RW_BIT_init__(&bit);
  // Init has to enable the nested block as well, since callers set only the outer inputs.
  EXPECT_TRUE(bit.MODBUS_RW_1.EN);
  bit.Execute = TRUE;
  bit.IsRead = TRUE;
  bit.Port = 3;
  bit.StationId = 9;
  bit.AddrType = kMbAddrType_0x;
  bit.StartAddress = 5;
  bit.Quantity = 16;
  bit.Timeout = 100;
  bit.IP = text("127.0.0.1");
  bit.Addr = coils;
  MODBUS_RW_BIT_body__(&bit);
  ASSERT_EQ(fake_.requests.size(), 1u);
  // The reference is used only until the word block adds its own request, because growth of the
  // container may move the elements.
  const Request& r = fake_.requests[0];
  EXPECT_EQ(r.port, 3);
  EXPECT_EQ(r.station, 9);
  EXPECT_EQ(r.function, kMbFunction_ReadCoils);
  EXPECT_EQ(r.start, 5);
  EXPECT_EQ(r.quantity, 16u);
  EXPECT_EQ(r.data, static_cast<void*>(coils));
  EXPECT_EQ(r.remote, "127.0.0.1");
  *r.req_state = kMbReqState_Exception | 2;
  // The block picks up the state written through the request's pointer in this call; exception
  // code 2 comes out as 1102.
  MODBUS_RW_BIT_body__(&bit);
  EXPECT_FALSE(bit.Done);
  EXPECT_TRUE(bit.Error);
  EXPECT_EQ(bit.Error_Code, 1102u);

  // MODBUS_RW_WORD: EN FALSE evaluates nothing; a quantity outside 1..120 with Execute TRUE
  // is refused before the nested block sees the edge.
  uint16_t words[120] = {};
  MODBUS_RW_WORD_t word;
  MODBUS_RW_WORD_init__(&word);
  word.Execute = TRUE;
  word.IsRead = TRUE;
  word.Port = 1;
  word.StationId = 1;
  word.AddrType = kMbAddrType_4x;
  word.Quantity = 120;
  word.IP = text("127.0.0.1");
  word.Addr = words;
  word.EN = FALSE;
  word.Done = TRUE;  // left alone
  MODBUS_RW_WORD_body__(&word);
  EXPECT_TRUE(word.Done);
  // The nested edge memory is still FALSE, so the rising edge of Execute has not been used up by
  // the disabled call.
  EXPECT_FALSE(word.MODBUS_RW_1.execute_d);
  word.EN = TRUE;
  // The two values just outside the range. Execute stays TRUE across both calls, so the refusal
  // repeats while the quantity is bad and does not depend on an edge.
  for (UINT q : {UINT{0}, UINT{121}}) {
    word.Quantity = q;
    MODBUS_RW_WORD_body__(&word);
    EXPECT_FALSE(word.Done);
    EXPECT_TRUE(word.Error);
    EXPECT_EQ(word.Error_Code, 1003u);
    EXPECT_FALSE(word.MODBUS_RW_1.execute_d);
  }
  // The one request is that of the bit block above; the refused calls added none.
  EXPECT_EQ(fake_.requests.size(), 1u);
  // Execute falling with the bad quantity: the nested block runs and clears the outputs.
  word.Execute = FALSE;
  MODBUS_RW_WORD_body__(&word);
  EXPECT_FALSE(word.Error);
  EXPECT_EQ(word.Error_Code, 0u);
  // The upper bound itself is accepted. The call with Execute FALSE came first, so this one brings
  // a rising edge to the nested block.
  word.Quantity = 120;
  word.Execute = TRUE;
  MODBUS_RW_WORD_body__(&word);
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[1].quantity, 120u);
  EXPECT_EQ(fake_.requests[1].function, kMbFunction_ReadHoldingRegisters);
}

TEST_F(ModbusExtension, WriteStringSendsCodesThenZeros) {
  MODBUS_WRITE_STRING_t w;
  MODBUS_WRITE_STRING_init__(&w);
  EXPECT_EQ(w.WORDADDR.value, nullptr);
  EXPECT_TRUE(w.MODBUS_RW_WORD_1.EN);
  EXPECT_TRUE(w.MODBUS_RW_WORD_1.MODBUS_RW_1.ENO);
  w.Str = text("Hello");
  w.Port = 1;
  w.StationId = 1;
  w.IP = text("127.0.0.1");
  w.StartAddress = 100;
  // Three registers more than "Hello" has characters, so the request also carries three zero
  // words.
  w.Quantity = 8;
  w.Timeout = 1000;
  w.Execute = TRUE;
  MODBUS_WRITE_STRING_body__(&w);
  ASSERT_EQ(fake_.requests.size(), 1u);
  EXPECT_EQ(fake_.requests[0].function, kMbFunction_WriteMultipleRegisters);
  EXPECT_EQ(fake_.requests[0].start, 100);
  EXPECT_EQ(fake_.requests[0].data, static_cast<void*>(&w.WORDARRAY.value.table[0]));
  EXPECT_EQ(fake_.requests[0].words, (std::vector<uint16_t>{'H', 'e', 'l', 'l', 'o', 0, 0, 0}));
  *fake_.requests[0].req_state = kMbReqState_Done;
  MODBUS_WRITE_STRING_body__(&w);
  EXPECT_TRUE(w.Done);
  EXPECT_FALSE(w.Error);

  // The empty text writes the words kept from the previous one.
  w.Execute = FALSE;
  MODBUS_WRITE_STRING_body__(&w);
  EXPECT_FALSE(w.Done);
  w.Str = text("");
  w.Execute = TRUE;
  MODBUS_WRITE_STRING_body__(&w);
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[1].words, fake_.requests[0].words);

  // Quantity 121 while Execute is TRUE: 1003 and no request.
  w.Execute = FALSE;
  *fake_.requests[1].req_state = kMbReqState_Done;
  // Ends the second request and lets the block see Execute FALSE, so the next call has a fresh
  // edge and nothing pending; only the quantity can then cause the 1003.
  MODBUS_WRITE_STRING_body__(&w);
  w.Quantity = 121;
  w.Execute = TRUE;
  MODBUS_WRITE_STRING_body__(&w);
  EXPECT_TRUE(w.Error);
  EXPECT_EQ(w.ErrorID, 1003u);
  EXPECT_EQ(fake_.requests.size(), 2u);
}

TEST_F(ModbusExtension, WriteStringUsesForcedWrappers) {
  MODBUS_WRITE_STRING_t w;
  MODBUS_WRITE_STRING_init__(&w);
  w.WORDARRAY.is_force = TRUE;
  // Values from 0x100 up cannot come from characters, so finding them in the request proves that
  // the text conversion did not overwrite the forced array.
  for (int i = 0; i < 120; ++i) w.WORDARRAY.value.table[i] = static_cast<WORD>(0x100 + i);
  w.Str = text("Hello");
  w.Port = 2;
  w.StationId = 1;
  w.Quantity = 3;
  w.Execute = TRUE;
  MODBUS_WRITE_STRING_body__(&w);
  ASSERT_EQ(fake_.requests.size(), 1u);
  EXPECT_EQ(fake_.requests[0].words, (std::vector<uint16_t>{0x100, 0x101, 0x102}));

  uint16_t elsewhere[8] = {1, 2, 3};
  // Starting the instance over makes Execute a new rising edge although the first request was
  // never completed.
  MODBUS_WRITE_STRING_init__(&w);
  w.WORDADDR.is_force = TRUE;
  w.WORDADDR.value = elsewhere;
  w.Str = text("Hello");
  w.Port = 2;
  w.StationId = 1;
  w.Quantity = 3;
  w.Execute = TRUE;
  MODBUS_WRITE_STRING_body__(&w);
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[1].data, static_cast<void*>(elsewhere));
  EXPECT_EQ(fake_.requests[1].words, (std::vector<uint16_t>{1, 2, 3}));
}

TEST_F(ModbusExtension, ReadStringCarriesTheTextOnlyWhileDone) {
  MODBUS_READ_STRING_t r;
  MODBUS_READ_STRING_init__(&r);
  r.Port = 1;
  r.StationId = 1;
  r.IP = text("127.0.0.1");
  r.StartAddress = 100;
  r.Quantity = 8;
  r.Timeout = 1000;
  r.Execute = TRUE;
  MODBUS_READ_STRING_body__(&r);
  ASSERT_EQ(fake_.requests.size(), 1u);
  EXPECT_EQ(fake_.requests[0].function, kMbFunction_ReadHoldingRegisters);
  EXPECT_EQ(fake_.requests[0].quantity, 8u);
  // Read values are written to this address after the call has returned, so the block instance
  // must stay alive and in place until the request ends.
  EXPECT_EQ(fake_.requests[0].data, static_cast<void*>(&r.WORDARRAY.value.table[0]));
  EXPECT_FALSE(r.Done);
  EXPECT_EQ(r.Str.len, 0);
  complete_read({'H', 'e', 'l', 'l', 'o', 0, 0, 0});
  MODBUS_READ_STRING_body__(&r);
  EXPECT_TRUE(r.Done);
  // All 8 words are converted, not just those up to the first zero: five letters, then three zero
  // words as three spaces.
  EXPECT_EQ(str(r.Str), "Hello   ");
  EXPECT_TRUE(zero_after_text(r.Str));
  r.Execute = FALSE;
  MODBUS_READ_STRING_body__(&r);
  EXPECT_FALSE(r.Done);
  EXPECT_EQ(r.Str.len, 0);
  EXPECT_TRUE(zero_after_text(r.Str));

  // Quantity 121: refused while Execute is TRUE, no error while it is FALSE.
  r.Quantity = 121;
  MODBUS_READ_STRING_body__(&r);
  EXPECT_FALSE(r.Error);
  // The text was already empty, so a leftover is planted to show that the refusal itself clears
  // it.
  r.Str = text("stale");
  r.Execute = TRUE;
  MODBUS_READ_STRING_body__(&r);
  EXPECT_TRUE(r.Error);
  EXPECT_EQ(r.ErrorID, 1003u);
  EXPECT_EQ(r.Str.len, 0);
  EXPECT_TRUE(zero_after_text(r.Str));
  EXPECT_EQ(fake_.requests.size(), 1u);

  // EN FALSE: nothing is evaluated, the outputs stay.
  r.EN = FALSE;
  // With EN TRUE, a valid quantity and Execute FALSE would clear the error; that it stays shows
  // the body did not run.
  r.Quantity = 8;
  r.Execute = FALSE;
  MODBUS_READ_STRING_body__(&r);
  EXPECT_TRUE(r.Error);
}

TEST_F(ModbusExtension, ParameterBlocks) {
  SET_SERIAL_PARAMETER_t s;
  SET_SERIAL_PARAMETER_init__(&s);
  s.Execute = TRUE;
  s.Port = 1;
  SET_SERIAL_PARAMETER_body__(&s);
  EXPECT_TRUE(s.Error);
  EXPECT_EQ(s.ErrorID, 1);
  s.Execute = FALSE;
  // A call with Execute FALSE is needed between the two attempts, or the second would have no
  // rising edge.
  SET_SERIAL_PARAMETER_body__(&s);
  s.Execute = TRUE;
  s.Port = 2;
  s.StationID = 5;
  s.Baud = 9600;
  s.Data_Bits = 8;
  s.Stop_Bits = 2;
  s.Parity_Bits = 2;
  SET_SERIAL_PARAMETER_body__(&s);
  EXPECT_TRUE(s.Done);
  EXPECT_EQ(s.ErrorID, 0);
  // Only the accepted call for port 2 left a record; the refused one for port 1 did not reach the
  // list.
  ASSERT_EQ(fake_.serials.size(), 1u);
  EXPECT_EQ(fake_.serials[0].node, 5);
  EXPECT_EQ(fake_.serials[0].baud, 9600u);
  EXPECT_EQ(fake_.serials[0].stop_bits, 2);
  EXPECT_EQ(fake_.serials[0].parity, 2);

  SET_ETH_PARAMETER_t e;
  SET_ETH_PARAMETER_init__(&e);
  e.Execute = TRUE;
  e.Port = 70000;
  e.StationID = 3;
  e.DHCP = TRUE;
  const BYTE ip[4] = {192, 168, 1, 2};
  std::memcpy(e.IP.table, ip, 4);
  SET_ETH_PARAMETER_body__(&e);
  // The port is narrowed to 16 bits: 70000 - 65536 = 4464. The mapping is checked on the nested
  // block's inputs because the call itself ends in error 1.
  EXPECT_EQ(e.MODBUS_SET_ETH_1.Port, 4464);
  EXPECT_EQ(e.MODBUS_SET_ETH_1.StationID, 3);
  EXPECT_TRUE(e.MODBUS_SET_ETH_1.DHCP);
  EXPECT_EQ(0, std::memcmp(e.MODBUS_SET_ETH_1.Ip.table, ip, 4));
  EXPECT_FALSE(e.Done);
  EXPECT_TRUE(e.Error);
  EXPECT_EQ(e.ErrorID, 1);
}

}  // namespace
