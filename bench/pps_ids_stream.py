#!/usr/bin/env python3
"""Rewrites an H.264 elementary stream (CAVLC, one slice group, no B pictures) so that every
P picture brings a picture parameter set of its own just before its first slice: the k-th
P picture's set has id k mod IDS, and the picture's slices name that id. Every set is the
stream's own set with its id changed, written out to the end of its optional fields, then
padded to about PAD bytes: the padding bits stand after the last field and before the stop
bit, where decoders stop reading (a set has no field that long; its largest legal form, with
explicit scaling lists, is about half a kilobyte).

    pps_ids_stream.py IN.264 OUT.264 IDS PAD
"""
import sys


def units(data):
    """(start, end) of each NAL unit's bytes, start codes and trailing zero bytes excluded."""
    starts, at = [], data.find(b"\x00\x00\x01")
    while at >= 0:
        starts.append(at + 3)
        at = data.find(b"\x00\x00\x01", at + 3)
    for k, start in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        while end > start and data[end - 1] == 0:
            end -= 1
        yield start, end


def rbsp_bits(unit):
    """The unit's payload as a string of bits, escape bytes removed and the stop bit cut off."""
    out, zeros = bytearray(), 0
    for b in unit[1:]:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    bits = "".join(format(b, "08b") for b in out)
    return bits[:bits.rindex("1")]


def nal(header, bits):
    """A NAL unit with a start code, from its header byte and payload bits (stop bit added)."""
    bits += "1"
    bits += "0" * (-len(bits) % 8)
    out, zeros = bytearray(b"\x00\x00\x00\x01" + bytes([header])), 0
    for k in range(0, len(bits), 8):
        b = int(bits[k:k + 8], 2)
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


class Bits:
    def __init__(self, bits):
        self.bits, self.pos = bits, 0

    def u(self, n):
        value = int(self.bits[self.pos:self.pos + n] or "0", 2)
        self.pos += n
        return value

    def ue(self):
        zeros = 0
        while self.bits[self.pos + zeros] == "0":
            zeros += 1
        self.pos += zeros
        return self.u(zeros + 1) - 1

    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k & 1 else -(k // 2)

    def more(self):
        return self.pos < len(self.bits)


def ue(value):
    return format(value + 1, "b").rjust(2 * len(format(value + 1, "b")) - 1, "0")


def se(value):
    return ue(2 * value - 1 if value > 0 else -2 * value)


def pps_body(bits):
    """The set's fields after its id, with the optional fields written out."""
    r = Bits(bits)
    r.ue()  # pps_id
    after_id = r.pos
    r.ue()  # sps_id
    entropy = r.u(1)
    r.u(1)  # bottom_field_pic_order_in_frame_present_flag
    if entropy or r.ue() != 0:
        raise SystemExit("pps_ids_stream: needs CAVLC and one slice group")
    r.ue(), r.ue(), r.u(1), r.u(2), r.se(), r.se()
    chroma_qp = r.se()
    r.u(3)
    mandatory = bits[after_id:r.pos]
    if not r.more():
        return mandatory + "0" + "0" + se(chroma_qp)
    transform, start = r.u(1), r.pos
    if r.u(1):
        raise SystemExit("pps_ids_stream: explicit scaling lists are not handled")
    return mandatory + str(transform) + "0" + bits[start + 1:]


def main(argv):
    data = open(argv[1], "rb").read()
    ids, pad = int(argv[3]), int(argv[4])
    body, header = None, 0x68
    out, p_pictures = bytearray(), 0
    for start, end in units(data):
        unit = data[start:end]
        kind = unit[0] & 0x1F
        if kind == 8:
            bits = rbsp_bits(unit)
            body = pps_body(bits)
            body += "01" * max(0, (8 * pad - len(body)) // 2)
            header = unit[0]
            out += nal(header, ue(0) + body)
            continue
        if kind not in (1, 5):
            out += b"\x00\x00\x00\x01" + unit
            continue
        r = Bits(rbsp_bits(unit))
        first_mb, slice_type = r.ue(), r.ue()
        r.ue()
        if slice_type % 5 == 1:
            raise SystemExit("pps_ids_stream: B pictures are not handled")
        pps_id = 0
        if slice_type % 5 == 0:  # P picture
            if first_mb == 0:
                pps_id = p_pictures % ids
                p_pictures += 1
                out += nal(header, ue(pps_id) + body)
            else:
                pps_id = (p_pictures - 1) % ids
        out += nal(unit[0], ue(first_mb) + ue(slice_type) + ue(pps_id) + r.bits[r.pos:])
    open(argv[2], "wb").write(out)
    print("%s: %d P pictures, %d parameter set ids, sets of %d bytes" %
          (argv[2].rsplit("/", 1)[-1], p_pictures, ids, len(nal(header, ue(0) + body))))


if __name__ == "__main__":
    main(sys.argv)
