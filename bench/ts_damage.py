#!/usr/bin/env python3
"""Copies a transport stream with some of its video packets lost, as in a capture: each lost
packet is replaced by a null packet (PID 0x1FFF), so every byte offset stays.

    ts_damage.py INTACT.ts DAMAGED.ts one|three|loss [SEED]

one:   the packet that starts a P picture (its PES start) at or after the middle of the clip;
three: three video packets, at a quarter, half and three quarters of the video packets;
loss:  every video packet lost with probability 0.001, from a generator seeded with SEED.
The video PID is the PID with the most packets; only its packets are lost. Prints what was lost.
"""
import random
import sys

PACKET = 188
NULL_PACKET = b"\x47\x1f\xff\x10" + b"\xff" * (PACKET - 4)


def pid_of(data, at):
    return ((data[at + 1] & 0x1F) << 8) | data[at + 2]


def payload(data, at):
    """The packet's payload bytes (after the adaptation field, if any)."""
    control = (data[at + 3] >> 4) & 3
    start = at + 4
    if control & 2:
        start += 1 + data[at + 4]
    return data[start:at + PACKET] if control & 1 else b""


def ue(bits, pos):
    zeros = 0
    while bits[pos + zeros] == "0":
        zeros += 1
    value = int(bits[pos + zeros:pos + 2 * zeros + 1], 2) - 1
    return value, pos + 2 * zeros + 1


def picture_type(body):
    """'P', 'I', 'B' or '?' for the picture whose first bytes (from the PES start) are given."""
    body = bytes(body)
    at = body.find(b"\x00\x00\x01", 9)  # past the PES header's own start code
    while at >= 0 and at + 6 < len(body):
        code = body[at + 3]
        if code == 0x00:  # MPEG-2 picture header: 10 bits temporal reference, 3 bits coding type
            return {1: "I", 2: "P", 3: "B"}.get((body[at + 5] >> 3) & 7, "?")
        if code & 0x80 == 0 and code & 0x1F in (1, 5):  # H.264 slice: first_mb, slice_type
            bits = "".join(format(b, "08b") for b in body[at + 4:at + 12])
            _, pos = ue(bits, 0)
            slice_type, _ = ue(bits, pos)
            return "PBI"[slice_type % 5] if slice_type % 5 < 3 else "?"
        at = body.find(b"\x00\x00\x01", at + 3)
    return "?"


def main(argv):
    source, target, mode = argv[1:4]
    seed = int(argv[4]) if len(argv) > 4 else 1
    data = bytearray(open(source, "rb").read())
    if len(data) % PACKET or data[0] != 0x47:
        raise SystemExit("ts_damage: not a 188-byte transport stream")
    counts = {}
    for at in range(0, len(data), PACKET):
        counts[pid_of(data, at)] = counts.get(pid_of(data, at), 0) + 1
    video = max(counts, key=counts.get)
    packets = [at for at in range(0, len(data), PACKET) if pid_of(data, at) == video]
    if mode == "one":
        starts = [at for at in packets if data[at + 1] & 0x40]
        chosen = next(((k, at) for k, at in enumerate(starts)
                       if k >= len(starts) // 2 and picture_type(payload(data, at)) == "P"), None)
        if chosen is None:
            raise SystemExit("ts_damage: no P picture start after the middle")
        lost = [chosen[1]]
        what = "the start of picture %d in decode order (P)" % chosen[0]
    elif mode == "three":
        lost = [packets[len(packets) * k // 4] for k in (1, 2, 3)]
        what = "video packets %s" % ", ".join(str(len(packets) * k // 4) for k in (1, 2, 3))
    elif mode == "loss":
        rng = random.Random(seed)
        lost = [at for at in packets if rng.random() < 0.001]
        what = "%d video packets (0.1%%, seed %d)" % (len(lost), seed)
    else:
        raise SystemExit("ts_damage: mode is one, three or loss")
    for at in lost:
        data[at:at + PACKET] = NULL_PACKET
    open(target, "wb").write(data)
    print("%s: lost %s of %d" % (target.rsplit("/", 1)[-1], what, len(packets)))


if __name__ == "__main__":
    main(sys.argv)
