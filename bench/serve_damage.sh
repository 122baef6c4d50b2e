# Damaged rows of bench/run-serve.sh (sourced by it; uses its BUILD, WORK, FF, SEED and
# helpers). A 1080p H.264 transport stream (the open-GOP stream remuxed from Matroska to
# TS) and the 1080i MPEG-2 TS, each served intact and with packets lost as in a capture
# (bench/ts_damage.py: lost packets become null packets, offsets stay):
#   one:   the packet starting a P picture past the middle of the clip;
#   three: three video packets at a quarter, half and three quarters of the clip;
#   loss:  0.1% of the video packets (seeded).
# DAMAGE_INDEX: "after" (default) indexes each damaged file, as one indexes a capture;
# "before" serves the damaged file through the intact file's index; "after before" both.
# At DAMAGE_THREADS (default 8) decoder threads, the frames served per second in GetFrame
# (tessivar-serve-bench): linear, every frame in order, and random, the first
# DAMAGE_REQUESTS (default 100) requests of the random list. Intact and damaged files run
# by turns in one pass; each damaged row is printed as its ratio to the intact file, and
# with the number of its served frames that are pictures of ffmpeg's decode of the intact
# file (by content: an index made after the damage may lack a lost picture, and number
# the later frames one lower).
damage_streams="avc_open_ts m2v_1080i"
[ -n "$SERVE_STREAMS" ] && damage_streams=$(for s in $damage_streams; do
  case " $SERVE_STREAMS " in *" $s "*) echo "$s" ;; esac; done)
[ -s "$WORK/avc_open_ts.ts" ] || $FF -i "$WORK/avc_open_mkv.mkv" -map 0:v -c copy -f mpegts "$WORK/avc_open_ts.ts"
head -n "${DAMAGE_REQUESTS:-100}" "$WORK/random.txt" > "$WORK/random_damage.txt"
DAMAGE_ROWS=$WORK/damage_rows.txt
: > "$DAMAGE_ROWS"
for base in $damage_streams; do
  index_and_reference "$base.ts"
  for kind in one three loss; do
    [ -s "$WORK/${base}_$kind.ts" ] || python3 bench/ts_damage.py "$WORK/$base.ts" "$WORK/${base}_$kind.ts" $kind $SEED
    [ -s "$WORK/${base}_$kind.ts.vqi" ] ||
      "$BUILD/lib/halvern" -i "$WORK/${base}_$kind.ts" -o "$WORK/${base}_$kind.ts.vqi" -a >/dev/null
    sed "s|^$WORK/$base.ts |$WORK/${base}_$kind.ts |" "$WORK/$base.ts.vqi" > "$WORK/${base}_$kind.before.vqi"
  done
  for indexed in ${DAMAGE_INDEX:-after}; do
    for threads in ${DAMAGE_THREADS:-8}; do
      for order in linear random_damage; do
        line="$base $indexed $threads ${order%_damage} $(cut -d' ' -f1 /proc/loadavg)"
        for kind in intact one three loss; do
          index=$WORK/${base}_$kind.ts.vqi
          [ $kind = intact ] && index=$WORK/$base.ts.vqi
          [ $kind != intact ] && [ "$indexed" = before ] && index=$WORK/${base}_$kind.before.vqi
          rm -f "$WORK/${base}_$kind.$indexed.$threads.${order%_damage}.md5"
          fps=$(BENCH_DECODER_THREADS=$threads LD_PRELOAD="$WORK/decoder-threads.so" "$BUILD/bin/tessivar-serve-bench" \
            "$index" "$WORK/$order.txt" "$WORK/${base}_$kind.$indexed.$threads.${order%_damage}.md5" 2>/dev/null |
            sed -n 's/.* fps \([0-9.]*\).*/\1/p')
          line="$line ${fps:-failed}"
        done
        echo "$line" >> "$DAMAGE_ROWS"
      done
    done
  done
done
python3 - "$WORK" <<'EOF'
import sys
work = sys.argv[1]

def same(base, kind, indexed, threads, order):
    """Served frames that are pictures of ffmpeg's decode of the intact file."""
    pictures = {l.split()[1] for l in open(f"{work}/{base}.ref.masked")}
    try:
        served = [l.split() for l in open(f"{work}/{base}_{kind}.{indexed}.{threads}.{order}.md5")]
    except OSError:
        return "-"
    return str(sum(d in pictures for _, d in served))

print()
print(f"{'damaged':<12} {'index':<6} {'thr':>3} {'order':<6} {'reqs':>4} | {'intact':>7} {'=int':>4} | "
      + " | ".join(f"{k:>7} {'/int':>5} {'=int':>4}" for k in ("one", "three", "0.1%")) + f" | {'load':>5}")
for row in open(f"{work}/damage_rows.txt"):
    base, indexed, threads, order, load, *fps = row.split()
    requests = sum(1 for _ in open(f"{work}/{'linear' if order == 'linear' else 'random_damage'}.txt"))
    cells = []
    for kind, value in zip(("intact", "one", "three", "loss"), fps):
        ratio = f"{float(value) / float(fps[0]):.2f}" if "failed" not in (value, fps[0]) else "-"
        cells.append(f"{value:>7}" + (f" {ratio:>5}" if kind != "intact" else "") +
                     f" {same(base, kind, indexed, threads, order):>4}")
    print(f"{base:<12} {indexed:<6} {threads:>3} {order:<6} {requests:>4} | {' | '.join(cells)} | {load:>5}")
print("frames/s served in GetFrame, intact and with packets lost; /int: over the intact file; =int: served")
print("frames that are pictures of ffmpeg's decode of the intact file, out of reqs.")
print("Targets: one and three packets >= 0.85 of intact, 0.1% loss >= 0.40. index: after = the damaged")
print("file indexed, before = the intact file's index. load: one-minute load average as the row started.")
EOF
