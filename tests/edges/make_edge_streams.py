#!/usr/bin/env python3
"""Makes the streams of the edge tests: sources the decoder cannot decode (H.264 4:2:2
and 10-bit, MPEG-2 4:2:2, each as a raw stream and in Matroska; HEVC in a transport
stream), each with the index an indexer that does not refuse them would have written
(NAME.legacy.vqi), and two different 4:2:0 H.264 streams for a source replaced after
indexing (first.264, second.264).

usage: make_edge_streams.py OUTDIR --indexer HALVERN_PY
"""

import argparse
import os
import subprocess
import sys

FF = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"]
PICTURE = "testsrc=size=320x180:rate=25"

# name, frames, encoder options, (output options)
STREAMS = [
    ("h264_422.264", 10, ["-c:v", "libx264", "-pix_fmt", "yuv422p"]),
    ("h264_422.mkv", 10, ["-c:v", "libx264", "-pix_fmt", "yuv422p"]),
    ("h264_10bit.264", 10, ["-c:v", "libx264", "-pix_fmt", "yuv420p10le"]),
    ("h264_10bit.mkv", 10, ["-c:v", "libx264", "-pix_fmt", "yuv420p10le"]),
    ("mpeg2_422.m2v", 10, ["-c:v", "mpeg2video", "-pix_fmt", "yuv422p"]),
    ("mpeg2_422.mkv", 10, ["-c:v", "mpeg2video", "-pix_fmt", "yuv422p"]),
    ("hevc.ts", 10, ["-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"]),
    ("first.264", 30, ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10"]),
    ("second.264", 50, ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10"]),
]
# Streams whose index the indexer of old wrote without complaint.
LEGACY = ["h264_422.264", "h264_422.mkv", "h264_10bit.264", "h264_10bit.mkv", "mpeg2_422.m2v", "mpeg2_422.mkv"]


def make_legacy_index(halvern, source, index):
    """The index of the stream as the indexer wrote it before it refused such streams."""
    refuse = halvern.refuse_format
    halvern.refuse_format = lambda *unused: None
    try:
        halvern.write_index([source], index)
    finally:
        halvern.refuse_format = refuse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--indexer", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.indexer)))
    import halvern  # noqa: E402  (the indexer beside the given path)
    for name, frames, options in STREAMS:
        path = os.path.join(args.out, name)
        subprocess.run(FF + ["-f", "lavfi", "-i", PICTURE, "-frames:v", str(frames)] + options + [path], check=True)
    for name in LEGACY:
        path = os.path.join(args.out, name)
        make_legacy_index(halvern, path, path + ".legacy.vqi")
    return 0


if __name__ == "__main__":
    sys.exit(main())
