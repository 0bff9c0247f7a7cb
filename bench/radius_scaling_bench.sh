#!/bin/bash
# How Quorin's RADIUS gateway scales: PAP Access-Requests per second at 1, 2,
# 4, ... 256 requests in flight (build/bench/radius_load against one Quorin
# with the default groupTypes and a private slapd), with Quorin's resident
# memory at each: the highest VmRSS sampled every 20 ms while the step runs
# (VmHWM would carry the peak of an earlier step), its thread count then, and
# the cores that Quorin, slapd and the load tool kept busy.
# Goals printed beside the figures: the rate never falls by more than 10%
# when the requests in flight double (it rises until the cores are busy and
# stays there); the memory grows at most linearly (when the requests in
# flight double, what lies above the idle figure at most doubles) and stays
# at most 64 MiB at 256 requests in flight.
#   bench/radius_scaling_bench.sh [REQUESTS_PER_STEP (12000)] [THREADS (4)] [STEPS ("1 2 4 ... 256")]
# Each step lasts long enough to be the steady rate: at 256 in flight 4,000
# requests took 0.15 s, a visible share of which went to reopening the
# directory connections the pool closed in the pause after the warm-up (it
# keeps 64 idle per kind), which no steady load pays.
# GROUP_TYPES=N writes groupTypes=N (default: not written, so 7).
# Needs the build (build/quorin/Quorin, build/tools/asx-encrypt,
# build/bench/radius_load) and the packages slapd, freeradius-utils.
# ASX_BENCH_KEEP=1 keeps the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-12000}
THREADS=${2:-4}
STEPS=${3:-1 2 4 8 16 32 64 128 256}
LOAD=build/bench/radius_load
[ -x "$LOAD" ] || { echo "build $LOAD first" >&2; exit 1; }
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
W=$(mktemp -d /tmp/radius-scaling.XXXXXX)
SECRET=bench-$(openssl rand -hex 8)
. bench/quorin_bench_config.sh
LDAP_PORT=$(port SOCK_STREAM); LDAPS_PORT=$(port SOCK_STREAM); PROXY_PORT=$(port SOCK_STREAM)
Q_PORT=$(port SOCK_DGRAM); Q_ACCT=$(port SOCK_DGRAM)
QPID=""; SAMPLER=""
cleanup() { bench_cleanup "$SAMPLER" "$QPID"; }
trap cleanup EXIT

tests/support/start-slapd.sh "$W/ldap" "$LDAP_PORT" "$LDAPS_PORT" >/dev/null
quorin_bench_config "$W/q" --ldap-port "$LDAP_PORT" --proxy-port "$PROXY_PORT" --radius "$Q_PORT" "$Q_ACCT" "$SECRET" \
  --no-token-listener --group-types "${GROUP_TYPES:-}"
quorin_bench_start "$W/q"
radius_ready "127.0.0.1:$Q_PORT" "$SECRET" ||
  { echo "no Access-Accept from Quorin" >&2; tail -20 "$W/q/out.txt" "$W/q/log/"*.log >&2 || true; exit 1; }

SLAPD_PID=$(cat "$W/ldap/slapd.pid")
TCK=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Once the request threads of the one logon ended (kept 5 s): the idle figure.
sleep 6
IDLE=$(kb "$QPID" VmRSS)

echo "load average at the start: $LOAD_START"
echo "Quorin RADIUS gateway, groupTypes ${GROUP_TYPES:-7 (default)}, $N PAP logons of alice per step over up to $THREADS load threads, $(nproc) cores"
LINES=()
for P in $STEPS; do
  T=$((P < THREADS ? P : THREADS))
  # Unmeasured: grows the request threads and kept connections to this step.
  "$LOAD" "127.0.0.1:$Q_PORT" "$SECRET" --requests $((P * 8)) --in-flight "$P" --threads "$T" >/dev/null ||
    echo "warm-up at $P had failures" >&2
  (while :; do printf '%s %s\n' "$(kb "$QPID" VmRSS)" "$(kb "$QPID" Threads)"; sleep 0.02; done) >"$W/rss.txt" &
  SAMPLER=$!
  q0=$(cpu "$QPID"); d0=$(cpu "$SLAPD_PID")
  out=$("$LOAD" "127.0.0.1:$Q_PORT" "$SECRET" --requests "$N" --in-flight "$P" --threads "$T") ||
    echo "not every request accepted at $P in flight: $out" >&2
  q1=$(cpu "$QPID"); d1=$(cpu "$SLAPD_PID")
  kill "$SAMPLER" 2>/dev/null || true; wait "$SAMPLER" 2>/dev/null || true; SAMPLER=""
  peak=$(sort -n "$W/rss.txt" | tail -1)
  LINES+=("$P $((q1 - q0)) $((d1 - d0)) $peak $out")
done

python3 - "$IDLE" "$TCK" "$N" "${LINES[@]}" <<'PY'
import sys
idle, tck, n = int(sys.argv[1]) / 1024, int(sys.argv[2]), int(sys.argv[3])
rows = []
for line in sys.argv[4:]:
    p, q, d, rss, threads, *kv = line.split()
    kv = dict(x.split('=') for x in kv)
    seconds = float(kv['seconds'])
    cores = (int(q) + int(d)) / tck / seconds + float(kv['cpu_ms']) * n / 1000 / seconds
    rows.append((int(p), float(kv['rate']), int(rss) / 1024, int(threads), int(q) * 1000 / tck / n,
                 int(d) * 1000 / tck / n, cores, int(kv['failed'])))
print(f"idle VmRSS: {idle:.1f} MiB")
print(f"{'in flight':>9} {'req/s':>8} {'vs half':>8} {'VmRSS MiB':>10} {'above idle':>10} {'vs half':>8} {'threads':>7} "
      f"{'Quorin ms':>9} {'slapd ms':>8} {'cores':>6}  goals")
falls = over = 0
prev = None
for p, rate, rss, threads, qms, dms, cores, failed in rows:
    vs = f"{rate / prev[1]:.2f}" if prev else "-"
    grown = f"{(rss - idle) / max(prev[2] - idle, 0.1):.2f}" if prev else "-"
    notes = []
    if prev and rate < 0.9 * prev[1]:
        falls += 1
        notes.append("rate fell by more than 10%")
    # Doubling the requests in flight at most doubles what lies above idle (0.1 MiB of slack for the noise).
    if prev and prev[0] * 2 == p and rss - idle > 2 * (prev[2] - idle) + 0.1:
        over += 1
        notes.append("memory grew faster than linearly")
    if failed: notes.append(f"{failed} failed")
    print(f"{p:>9} {rate:>8.0f} {vs:>8} {rss:>10.1f} {rss - idle:>10.1f} {grown:>8} {threads:>7} {qms:>9.3f} {dms:>8.3f} "
          f"{cores:>6.1f}  " + ("; ".join(notes) if notes else "ok"))
    prev = (p, rate, rss)
last = rows[-1]
print(f"goal: never falls by more than 10% when in-flight doubles: {'met' if falls == 0 else f'NOT met ({falls} steps)'}")
print(f"goal: memory at most linear: {'met' if over == 0 else f'NOT met ({over} steps)'}")
at256 = [r for r in rows if r[0] == 256]
if at256:
    print(f"goal: at most 64 MiB at 256 in flight: {at256[0][2]:.1f} MiB, {'met' if at256[0][2] <= 64 else 'NOT met'}")
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
