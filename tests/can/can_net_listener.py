"""A listening node of the controller's stand-in CAN bus: joins the bus
(first free of the 16 UDP seats on 127.0.0.1 starting at BUS), says "ready",
then prints every 16-byte SocketCAN frame it takes, packed and unpacked here
(u32 identifier word with its flag bits, u8 length, 3 pad bytes, 8 data
bytes, little-endian).

A frame with the 29-bit identifier MARK is the test's step marker: it is
printed as "mark N" (N from its four data bytes) and, as the bus delivers
in order, follows every frame the controllers sent before it. The marker
N = 0xFFFFFFFF ends the script; so does GUARD seconds without any frame.

usage: can_net_listener.py BUS GUARD
Printed: "ID RTR DLC" per frame (ID in hex), "mark N" per marker.
"""
import select
import struct
import sys

# The seat on the stand-in bus and the frame flags are the bus peer's.
from can_bus_peer import CAN_EFF_FLAG, CAN_ERR_FLAG, CAN_RTR_FLAG, join

MARK = 0x1FFFFFFF
END = 0xFFFFFFFF


def main():
    bus, guard = int(sys.argv[1]), float(sys.argv[2])
    sock, _ = join(bus)
    print("ready", flush=True)
    while True:
        r, _, _ = select.select([sock], [], [], guard)
        if not r:
            return 1
        frame = sock.recv(64)
        if len(frame) != 16:
            continue
        word, dlc, data = struct.unpack("<IB3x8s", frame)
        if word & CAN_ERR_FLAG:
            continue
        if word & CAN_EFF_FLAG and word & 0x1FFFFFFF == MARK:
            (n,) = struct.unpack("<I", data[:4])
            if n == END:
                return 0
            print("mark %d" % n, flush=True)
            continue
        ident = word & (0x1FFFFFFF if word & CAN_EFF_FLAG else 0x7FF)
        rtr = 1 if word & CAN_RTR_FLAG else 0
        print("%X %d %d" % (ident, rtr, dlc), flush=True)


if __name__ == "__main__":
    sys.exit(main())
