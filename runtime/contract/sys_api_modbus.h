/* Host Modbus service "Modbus". Every function takes the registry's context first.
 *
 * client_send_req hands one Modbus client transfer to the host and returns at once; the
 * transfer runs beside the task and ends by the host writing its outcome into *req_state.
 * The arguments, in order after the context:
 *   port         the controller's Modbus port (1, 2, 3, 4 or 10); 2 is the serial line
 *                "Serial:Local_1" (RTU), the others are Modbus TCP ports
 *   station      the station (unit) address of the remote device
 *   function     the Modbus function code, one of MbFunction below
 *   start_addr   the first Modbus address (protocol address, counted from 0)
 *   quantity     the number of coils, inputs or registers
 *   data         reads: where the values go; writes: the values to send. Registers are one
 *                16-bit word each in the controller's byte order, coils and inputs one
 *                byte each (0 off, anything else on when writing, 0 or 1 when read)
 *   timeout_ms   longest wait for the response in milliseconds; 0 = the host's default
 *   remote_addr  TCP ports: the station's IPv4 address as dotted decimal text;
 *                the serial port: its peripheral name
 *   req_state    the caller's request-state byte (MbReqState), see below
 * Result: 0 = accepted (the caller has set *req_state to kMbReqState_Busy beforehand);
 * anything else = refused, nothing will be written.
 *
 * Contract of an accepted request, which keeps a task from ever seeing half a transfer:
 *   - within the call the host copies what it needs (the values to write, the address
 *     text), so the caller may change them as soon as the call returns;
 *   - the host writes `data` (reads) and then *req_state only while no image entry runs
 *     (between task cycles, under the host's serialisation of image entries), once, with a
 *     final state; until then *req_state stays kMbReqState_Busy;
 *   - `data` and `req_state` must stay valid until then: they live in static image records.
 */
#ifndef SYS_API_MODBUS_H
#define SYS_API_MODBUS_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "plc_c_compat.h"

PLC_EXTERN_C_BEGIN

/* Function codes the image uses: reads of the four tables, writes of the two writable
 * ones (always the "multiple" forms, which every station accepts for one item too). */
PLC_ENUM8(MbFunction){
    kMbFunction_ReadCoils = 1,
    kMbFunction_ReadDiscreteInputs = 2,
    kMbFunction_ReadHoldingRegisters = 3,
    kMbFunction_ReadInputRegisters = 4,
    kMbFunction_WriteMultipleCoils = 15,
    kMbFunction_WriteMultipleRegisters = 16,
};
PLC_ENUM8_TAIL(MbFunction)

/* Outcome of a transfer as the host writes it into the request-state byte:
 *   0x00 idle, 0x01 in flight, 0x02 completed (read data in place),
 *   0x03 no response in time, 0x04 connection refused or broken,
 *   0x05 malformed or unexpected response,
 *   0x80 | e  exception response with exception code e (1 to 127). */
PLC_ENUM8(MbReqState){
    kMbReqState_Idle = 0x00,      kMbReqState_Busy = 0x01,          kMbReqState_Done = 0x02,
    kMbReqState_Timeout = 0x03,   kMbReqState_ConnectFailed = 0x04, kMbReqState_BadResponse = 0x05,
    kMbReqState_Exception = 0x80,
};
PLC_ENUM8_TAIL(MbReqState)

typedef int (*ApiModbusSetSerial)(void* context, const char* peri_name, uint8_t node_addr,
                                  uint32_t baud_rate, uint8_t data_bits, uint8_t stop_bits,
                                  uint8_t parity);
typedef int (*ApiModbusSetEth)(void* context, const char* peri_name, uint8_t node_addr,
                               uint16_t port, bool is_server, uint8_t* ip, uint8_t* mask,
                               uint8_t* gateway);
typedef int (*ApiModbusClientSendReq)(void* context, uint8_t port, uint8_t station,
                                      uint8_t function, uint16_t start_addr, uint32_t quantity,
                                      void* data, int timeout_ms, const char* remote_addr,
                                      uint8_t* req_state);

PLC_EXTERN_C_END

#endif
