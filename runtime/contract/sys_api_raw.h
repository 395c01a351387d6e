/* Host raw message service "Raw": unframed byte messages over a serial port of the
 * controller. get_contex turns a peripheral name into a port context; the other four take
 * that port context (not the registry's context) first.
 *
 * What the image relies on:
 *   - send_msg_req queues the bytes (copied within the call) and never waits; 0 = accepted;
 *   - recv_msg_req places the bytes of the current message that have arrived since the
 *     last call, never more than 256 for one message in all, sets *count to the number it
 *     placed and returns 1 once the message is complete;
 *   - control takes a ControlCmd; its result is not used;
 *   - get_status returns an int whose low byte is a ReturnStatus. */
#ifndef SYS_API_RAW_H
#define SYS_API_RAW_H

#include <stdint.h>

#include "plc_c_compat.h"

PLC_EXTERN_C_BEGIN

/* A port command, one byte (bit 0 the least significant):
 *   bit 0 flush_tx_fifo, 1 flush_rx_fifo, 2 flush_rx_timeout, 3 flush_rx_over_flow,
 *   4 set_rx_timer (the argument is the timer value).
 * The blocks send 16#0F with argument 0 and 16#10 with their DiscardPackageTimeout. */
typedef union {
  uint8_t value;
  struct {
    uint8_t flush_tx_fifo : 1;
    uint8_t flush_rx_fifo : 1;
    uint8_t flush_rx_timeout : 1;
    uint8_t flush_rx_over_flow : 1;
    uint8_t set_rx_timer : 1;
    uint8_t reserved : 3;
  };
} ControlCmd;

/* A port status, one byte: bit 0 tx_is_sending, 1 rx_is_timeout, 2 rx_is_overflow,
 * 3 tx_fifo_is_empty, 4 tx_fifo_is_full. */
typedef union {
  uint8_t value;
  struct {
    uint8_t tx_is_sending : 1;
    uint8_t rx_is_timeout : 1;
    uint8_t rx_is_overflow : 1;
    uint8_t tx_fifo_is_empty : 1;
    uint8_t tx_fifo_is_full : 1;
    uint8_t reserved : 3;
  };
} ReturnStatus;

#define RAW_CMD_FLUSH_ALL 0x0Fu
#define RAW_CMD_SET_RX_TIMER 0x10u
#define RAW_STATUS_TX_IS_SENDING 0x01u
#define RAW_STATUS_RX_IS_TIMEOUT 0x02u
#define RAW_STATUS_RX_IS_OVERFLOW 0x04u
#define RAW_STATUS_TX_FIFO_IS_EMPTY 0x08u
#define RAW_STATUS_TX_FIFO_IS_FULL 0x10u

/* The most bytes one message carries. */
#define RAW_MSG_MAX 256

typedef void* (*ApiRawGetContex)(const char* peri_name);
typedef int (*ApiRawSendMsgReq)(void* port, uint8_t* data, uint8_t count);
typedef int (*ApiRawRecvMsgReq)(void* port, uint8_t* data, uint8_t* count);
typedef int (*ApiRawControl)(void* port, ControlCmd cmd, uint32_t arg);
typedef int (*ApiRawGetStatus)(void* port);

PLC_EXTERN_C_END

PLC_STATIC_ASSERT(sizeof(ControlCmd) == 1, "ControlCmd is one byte");
PLC_STATIC_ASSERT(sizeof(ReturnStatus) == 1, "ReturnStatus is one byte");

#endif
