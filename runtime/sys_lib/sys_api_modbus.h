/* Host Modbus service "Modbus". Every function takes the registry's context first. */
#ifndef SYS_API_MODBUS_H
#define SYS_API_MODBUS_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "plc_c_compat.h"

/* C linkage keeps these pointer types the same for C and C++ sources. */
PLC_EXTERN_C_BEGIN

typedef int (*ApiModbusSetSerial)(void* context, const char* peri_name, uint8_t node_addr,
                                  uint32_t baud_rate, uint8_t data_bits, uint8_t stop_bits,
                                  uint8_t parity);
/* The three address pointers carry no length, so the caller must supply complete arrays; port
   holds 16 bits, so wider values need narrowing first. */
typedef int (*ApiModbusSetEth)(void* context, const char* peri_name, uint8_t node_addr,
                               uint16_t port, bool is_server, uint8_t* ip, uint8_t* mask,
                               uint8_t* gateway);
/* Nothing here gives the size of data: it must hold quantity items of the kind function selects,
   so 120 registers need 240 bytes. */
typedef int (*ApiModbusClientSendReq)(void* context, uint8_t port, uint8_t station,
                                      uint8_t function, uint16_t start_addr, uint32_t quantity,
                                      void* data, int timeout_ms, const char* remote_addr,
                                      uint8_t* req_state);

PLC_EXTERN_C_END

#endif
