/* Raw message library of the image: SEND_MSG sends a buffer over a serial port of the
 * controller, RECV_MSG collects one incoming message, checks up to three of its bytes and
 * reports completion, errors and a time-out. Ports are resolved to the host's port
 * contexts once and kept in raw_port, shared by all instances. */
#ifndef SYS_LIB_RAW_H
#define SYS_LIB_RAW_H

#include "iec_std_types.h"
#include "sys_api_raw.h"

PLC_EXTERN_C_BEGIN

/* One resolved port: valid when `number` equals its index in raw_port and `context` is
 * not null. */
typedef struct {
  UINT number;
  void* context;
} RawPort;

#define RAW_PORT_COUNT 16
extern RawPort raw_port[RAW_PORT_COUNT];

/* The bound host functions, null until bound. */
extern ApiRawGetContex _raw_get_contex;
extern ApiRawSendMsgReq _raw_send_msg_req;
extern ApiRawRecvMsgReq _raw_recv_msg_req;
extern ApiRawControl _raw_control;
extern ApiRawGetStatus _raw_get_status;

typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;   /* a level: while TRUE, every second evaluation sends the buffer */
  BOOL Flush_Buf; /* flush the port's buffers before each send */
  UINT Port;
  ADDR DataToSend;
  UINT QuantityToSend; /* only the low 8 bits are passed on */
  BOOL Done;           /* the message was handed to the host in this evaluation */
  BOOL Busy;
  BOOL Error;       /* port not resolved, or the host refused the message */
  UINT Index;       /* not used */
  UINT Fsm_State;   /* 0 idle, 1 sending */
  RawPort raw_port; /* not used */
} SEND_MSG_t;

typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL Execute;   /* a rising edge starts a reception */
  BOOL Abort;     /* holds the reception while TRUE */
  BOOL Flush_Buf; /* flush the port's buffers after a completed reception */
  UINT Port;
  UINT QuantityToRecv;         /* size of DataToRecv in bytes; at most 256 are collected */
  TIME Timeout;                /* longest duration of a reception */
  UDINT DiscardPackageTimeout; /* the port's receive timer, passed on; 0 leaves it */
  STRING CheckPoint1; /* "<position>=<value>" or "<position>=16#<hex value>"; empty: none */
  STRING CheckPoint2;
  STRING CheckPoint3;
  BOOL Done; /* the reception ended in this evaluation, with or without error */
  BOOL Aborted;
  BOOL Busy;  /* the port's tx_is_sending */
  BOOL Error; /* the last reception failed */
  ADDR DataToRecv;
  USINT Tmp_Buff[RAW_MSG_MAX];
  UINT Index;             /* bytes collected */
  UINT Fsm_State;         /* 0 start, 1 receiving, 2 completed */
  TIME Global_Start_Time; /* system time at the start of the reception, in milliseconds */
  BOOL execute_ed;
  BOOL recving;
} RECV_MSG_t;

/* Binds the five Raw services in order; null on success, else the first name missing. */
const char* sys_lib_load_raw_api(void);
/* Each binds one of the five with the same rule. */
const char* sys_lib_load_raw_get_contex(void);
const char* sys_lib_load_raw_send_msg(void);
const char* sys_lib_load_raw_recv_msg(void);
const char* sys_lib_load_raw_contorl(void);
const char* sys_lib_load_raw_get_status(void);

/* The context of port `port`, resolving port 2 ("Serial:Local_1") through the host on
 * first use; null when the port cannot be resolved (port 2 is tried again next time). */
void* _check_port(UINT port);
/* The byte checks of a completed message in Tmp_Buff: TRUE when every non-empty
 * CheckPoint holds. */
BOOL _raw_check_data(const RECV_MSG_t* data);

void SEND_MSG_init__(SEND_MSG_t* data);
void SEND_MSG_body__(SEND_MSG_t* data);
void RECV_MSG_init__(RECV_MSG_t* data);
void RECV_MSG_body__(RECV_MSG_t* data);

PLC_EXTERN_C_END

/* Layouts on the controller (32-bit, 64-bit values on 8 bytes). */
PLC_SIZE_ASSERT(RawPort, 8);
PLC_OFFSET_ASSERT(SEND_MSG_t, DataToSend, 8);
PLC_OFFSET_ASSERT(SEND_MSG_t, QuantityToSend, 12);
PLC_OFFSET_ASSERT(SEND_MSG_t, Error, 16);
PLC_OFFSET_ASSERT(SEND_MSG_t, Fsm_State, 20);
PLC_OFFSET_ASSERT(SEND_MSG_t, raw_port, 24);
PLC_SIZE_ASSERT(SEND_MSG_t, 32);
PLC_OFFSET_ASSERT(RECV_MSG_t, Port, 6);
PLC_OFFSET_ASSERT(RECV_MSG_t, Timeout, 16);
PLC_OFFSET_ASSERT(RECV_MSG_t, DiscardPackageTimeout, 24);
PLC_OFFSET_ASSERT(RECV_MSG_t, CheckPoint1, 28);
PLC_OFFSET_ASSERT(RECV_MSG_t, Done, 274);
PLC_OFFSET_ASSERT(RECV_MSG_t, DataToRecv, 280);
PLC_OFFSET_ASSERT(RECV_MSG_t, Tmp_Buff, 284);
PLC_OFFSET_ASSERT(RECV_MSG_t, Index, 540);
PLC_OFFSET_ASSERT(RECV_MSG_t, Global_Start_Time, 544);
PLC_OFFSET_ASSERT(RECV_MSG_t, recving, 553);
PLC_SIZE_ASSERT(RECV_MSG_t, 560);

#endif
