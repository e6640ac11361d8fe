#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/.

Each input is the target's header and then chunks, one for each time
Glimbrel waits on the line: a raw chunk is a tag byte below 0x80 giving the
number of bytes that follow; a block chunk is a tag of 0x80 or more, a length
byte and the payload, which the line carries with its sum (tag bit 0x01 adds
the echo of the acknowledgement). The chunks play a workstation that answers
every exchange as it should."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(data):
    """One raw chunk per wait; longer data needs as many waits as it fills."""
    data = bytes(data)
    out = b""
    while True:
        out += bytes([min(len(data), 127)]) + data[:127]
        data = data[127:]
        if not data:
            return out


def frame(payload):
    payload = bytes(payload)
    if len(payload) <= 1:
        return payload
    s = sum(payload) & 0xFFFF
    return payload + bytes([s >> 8, s & 0xFF])


def block_in(payload):
    """A block from the workstation: the frame, and the echo of our 'Y'."""
    payload = bytes(payload)
    if len(payload) <= 1:
        return chunk(payload)
    return bytes([0x81, len(payload)]) + payload


def ack():
    """The workstation accepts a block of ours."""
    return chunk(b"Y")


def ready():
    return chunk(b"?")


def command(text):
    text = text.encode("latin-1") if isinstance(text, str) else text
    return ready() + chunk([len(text)]) + block_in(text)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def blocks_seeds():
    def header(retries, timeout, speed, mode, steps):
        out = bytes([retries, timeout, speed, mode, len(steps) - 1])
        for kind, size in steps:
            out += bytes([kind | (0x10 if size > 255 else 0), size & 0xFF])
        return out

    payload = bytes(range(10, 20))
    write("blocks", "receive_ok", header(3, 3, 9, 1, [(0, 10)]) + block_in(payload))
    bad = bytearray(frame(payload))
    bad[-1] ^= 1
    write("blocks", "receive_retry",
          header(2, 3, 9, 1, [(0, 10)]) + chunk(bad) + chunk(frame(payload)) + chunk(b"Y"))
    write("blocks", "send_nak_then_ack",
          header(2, 3, 7, 0, [(1, 5)]) + chunk(b"N") + chunk(b"Y"))
    write("blocks", "await_ready_timeout",
          header(0, 1, 0, 0, [(2, 1), (2, 1)]) + chunk(b"?") + chunk(b""))
    big = bytes(i & 0xFF for i in range(256))
    write("blocks", "mixed",
          header(1, 2, 12, 3, [(0, 256), (1, 256), (3, 4), (0, 300)])
          + chunk(frame(big)) + chunk(b"Y") + ack() + chunk(b"abcd"))


def setup_exchange(method=b"H", speed=9, timeout=3, retries=3, agreed=9):
    out = b""
    for byte in (method, bytes([speed]), bytes([timeout]), bytes([retries])):
        out += chunk(byte)
    pattern = bytes(range(255))
    for index in range(speed, agreed - 1, -1):
        out += chunk(b"?")              # ready at this speed
        if index != agreed:
            bad = bytearray(pattern)
            bad[100] ^= 0x55            # the pattern arrives garbled
            out += block_in(bad) + chunk(b"?")
        else:
            out += block_in(pattern)    # our pattern, then theirs comes
            out += chunk(b"?") + ack() + chunk(b"!")
    return out


def setup_seeds():
    write("setup", "uart_115200", bytes([0]) + setup_exchange() + chunk(b"L") + command("2"))
    write("setup", "bios_step_down",
          bytes([1]) + setup_exchange(b"B", 5, 10, 0, 3) + command("3C:\\DOCS"))
    # Refused values first, then a good exchange.
    write("setup", "refusals_then_ok",
          bytes([2]) + chunk(b"x") + chunk(b"H") + chunk([10]) + chunk(b"B") + chunk([6])
          + chunk(b"H") + chunk([9]) + chunk([0]) + setup_exchange(b"H", 8, 99, 99, 8)
          + ready() + chunk([0]))


def commands_seeds():
    def header(mode=1, speed=9, timeout=3, retries=3, fault=(0xFF, 0, 0)):
        return bytes([mode, speed, timeout, retries]) + bytes(fault)

    listing = command("2") + (ready() + ack() + ready()) * 7 + ready()
    write("commands", "dir", header() + listing)
    write("commands", "cd_and_dir",
          header(2) + command("3DOCS") + ready() + ready() + ack() + ready()
          + listing + command("3D:") + ready() + ready() + ack() + ready())
    fetch = (command("4README.TXT") + ready() + ready() + ack() + ready()
             + ready() + ack() + ready() + chunk([23]) + ack())
    write("commands", "fetch_file", header() + fetch)
    text = b"hello\nworld\n"
    store = (command("5") + block_in(b"T") + block_in(b"F") + block_in([7])
             + block_in(b"NEW.TXT") + block_in(len(text).to_bytes(4, "little"))
             + block_in(text))
    write("commands", "store_text_file", header(5) + store + command("8NEW.TXT"))
    protect = (command("5") + block_in(b"F") + block_in(b"P") + block_in([10])
               + block_in(b"README.TXT"))
    write("commands", "store_protected", header() + protect)
    tree = (command("5") + block_in(b"D") + block_in([3]) + block_in(b"NEW")
            + block_in(b"?") + block_in(b"F") + block_in(b"F") + block_in([1])
            + block_in(b"A") + block_in((3).to_bytes(4, "little")) + block_in(b"abc")
            + block_in(b"E"))
    write("commands", "store_tree", header() + tree + command("4NEW") + ready() * 12)
    write("commands", "fetch_tree", header(0) + command("4DOCS") + (ready() + ack()) * 20)
    write("commands", "mkdir_rmdir_quit",
          header(4) + command("6NEWDIR") + command("7NEWDIR") + command("7NOPE")
          + command("8..\\..\\secret.txt") + command("1"))
    write("commands", "full_disk",
          header(1, 9, 3, 3, (3, 0, 0)) + store)   # the first write fails: ENOSPC


if __name__ == "__main__":
    blocks_seeds()
    setup_seeds()
    commands_seeds()
    sys.exit(0)
