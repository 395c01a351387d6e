"""Plant-in-the-loop: a tank simulated here, controlled by the tank project's PID2 running
on plc-host, the two joined only by plc-host's Modbus server.

  tank_plant.py PLC_HOST IMAGE [SECONDS]

Starts plc-host (real time) with --modbus-server 127.0.0.1:0, reads the port it prints, then
every 10 ms: reads the pump command (holding register 0 = %QW0, hundredths of a percent) and
the host's clock (input registers 65024..65027), advances the tank by the host time that
passed, and writes the level (holding register 32768 = %IW0). The tank: inflow 2 %/s per
percent of pump, outflow the level per second (time constant 1 s). Exit status 0 when the
level stayed within 50 +- 2.5 % over the last two seconds.
"""
import re
import subprocess
import sys
import time

from pymodbus.client import ModbusTcpClient

SET_POINT, BAND, TAU_S, GAIN = 50.0, 2.5, 1.0, 2.0


def main():
    plc_host, image = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 8.0
    host = subprocess.Popen([plc_host, "run", "--image", image, "--duration", str(seconds + 2),
                             "--modbus-server", "127.0.0.1:0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port = None
    for line in host.stderr:
        m = re.search(r"Modbus server on 127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        print("plc-host did not start its Modbus server", file=sys.stderr)
        host.kill()
        return 1
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=2)
    if not client.connect():
        print("no connection to plc-host's Modbus server", file=sys.stderr)
        host.kill()
        return 1

    def host_time_s():
        r = client.read_input_registers(65024, 4, slave=1).registers
        return sum(v << (16 * i) for i, v in enumerate(r)) / 1e6

    level, last, start = 0.0, host_time_s(), time.monotonic()
    tail = []
    while time.monotonic() - start < seconds:
        pump = client.read_holding_registers(0, 1, slave=1).registers[0]
        pump = (pump - 65536 if pump >= 32768 else pump) / 100.0
        now = host_time_s()
        dt = max(0.0, now - last)
        last = now
        level += (GAIN * max(0.0, pump) - level) * dt / TAU_S
        level = min(100.0, max(0.0, level))
        client.write_register(32768, int(round(level * 100)), slave=1)
        if time.monotonic() - start > seconds - 2:
            tail.append(level)
        time.sleep(0.01)
    client.close()
    host.terminate()
    host.wait(timeout=10)
    low, high = min(tail), max(tail)
    print("level over the last 2 s: %.2f .. %.2f %% (set point %.1f)" % (low, high, SET_POINT))
    return 0 if SET_POINT - BAND <= low and high <= SET_POINT + BAND else 1


if __name__ == "__main__":
    sys.exit(main())
