"""A pymodbus client for the Modbus server peers test: runs the requests named on the command
line against plc-host's server and prints one line per request:

  modbus_server_client.py tcp PORT REQUEST...
  modbus_server_client.py rtu DEVICE REQUEST...

REQUEST is TABLE:ADDRESS[:COUNT] for a read (TABLE one of co, di, hr, ir) or
TABLE:ADDRESS=V[,V...] for a write (co or hr). Output: "ok V V ..." for a read, "ok" for a
write, "exc N" for an exception response with code N, "err TEXT" when no answer came.
"""
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

UNIT = 1


def run(client, request):
    if "=" in request:
        target, values = request.split("=", 1)
        table, address = target.split(":")
        values = [int(v, 0) for v in values.split(",")]
        if table == "co":
            r = (client.write_coil(int(address), bool(values[0]), slave=UNIT) if len(values) == 1
                 else client.write_coils(int(address), [bool(v) for v in values], slave=UNIT))
        else:
            r = (client.write_register(int(address), values[0], slave=UNIT) if len(values) == 1
                 else client.write_registers(int(address), values, slave=UNIT))
        read = None
    else:
        parts = request.split(":")
        table, address = parts[0], int(parts[1])
        count = int(parts[2]) if len(parts) > 2 else 1
        read = {"co": client.read_coils, "di": client.read_discrete_inputs,
                "hr": client.read_holding_registers, "ir": client.read_input_registers}[table]
        r = read(address, count, slave=UNIT)
        read = table
    if isinstance(r, ExceptionResponse):
        return "exc %d" % r.exception_code
    if r is None or r.isError():
        return "err %s" % r
    if read is None:
        return "ok"
    if read in ("co", "di"):
        return "ok " + " ".join(str(int(b)) for b in r.bits[:count])
    return "ok " + " ".join(str(v) for v in r.registers)


def main():
    kind, where, requests = sys.argv[1], sys.argv[2], sys.argv[3:]
    if kind == "tcp":
        client = ModbusTcpClient("127.0.0.1", port=int(where), timeout=3)
    else:
        client = ModbusSerialClient(method="rtu", port=where, baudrate=19200, bytesize=8,
                                    parity="N", stopbits=1, timeout=1)
    if not client.connect():
        print("err no connection", flush=True)
        return 1
    for request in requests:
        print(run(client, request), flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
