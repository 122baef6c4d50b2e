# Host-order rows of bench/run-serve.sh (sourced by it; uses its BUILD, WORK and
# index_and_reference). The request orders recorded from the frame server
# under Prefetch (../shared/testdata/requests/, frames 0-359, each asked once) are served
# by tessivar-serve-bench on the open-GOP 1080p H.264 in Matroska and the 1080i MPEG-2 TS,
# at SERVE_THREADS decoder threads, each against the same frames in order (0-359) in the
# same pass. Per row: GetFrame seconds in order and in the recorded order, their ratio
# (target 1.3 or less), frames unlike ffmpeg's decode (target 0) and the peak resident set.
# Without the recordings the rows are skipped, saying so.
REQUEST_ORDERS=$(realpath -m ../shared/testdata/requests)
if ! ls "$REQUEST_ORDERS"/*.txt >/dev/null 2>&1; then
  echo "no recorded request orders in $REQUEST_ORDERS: host-order rows skipped"
  return 0
fi
order_streams="avc_open_mkv.mkv m2v_1080i.ts"
[ -n "$SERVE_STREAMS" ] && order_streams=$(for s in $order_streams; do
  case " $SERVE_STREAMS " in *" ${s%.*} "*) echo "$s" ;; esac; done)
seq 0 359 > "$WORK/in_order.txt"
ORDER_ROWS=$WORK/order_rows.txt
: > "$ORDER_ROWS"
for stream in $order_streams; do
  name=${stream%.*}
  index_and_reference "$stream"
  for threads in ${SERVE_THREADS:-1 8}; do
    for order in "$WORK/in_order.txt" "$REQUEST_ORDERS"/*.txt; do
      label=$(basename "$order" .txt)
      load=$(cut -d' ' -f1 /proc/loadavg)
      result=$(BENCH_DECODER_THREADS=$threads LD_PRELOAD="$WORK/decoder-threads.so" \
        "$BUILD/bin/tessivar-serve-bench" "$WORK/$stream.vqi" "$order" "$WORK/$name.order.$label.$threads.md5" ||
        echo failed)
      echo "$name $threads $label $load $result" >> "$ORDER_ROWS"
    done
  done
done
python3 - "$WORK" <<'EOF'
import sys
work = sys.argv[1]
print()
print(f"{'host order':<38} {'thr':>3} | {'in order s':>10} {'order s':>8} {'ratio':>5} | {'miss':>4} | "
      f"{'peak MB':>7} | {'load':>5}")
base = {}
for row in open(f"{work}/order_rows.txt"):
    f = row.split()
    name, threads, label, load = f[0], f[1], f[2], f[3]
    if "failed" in f:
        print(f"{name + ' ' + label:<38} {threads:>3} | failed")
        continue
    seconds, peak = float(f[7]), int(f[11]) / 1024
    ref = {int(a): b for a, b in (l.split() for l in open(f"{work}/{name}.ref.masked"))}
    miss = sum(ref.get(int(n)) != d for n, d in (l.split() for l in open(f"{work}/{name}.order.{label}.{threads}.md5")))
    if label == "in_order":
        base[name, threads] = seconds
    ratio = f"{seconds / base[name, threads]:.2f}" if (name, threads) in base else "-"
    row_name = f"{name} {label.replace('avsplus_', '').replace('_h264_1080p', '')}"
    print(f"{row_name:<38} {threads:>3} | {base.get((name, threads), 0):>10.2f} {seconds:>8.2f} {ratio:>5} | "
          f"{miss:>4} | {peak:>7.1f} | {load:>5}")
print("Frames 0-359 served in the order AviSynth+ asked them under Prefetch (recorded), against the same")
print("frames in order in the same pass: GetFrame seconds, ratio (target <= 1.30), miss: frames unlike ffmpeg's")
print("decode (target 0), peak MB: peak resident set of the process. load: one-minute load average.")
EOF
