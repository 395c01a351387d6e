/* Modbus library of the image: binding of the host's Modbus service and the blocks that
 * use it, MODBUS_RW (client transfers), MODBUS_SET_SERIAL and MODBUS_SET_ETH. */
#ifndef SYS_LIB_MODBUS_H
#define SYS_LIB_MODBUS_H

#include "iec_std_types.h"
#include "sys_api_modbus.h"

PLC_EXTERN_C_BEGIN

/* The four Modbus data tables; there is no table 2. */
PLC_ENUM8(MbAddrType){
    kMbAddrType_0x = 0, /* coils, read and write */
    kMbAddrType_1x = 1, /* discrete inputs, read only */
    kMbAddrType_3x = 3, /* input registers, read only */
    kMbAddrType_4x = 4, /* holding registers, read and write */
};
PLC_ENUM8_TAIL(MbAddrType)

typedef struct {
  BYTE table[4];
} MB_IPV4;

/* ERROR_CODE values of MODBUS_RW. Input checks run on the rising edge of Execute in this
 * order, the first failure ends the action; the transfer outcomes arrive later. */
#define MB_RW_ERR_PORT 1001u      /* Port is not one of 1, 2, 3, 4, 10 */
#define MB_RW_ERR_ADDR_TYPE 1002u /* AddrType is not 0, 1, 3 or 4 */
#define MB_RW_ERR_READ_ONLY 1005u /* write to discrete inputs or input registers */
#define MB_RW_ERR_QUANTITY                                                             \
  1003u                              /* Quantity 0 or above the limit of the function: \
                                      * table: 2000 bits (coils, inputs), 125          \
                                      * registers to read, 123 to write; a write of    \
                                      * more than 1968 coils, which no frame holds, is \
                                      * refused by the host (1007) */
#define MB_RW_ERR_DATA_ADDR 1004u    /* DataAddr is null */
#define MB_RW_ERR_IP 1006u           /* TCP ports: IP is not a dotted IPv4 address */
#define MB_RW_ERR_REFUSED 1007u      /* the host did not accept the request */
#define MB_RW_ERR_TIMEOUT 1008u      /* no response within Timeout */
#define MB_RW_ERR_CONNECTION 1009u   /* connection refused, lost, or the line failed */
#define MB_RW_ERR_BAD_RESPONSE 1010u /* a response that is not a valid answer */
#define MB_RW_ERR_EXCEPTION                                \
  1100u /* + the exception code of the station's exception \
         * response: 1102 illegal data address, ... */

/* MODBUS_RW: one Modbus client transfer per rising edge of Execute.
 *
 * On the rising edge the block checks its inputs (codes above), sets req_state to
 * kMbReqState_Busy and hands the request to the host without waiting:
 *   _modbus_client_send_req(_modbus_context, Port, StationID, function, StartAddress,
 *                           Quantity, DataAddr, timeout_ms, remote_addr, &req_state)
 * with function from AddrType and IsRead (0x: 1 read / 15 write, 1x: 2, 3x: 4,
 * 4x: 3 read / 16 write), timeout_ms = Timeout cut to INT32_MAX (0: the host's default),
 * remote_addr the dotted IPv4 text of IP on the TCP ports (1, 3, 4, 10) and the peripheral
 * name "Serial:Local_1" on port 2. Data at DataAddr: one 16-bit word per register, one
 * byte per coil or input.
 * Every later evaluation polls req_state; DONE rises once the transfer is complete (for a
 * read, the values are then at DataAddr), ERROR with the code of the outcome otherwise.
 * One request per instance is in flight: a rising edge during one is served when it ends.
 * A falling edge clears the outputs; a transfer that ends while Execute is FALSE is not
 * reported. */
typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;
  BOOL IsRead;
  BYTE Port;
  BYTE StationID;
  BYTE AddrType;
  UINT StartAddress;
  UINT Quantity;
  UDINT Timeout;
  STRING IP;
  ADDR DataAddr;
  BOOL DONE;
  BOOL ERROR;
  UINT ERROR_CODE;
  BOOL execute_d;
  /* Own state after the declared fields: the request-state byte the host writes, a
   * request in flight, and a rising edge seen while one was. */
  BYTE req_state;
  BOOL busy;
  BOOL restart;
} MODBUS_RW_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;
  BYTE Port;
  BYTE StationID;
  UDINT Baud;
  BYTE DataBits;
  BYTE StopBits;
  BYTE ParityBit;
  BOOL DONE;
  BOOL ERROR;
  UINT ERROR_CODE;
  BOOL execute_d;
} MODBUS_SET_SERIAL_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;
  BOOL DHCP;
  MB_IPV4 Ip;
  MB_IPV4 Mask;
  MB_IPV4 Gateway;
  UINT Port;
  BYTE StationID;
  BOOL DONE;
  BOOL ERROR;
  UINT ERROR_CODE;
  BOOL execute_d;
} MODBUS_SET_ETH_t;

/* The bound host functions, null until sys_lib_load_modbus has found them. */
extern ApiModbusClientSendReq _modbus_client_send_req;
extern ApiModbusSetSerial _modbus_set_serial;
extern ApiModbusSetEth _modbus_set_eth;
extern void* _modbus_context;

/* Binds the three Modbus services in order; null when all were found, else the first name
 * missing. All three share the context `_modbus_context`. */
const char* sys_lib_load_modbus(void);

/* 0 to 4 for the Modbus ports 1, 2, 3, 4, 10; -1 for any other value. */
int _get_station_index_from_port(uint8_t port);
/* The host peripheral behind a port: "Serial:Local_1" for port 2, null for every other. */
const char* _get_peri_name(uint8_t port);

void MODBUS_RW_init__(MODBUS_RW_t* data);
void MODBUS_RW_body__(MODBUS_RW_t* data);
void MODBUS_SET_SERIAL_init__(MODBUS_SET_SERIAL_t* data);
void MODBUS_SET_SERIAL_body__(MODBUS_SET_SERIAL_t* data);
void MODBUS_SET_ETH_init__(MODBUS_SET_ETH_t* data);
void MODBUS_SET_ETH_body__(MODBUS_SET_ETH_t* data);

PLC_EXTERN_C_END

/* Layouts on the controller (32-bit): generated code and the host see these offsets. */
PLC_SIZE_ASSERT(MB_IPV4, 4);
PLC_OFFSET_ASSERT(MODBUS_RW_t, Port, 4);
PLC_OFFSET_ASSERT(MODBUS_RW_t, StartAddress, 8);
PLC_OFFSET_ASSERT(MODBUS_RW_t, Timeout, 12);
PLC_OFFSET_ASSERT(MODBUS_RW_t, IP, 16);
PLC_OFFSET_ASSERT(MODBUS_RW_t, DataAddr, 100);
PLC_OFFSET_ASSERT(MODBUS_RW_t, DONE, 104);
PLC_OFFSET_ASSERT(MODBUS_RW_t, ERROR_CODE, 106);
PLC_OFFSET_ASSERT(MODBUS_RW_t, execute_d, 108);
PLC_OFFSET_ASSERT(MODBUS_RW_t, req_state, 109);
PLC_SIZE_ASSERT(MODBUS_RW_t, 112);
PLC_OFFSET_ASSERT(MODBUS_SET_SERIAL_t, Baud, 8);
PLC_OFFSET_ASSERT(MODBUS_SET_SERIAL_t, ParityBit, 14);
PLC_OFFSET_ASSERT(MODBUS_SET_SERIAL_t, ERROR_CODE, 18);
PLC_OFFSET_ASSERT(MODBUS_SET_SERIAL_t, execute_d, 20);
PLC_SIZE_ASSERT(MODBUS_SET_SERIAL_t, 24);
PLC_OFFSET_ASSERT(MODBUS_SET_ETH_t, Ip, 4);
PLC_OFFSET_ASSERT(MODBUS_SET_ETH_t, Gateway, 12);
PLC_OFFSET_ASSERT(MODBUS_SET_ETH_t, Port, 16);
PLC_OFFSET_ASSERT(MODBUS_SET_ETH_t, ERROR_CODE, 22);
PLC_OFFSET_ASSERT(MODBUS_SET_ETH_t, execute_d, 24);
PLC_SIZE_ASSERT(MODBUS_SET_ETH_t, 26);

#endif
