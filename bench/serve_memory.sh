# Memory rows of bench/run-serve.sh (sourced by it; uses its BUILD, WORK and FF). Each
# stream is served linearly by tessivar-serve-bench at 8 decoder threads, one process each.
# - pps_ids64 against pps_ids1: a 64x64 H.264 stream of 1,100 pictures (x264, CAVLC, no B
#   pictures, keyint 250) in which every P picture brings a picture parameter set of about
#   4 KB just before its slices (bench/pps_ids_stream.py): ids cycling through 64, against
#   the same stream with every set of id 0. Peak resident set of each; target: 64 ids
#   within 2x of one id.
# - intra_refresh: 60,000 pictures of 64x64 H.264 with periodic intra refresh (x264
#   --intra-refresh, keyint 50: one IDR picture, then recovery points). The resident set is
#   sampled every 5,000 requests; the growth from the first sample to the last is given
#   per 10,000 pictures. Target: flat.
# miss: frames unlike ffmpeg's decode of the same file, as in the main table.
make_tiny() {  # NAME FRAMES X264_OPTIONS
  [ -s "$WORK/$1" ] && return
  $FF -f lavfi -i "testsrc2=size=64x64:rate=25" -frames:v $2 -pix_fmt yuv420p -f yuv4mpegpipe - |
    x264 --quiet --no-progress --demuxer y4m --bframes 0 --threads 1 $3 -o "$WORK/$1" -
}
make_tiny pps_base.264 1100 "--no-cabac --keyint 250"
[ -s "$WORK/pps_ids64.264" ] || python3 bench/pps_ids_stream.py "$WORK/pps_base.264" "$WORK/pps_ids64.264" 64 4096
[ -s "$WORK/pps_ids1.264" ] || python3 bench/pps_ids_stream.py "$WORK/pps_base.264" "$WORK/pps_ids1.264" 1 4096
make_tiny intra_refresh.264 60000 "--intra-refresh --keyint 50"
MEMORY_ROWS=$WORK/memory_rows.txt
: > "$MEMORY_ROWS"
for name in pps_ids1 pps_ids64 intra_refresh; do
  [ -s "$WORK/$name.264.vqi" ] || "$BUILD/lib/halvern" -i "$WORK/$name.264" -o "$WORK/$name.264.vqi" -a >/dev/null
  [ -s "$WORK/$name.ref.masked" ] || $FF -i "$WORK/$name.264" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p - |
    python3 "$WORK/reference_md5s.py" 64 64 "$WORK/$name.ref" "$WORK/$name.ref.masked"
  count=$(wc -l < "$WORK/$name.ref")
  seq 0 $((count - 1)) > "$WORK/$name.linear.txt"
  load=$(cut -d' ' -f1 /proc/loadavg)
  BENCH_DECODER_THREADS=8 LD_PRELOAD="$WORK/decoder-threads.so" "$BUILD/bin/tessivar-serve-bench" --rss-every 5000 \
    "$WORK/$name.264.vqi" "$WORK/$name.linear.txt" "$WORK/$name.memory.md5" > "$WORK/$name.memory.txt" ||
    echo "failed" >> "$WORK/$name.memory.txt"
  echo "$name $count $load" >> "$MEMORY_ROWS"
done
python3 - "$WORK" <<'EOF'
import sys
work = sys.argv[1]
print()
print(f"{'memory':<14} {'frames':>6} | {'peak MB':>8} {'/one id':>7} | {'MB at 5k':>8} {'at end':>7} {'MB/10k':>7} | "
      f"{'miss':>4} | {'load':>5}")
peaks = {}
for row in open(f"{work}/memory_rows.txt"):
    name, count, load = row.split()
    lines = [l.split() for l in open(f"{work}/{name}.memory.txt")]
    summary = [l for l in lines if l[0] == "frames"]
    if not summary:
        print(f"{name:<14} {count:>6} | failed")
        continue
    peak = int(summary[0][-1]) / 1024
    peaks[name] = peak
    ref = {int(a): b for a, b in (l.split() for l in open(f"{work}/{name}.ref.masked"))}
    miss = sum(ref.get(int(n)) != d for n, d in (l.split() for l in open(f"{work}/{name}.memory.md5")))
    samples = [(int(l[1]), int(l[2]) / 1024) for l in lines if l[0] == "rss"]
    ratio = f"{peak / peaks['pps_ids1']:.2f}" if name == "pps_ids64" and "pps_ids1" in peaks else "-"
    growth = "-"
    if len(samples) > 1:
        growth = f"{(samples[-1][1] - samples[0][1]) * 10000 / (samples[-1][0] - samples[0][0]):.2f}"
        first, last = f"{samples[0][1]:.1f}", f"{samples[-1][1]:.1f}"
    else:
        first = last = "-"
    print(f"{name:<14} {count:>6} | {peak:>8.1f} {ratio:>7} | {first:>8} {last:>7} {growth:>7} | {miss:>4} | {load:>5}")
print("peak MB: peak resident set serving every frame in order (8 decoder threads); /one id: over pps_ids1,")
print("target <= 2.00. MB at 5k, at end: resident set after 5,000 requests and after the last sample;")
print("MB/10k: its growth per 10,000 pictures between them, target flat (about 0).")
EOF
