"""Modbus server for the peers tests, on pymodbus.

  modbus_server.py tcp            serves Modbus TCP on 127.0.0.1, on a free port that it
                                  prints as "PORT <n>" on the first line of stdout
  modbus_server.py rtu DEVICE     serves Modbus RTU on a serial device or pseudo-terminal,
                                  19200 baud, 8 data bits, no parity, 1 stop bit

Every station address is answered. Tables, 1000 entries each from address 0: coils and
holding registers start at zero; discrete input i is i % 3 == 0; input register i is
1000 + i. Addresses from 1000 on give the exception "illegal data address".
"""
import asyncio
import socket
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 1000


def context():
    slave = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [0] * SIZE),
        di=ModbusSequentialDataBlock(0, [1 if i % 3 == 0 else 0 for i in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, [0] * SIZE),
        ir=ModbusSequentialDataBlock(0, [1000 + i for i in range(SIZE)]),
        zero_mode=True)
    return ModbusServerContext(slaves=slave, single=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "tcp":
        port = free_port()
        print("PORT %d" % port, flush=True)
        asyncio.run(StartAsyncTcpServer(context=context(), address=("127.0.0.1", port),
                                        allow_reuse_address=True))
    elif len(sys.argv) >= 3 and sys.argv[1] == "rtu":
        asyncio.run(StartAsyncSerialServer(context=context(), framer=ModbusRtuFramer,
                                           port=sys.argv[2], baudrate=19200, bytesize=8,
                                           parity="N", stopbits=1, timeout=0.05))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
