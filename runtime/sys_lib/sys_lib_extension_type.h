/* Records of the library blocks that generated configurations include through
 * sys_lib_extension.h: the Modbus convenience blocks and the PID2 controller. */
#ifndef SYS_LIB_EXTENSION_TYPE_H
#define SYS_LIB_EXTENSION_TYPE_H

#include "iec_std_types.h"

/* ---- Modbus convenience blocks: types ---- */
#include "sys_lib_modbus.h"

PLC_EXTERN_C_BEGIN

typedef struct {
  BOOL EN;
  BOOL ENO;
  STRING Str;
  BOOL UseAscii;
  __ARRAY_OF_BYTE_256 Arr;
} STRING_TO_BYTEARRAY_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  __ARRAY_OF_BYTE_256 Arr;
  UINT Length;
  BOOL UseAscii;
  STRING Str;
} BYTEARRAY_TO_STRING_t;

/* MODBUS_RW_BIT and MODBUS_RW_WORD: the inputs of MODBUS_RW under the names the
 * development environment shows (Addr is its DataAddr). */
typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;
  BOOL IsRead;
  BYTE Port;
  BYTE StationId;
  BYTE AddrType;
  UINT StartAddress;
  UINT Quantity;
  UDINT Timeout;
  STRING IP;
  ADDR Addr;
  BOOL Done;
  BOOL Error;
  UINT Error_Code;
  MODBUS_RW_t MODBUS_RW_1;
} MODBUS_RW_BIT_t;

typedef MODBUS_RW_BIT_t MODBUS_RW_WORD_t;

/* Text as holding registers: one character per word, its code in the low byte. */
typedef struct {
  BOOL EN;
  BOOL ENO;
  STRING STR;
  __ARRAY_OF_WORD_120 ARR;
} STRING_TO_WORDARRAY_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  __ARRAY_OF_WORD_120 ARR;
  UINT LENGTH;
  STRING STR;
} WORDARRAY_TO_STRING_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;
  STRING Str;
  BYTE Port;
  BYTE StationId;
  STRING IP;
  UINT StartAddress;
  UINT Quantity;
  UDINT Timeout;
  BOOL Done;
  BOOL Error;
  UINT ErrorID;
  __IEC___ARRAY_OF_WORD_120_t WORDARRAY;
  __IEC_ADDR_t WORDADDR;
  MODBUS_RW_WORD_t MODBUS_RW_WORD_1;
  STRING_TO_WORDARRAY_t STRING_TO_WORDARRAY_1;
} MODBUS_WRITE_STRING_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;
  BYTE Port;
  BYTE StationId;
  STRING IP;
  UINT StartAddress;
  UINT Quantity;
  UDINT Timeout;
  BOOL Done;
  BOOL Error;
  UINT ErrorID;
  STRING Str;
  __IEC___ARRAY_OF_WORD_120_t WORDARRAY;
  __IEC_ADDR_t WORDADDR;
  MODBUS_RW_WORD_t MODBUS_RW_WORD_1;
  WORDARRAY_TO_STRING_t WORDARRAY_TO_STRING_1;
} MODBUS_READ_STRING_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;
  BYTE Port;
  BYTE StationID;
  UDINT Baud;
  BYTE Data_Bits;
  BYTE Stop_Bits;
  BYTE Parity_Bits;
  BOOL Done;
  BOOL Error;
  USINT ErrorID;
  MODBUS_SET_SERIAL_t MODBUS_SET_SERIAL_1;
} SET_SERIAL_PARAMETER_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;
  BOOL IsTcpClient;
  BOOL DHCP;
  __ARRAY_OF_BYTE_4 IP;
  __ARRAY_OF_BYTE_4 MASK;
  __ARRAY_OF_BYTE_4 Gateway;
  UDINT Port;
  BYTE StationID;
  BOOL Done;
  BOOL Error;
  USINT ErrorID;
  MODBUS_SET_ETH_t MODBUS_SET_ETH_1;
} SET_ETH_PARAMETER_t;

PLC_EXTERN_C_END

/* Natural alignment on the 32-bit target; the development environment addresses these
 * fields by offset. */
PLC_SIZE_ASSERT(STRING_TO_BYTEARRAY_t, 341);
PLC_OFFSET_ASSERT(STRING_TO_BYTEARRAY_t, Arr, 85);
PLC_OFFSET_ASSERT(BYTEARRAY_TO_STRING_t, Length, 258);
PLC_OFFSET_ASSERT(BYTEARRAY_TO_STRING_t, Str, 261);
PLC_SIZE_ASSERT(BYTEARRAY_TO_STRING_t, 344);
PLC_OFFSET_ASSERT(MODBUS_RW_BIT_t, Addr, 100);
PLC_OFFSET_ASSERT(MODBUS_RW_BIT_t, Error_Code, 106);
PLC_OFFSET_ASSERT(MODBUS_RW_BIT_t, MODBUS_RW_1, 108);
PLC_SIZE_ASSERT(MODBUS_RW_BIT_t, 220);
PLC_OFFSET_ASSERT(STRING_TO_WORDARRAY_t, ARR, 84);
PLC_SIZE_ASSERT(STRING_TO_WORDARRAY_t, 324);
PLC_OFFSET_ASSERT(WORDARRAY_TO_STRING_t, LENGTH, 242);
PLC_SIZE_ASSERT(WORDARRAY_TO_STRING_t, 326);
PLC_OFFSET_ASSERT(MODBUS_WRITE_STRING_t, IP, 87);
PLC_OFFSET_ASSERT(MODBUS_WRITE_STRING_t, Timeout, 176);
PLC_OFFSET_ASSERT(MODBUS_WRITE_STRING_t, WORDARRAY, 184);
PLC_OFFSET_ASSERT(MODBUS_WRITE_STRING_t, WORDADDR, 428);
PLC_OFFSET_ASSERT(MODBUS_WRITE_STRING_t, MODBUS_RW_WORD_1, 436);
PLC_OFFSET_ASSERT(MODBUS_WRITE_STRING_t, STRING_TO_WORDARRAY_1, 656);
PLC_SIZE_ASSERT(MODBUS_WRITE_STRING_t, 980);
PLC_OFFSET_ASSERT(MODBUS_READ_STRING_t, Timeout, 92);
PLC_OFFSET_ASSERT(MODBUS_READ_STRING_t, Str, 100);
PLC_OFFSET_ASSERT(MODBUS_READ_STRING_t, WORDARRAY, 182);
PLC_OFFSET_ASSERT(MODBUS_READ_STRING_t, WORDADDR, 424);
PLC_OFFSET_ASSERT(MODBUS_READ_STRING_t, MODBUS_RW_WORD_1, 432);
PLC_OFFSET_ASSERT(MODBUS_READ_STRING_t, WORDARRAY_TO_STRING_1, 652);
PLC_SIZE_ASSERT(MODBUS_READ_STRING_t, 980);
PLC_OFFSET_ASSERT(SET_SERIAL_PARAMETER_t, Baud, 8);
PLC_OFFSET_ASSERT(SET_SERIAL_PARAMETER_t, MODBUS_SET_SERIAL_1, 20);
PLC_SIZE_ASSERT(SET_SERIAL_PARAMETER_t, 44);
PLC_OFFSET_ASSERT(SET_ETH_PARAMETER_t, IP, 5);
PLC_OFFSET_ASSERT(SET_ETH_PARAMETER_t, Port, 20);
PLC_OFFSET_ASSERT(SET_ETH_PARAMETER_t, MODBUS_SET_ETH_1, 28);
PLC_SIZE_ASSERT(SET_ETH_PARAMETER_t, 56);
/* ---- end Modbus convenience blocks: types ---- */

/* ---- PID2: types ---- */
#include "iec_std_fb_timers.h"

PLC_EXTERN_C_BEGIN

/* Tuning rule of the relay autotuner. */
PLC_ENUM8(ZNMode){
    ZNModeBasicPID = 0,
    ZNModeLessOvershoot = 1,
    ZNModeNoOvershoot = 2,
};
PLC_ENUM8_TAIL(ZNMode)

/* Inputs, parameters and the whole internal state of one controller. Times kept by the
 * tuner are the low 32 bits of the system clock in microseconds; its extremes and sums are
 * single precision because the tuned gains are defined with that rounding. */
typedef struct {
  BOOL En;
  double PV;
  double SV;
  double KP;
  double TI; /* in controller executions; 0 disables the integral */
  double TD; /* in controller executions */
  double Y_Manual;
  BOOL Manual;
  double Offset;
  double Y_MIN;
  double Y_MAX;    /* limits act only when Y_MAX > Y_MIN and Y_MAX != 0 */
  double Err_thrd; /* 0 switches the error band off */
  BOOL Reset;
  double Cycle;  /* seconds between executions */
  double Period; /* seconds per pulse-width period; 0 switches Yout_B off */
  BOOL AutoTune;
  ZNMode Tune_ZnMode;
  int32_t Tune_CycleCounts;
  int32_t mode; /* 1 tuning, 2 PID, 0 after a reset */
  TON_t TON_Ontime;
  TON_t TON_Offtime;
  TON_t TON_Cycle;
  double _sum;
  double _errk_1;
  double pterm;
  double iterm;
  double dterm;
  double _Last_Out;
  double Y_Manual_Previous;
  BOOL TON_Q; /* TRUE while the pulse-width output is in its off phase */
  uint32_t Tune_t1;
  uint32_t Tune_t2;
  uint32_t Tune_tHigh;
  uint32_t Tune_tLow;
  float Tune_max;
  float Tune_min;
  float Tune_pAverage;
  float Tune_iAverage;
  float Tune_dAverage;
  BOOL Tune_output;
  TON_t Tune_TON_Cycle;
} PID_inputs;

typedef struct {
  BOOL ENO;
  double Yout;
  BOOL Yout_B;
  BOOL Limit_Active;
  BOOL Over_Flow;
  BOOL Tune_Finished;
  int32_t Tune_CurrentCycle;
} PID_outputs;

/* Instance record of the PID2 block; the block has no tuner inputs, so through it the tuner
 * stays off. `intput` is the name generated code uses. */
typedef struct {
  BOOL EN;
  BOOL ENO;
  REAL PV;
  REAL SV;
  REAL KP;
  REAL TI; /* integral time counted in executions, not seconds: TI = Ti[s] / CYCLE */
  REAL TD; /* derivative time counted in executions: TD = Td[s] / CYCLE */
  REAL Y_Manual;
  BOOL Manual;
  REAL Offset;
  REAL Y_MIN;
  REAL Y_MAX;
  REAL Err_thrd;
  BOOL Reset;
  REAL CYCLE; /* seconds between executions */
  REAL Period;
  REAL Yout;
  BOOL Yout_B;
  BOOL Limit_Active;
  BOOL Over_Flow;
  PID_inputs intput;
  PID_outputs output;
} PID2_t;

PLC_EXTERN_C_END

/* Natural alignment on the 32-bit target (doubles and TIME on 8 bytes); generated code and
 * the development environment's monitoring address these fields by offset. */
PLC_SIZE_ASSERT(TON_t, 48);
PLC_OFFSET_ASSERT(PID_inputs, PV, 8);
PLC_OFFSET_ASSERT(PID_inputs, Manual, 56);
PLC_OFFSET_ASSERT(PID_inputs, Reset, 96);
PLC_OFFSET_ASSERT(PID_inputs, AutoTune, 120);
PLC_OFFSET_ASSERT(PID_inputs, Tune_ZnMode, 121);
PLC_OFFSET_ASSERT(PID_inputs, Tune_CycleCounts, 124);
PLC_OFFSET_ASSERT(PID_inputs, mode, 128);
PLC_OFFSET_ASSERT(PID_inputs, TON_Ontime, 136);
PLC_OFFSET_ASSERT(PID_inputs, TON_Cycle, 232);
PLC_OFFSET_ASSERT(PID_inputs, _sum, 280);
PLC_OFFSET_ASSERT(PID_inputs, Y_Manual_Previous, 328);
PLC_OFFSET_ASSERT(PID_inputs, TON_Q, 336);
PLC_OFFSET_ASSERT(PID_inputs, Tune_t1, 340);
PLC_OFFSET_ASSERT(PID_inputs, Tune_max, 356);
PLC_OFFSET_ASSERT(PID_inputs, Tune_dAverage, 372);
PLC_OFFSET_ASSERT(PID_inputs, Tune_output, 376);
PLC_OFFSET_ASSERT(PID_inputs, Tune_TON_Cycle, 384);
PLC_SIZE_ASSERT(PID_inputs, 432);
PLC_OFFSET_ASSERT(PID_outputs, Yout, 8);
PLC_OFFSET_ASSERT(PID_outputs, Yout_B, 16);
PLC_OFFSET_ASSERT(PID_outputs, Tune_CurrentCycle, 20);
PLC_SIZE_ASSERT(PID_outputs, 24);
PLC_OFFSET_ASSERT(PID2_t, PV, 4);
PLC_OFFSET_ASSERT(PID2_t, Manual, 28);
PLC_OFFSET_ASSERT(PID2_t, Reset, 48);
PLC_OFFSET_ASSERT(PID2_t, Yout, 60);
PLC_OFFSET_ASSERT(PID2_t, Over_Flow, 66);
PLC_OFFSET_ASSERT(PID2_t, intput, 72);
PLC_OFFSET_ASSERT(PID2_t, output, 504);
PLC_SIZE_ASSERT(PID2_t, 528);
PLC_STATIC_ASSERT(sizeof(ZNMode) == 1, "ZNMode is one byte");
/* ---- end PID2: types ---- */

#endif
