#!/bin/bash
# Access-Requests per second through Quorin's RADIUS gateway, beside the
# directory floor and FreeRADIUS with rlm_ldap, all against one private
# slapd; PAP logons of one sample user, sent and checked by
# build/bench/radius_load (several threads and sockets, so that the load tool
# is not the limit; radclient only checks that each server answers).
# Quorin runs twice, with groupTypes 0 (no group search) and with the default
# (7: three member searches per logon). The floor, build/bench/ldap_ops_load,
# is bare libldap making exactly Quorin's directory operations of a logon for
# the same groupTypes (search for the user as the system user, bind as the
# user, read of the user's entry, the group searches sent together; each
# logon in flight on its own kept pair of connections, bound before the
# clock) with nothing else to do: what any client making those operations
# could reach against this slapd. slapd's monitor database counts the
# operations each side makes per request, so that the equal work shows.
# For each number of requests in flight the sides take turns (Quorin 0,
# Quorin default, FreeRADIUS, floor 0, floor default, FreeRADIUS's floor,
# Quorin 0, ...) ROUNDS
# times; the bench prints the median rate of each, the ratio to its floor
# beside the goal, the CPU time per request of each process (server, slapd,
# load tool, from /proc/PID/stat and the tool's own rusage), the slapd
# operations per request, the load average at the start and the end, and the
# resident memory (VmHWM and VmRSS after the load) of the servers.
#   bench/radius_logon_bench.sh [REQUESTS (6000)] [IN_FLIGHT ("8 32 128")] [ROUNDS (3)] [THREADS (4)]
# FreeRADIUS runs with 32 to 160 threads and LDAP connections, more than the
# requests in flight, so neither pool caps it; it reads no groups. Its floor
# (search and bind, no groups) shows beside it what share of its floor a
# RADIUS server in production reaches here: a gateway decodes, checks and
# answers each datagram besides the directory's work.
# FLOOR_OPS=2: the floor makes only the search and the bind before the group
# searches (FreeRADIUS's shape), to show what that allows.
# After the rounds the floor runs once more per round as a gateway of a
# thread per request would: a thread per logon, each spending on its
# thread Quorin's measured CPU per request beyond the floor client's
# (--work-us); Quorin's rate beside that shows whether anything but its own
# work per request stands between it and the floor.
# ASX_BENCH_KEEP=1 keeps the folder.
# IDLE_SECONDS=N (default 0: not measured): after the load, once Quorin's
# request threads ended (they are kept 5 seconds), how often its threads
# give up their core in N seconds without requests (wake-ups of an idle
# gateway), from the context switch counts in /proc/PID/task/*/status.
# Needs the build (build/quorin/Quorin, build/tools/asx-encrypt,
# build/bench/radius_load, build/bench/ldap_ops_load) and the packages slapd,
# ldap-utils, freeradius, freeradius-ldap, freeradius-utils.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$(pwd)
N=${1:-6000}
IN_FLIGHT=${2:-8 32 128}
ROUNDS=${3:-3}
THREADS=${4:-4}
LOAD=build/bench/radius_load
FLOOR=build/bench/ldap_ops_load
FLOOR_OPS=${FLOOR_OPS:-3}
GOAL=0.9  # Quorin's rate over its floor's
for tool in "$LOAD" "$FLOOR"; do [ -x "$tool" ] || { echo "build $tool first" >&2; exit 1; }; done
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
W=$(mktemp -d /tmp/radius-bench.XXXXXX)
SECRET=bench-$(openssl rand -hex 8)
. bench/quorin_bench_config.sh
LDAP_PORT=$(port SOCK_STREAM); LDAPS_PORT=$(port SOCK_STREAM)
F_PORT=$(port SOCK_DGRAM); F_ACCT=$(port SOCK_DGRAM)
QPIDS=(); FPID=""
cleanup() { bench_cleanup "${QPIDS[@]}" "$FPID"; }
trap cleanup EXIT

# The monitor database counts slapd's completed operations per kind.
SLAPD_EXTRA_CONF=$'moduleload back_monitor\ndatabase monitor\naccess to * by * read' \
  tests/support/start-slapd.sh "$W/ldap" "$LDAP_PORT" "$LDAPS_PORT" >/dev/null

# Quorin: only the RADIUS gateway, verifying in the process against the slapd;
# one with groupTypes 0, one with the default.
GROUP_TYPES=(0 7)
Q_PORTS=()
for gt in "${GROUP_TYPES[@]}"; do
  qp=$(port SOCK_DGRAM); qa=$(port SOCK_DGRAM)
  [ "$gt" = 7 ] && written="" || written=$gt
  quorin_bench_config "$W/q$gt" --ldap-port "$LDAP_PORT" --proxy-port "$(port SOCK_STREAM)" \
    --radius "$qp" "$qa" "$SECRET" --no-token-listener --group-types "$written"
  quorin_bench_start "$W/q$gt"
  QPIDS+=("$QPID"); Q_PORTS+=("$qp")
done

# FreeRADIUS: rlm_ldap finds the user as the administrator and binds as the user.
SITE=$(cat <<CONF
modules {
        pap {
        }
        ldap {
                server = "127.0.0.1"
                port = $LDAP_PORT
                identity = "cn=admin,dc=example,dc=com"
                password = "adminpw"
                base_dn = "dc=example,dc=com"
                user {
                        base_dn = "dc=example,dc=com"
                        filter = "(uid=%{User-Name})"
                        scope = "sub"
                }
                pool {
                        start = 32
                        min = 32
                        max = 160
                        spare = 32
                        uses = 0
                        retry_delay = 1
                        lifetime = 0
                        idle_timeout = 60
                }
        }
}
server default {
        listen {
                type = auth
                ipaddr = 127.0.0.1
                port = $F_PORT
        }
        authorize {
                ldap
                if ((ok || updated) && User-Password) {
                        update control {
                                &Auth-Type := ldap
                        }
                }
        }
        authenticate {
                Auth-Type LDAP {
                        ldap
                }
        }
}
CONF
)
F="$W/f"
POOL='start_servers = 32
max_servers = 160
min_spare_servers = 8
max_spare_servers = 160
max_requests_per_server = 0'
RADIUS_SECRET=$SECRET RADIUS_SITE=$SITE RADIUS_THREAD_POOL=$POOL RADIUS_REQUIRE_MA=yes RADIUS_AUTH_LOG=no \
  tests/support/start-freeradius.sh "$F" "$F_PORT" "$F_ACCT" >"$W/f-start.txt" || { cat "$W/f-start.txt" >&2; exit 1; }
FPID=$(cat "$F/run/radiusd.pid")


# One logon must succeed on each before the clock runs.
for target in "127.0.0.1:${Q_PORTS[0]}" "127.0.0.1:${Q_PORTS[1]}" "127.0.0.1:$F_PORT"; do
  radius_ready "$target" "$SECRET" ||
    { echo "no Access-Accept from $target" >&2; tail -20 "$F/log/radius.log" "$W"/q*/out.txt "$W"/q*/log/*.log >&2 || true; exit 1; }
done

SLAPD_PID=$(cat "$W/ldap/slapd.pid")
TCK=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks, all threads
mem() { awk '/VmHWM|VmRSS/ {printf "%s %d MiB  ", $1, $2/1024}' "/proc/$1/status"; }

# slapd's completed operations so far, unbinds left out; each reading adds
# the two of its own (its bind and search), taken off by measure.
ops() {
  ldapsearch -x -LLL -o ldif-wrap=no -H "ldap://127.0.0.1:$LDAP_PORT" -b cn=Operations,cn=Monitor -s one \
    monitorOpCompleted 2>/dev/null |
    awk '/^dn: / {dn = $0} /^monitorOpCompleted: / && dn !~ /cn=Unbind/ {s += $2} END {print s + 0}'
}

# One measured run: "rate server_ms slapd_ms tool_ms unsigned ops" (CPU milliseconds
# per request; answers without a Message-Authenticator; slapd operations per request).
measure() { # target server-pid-or-"" tool-command...
  local target=$1 pid=$2 s0=0 d0 s1=0 d1 out o0 o1
  shift 2
  o0=$(ops); [ -z "$pid" ] || s0=$(cpu "$pid"); d0=$(cpu "$SLAPD_PID")
  out=$("$@") || echo "not every request accepted by $target: $out" >&2
  [ -z "$pid" ] || s1=$(cpu "$pid"); d1=$(cpu "$SLAPD_PID"); o1=$(ops)
  python3 - "$out" "$((s1 - s0))" "$((d1 - d0))" "$TCK" "$N" "$((o1 - o0 - 2))" <<'PY'
import sys
kv = dict(p.split('=') for p in sys.argv[1].split())
server, slapd, tck, n = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ms = lambda ticks: ticks * 1000.0 / tck / n
print(kv['rate'], f"{ms(server):.3f}", f"{ms(slapd):.3f}", kv['cpu_ms'], kv.get('without_message_authenticator', 0),
      f"{(int(sys.argv[6]) - int(kv.get('untimed_ops', 0))) / n:.2f}")
PY
}
run() { # port server-pid in-flight [requests]
  measure "127.0.0.1:$1" "$2" "$LOAD" "127.0.0.1:$1" "$SECRET" --requests "${4:-$N}" --in-flight "$3" --threads "$THREADS"
}
# The floor: the same logons in flight, straight at the slapd (no server of its
# own), searching as Quorin does with the configuration written above (its
# searches ask for uid and cn).
floor() { # group-types in-flight requests [ops] [threads] [work-us]
  "$FLOOR" "127.0.0.1:$LDAP_PORT" --requests "$3" --in-flight "$2" --threads "${5:-$THREADS}" --ops "${4:-$FLOOR_OPS}" \
    --work-us "${6:-0}" \
    --group-types "$1" --base dc=example,dc=com --object-class inetOrgPerson --prefix uid= --attributes uid,cn \
    --system-dn cn=admin,dc=example,dc=com --system-password adminpw
}

echo "load average at the start: $LOAD_START"
echo "requests: $ROUNDS x $N PAP logons of alice per side and figure, over $THREADS load threads, same slapd"
for P in $IN_FLIGHT; do
  # Unmeasured: fills thread and connection pools on every side.
  for i in 0 1; do
    "$LOAD" "127.0.0.1:${Q_PORTS[$i]}" "$SECRET" --requests $((N / 4 + 1)) --in-flight "$P" --threads "$THREADS" >/dev/null ||
      echo "warm-up against Quorin had failures" >&2
  done
  "$LOAD" "127.0.0.1:$F_PORT" "$SECRET" --requests $((N / 4 + 1)) --in-flight "$P" --threads "$THREADS" >/dev/null ||
    echo "warm-up against FreeRADIUS had failures" >&2
  RUNS=()
  for _ in $(seq 1 "$ROUNDS"); do
    for i in 0 1; do RUNS+=("q${GROUP_TYPES[$i]} $(run "${Q_PORTS[$i]}" "${QPIDS[$i]}" "$P")"); done
    RUNS+=("f $(run "$F_PORT" "$FPID" "$P")")
    for gt in "${GROUP_TYPES[@]}"; do RUNS+=("d$gt $(measure "the directory floor" "" floor "$gt" "$P" "$N")"); done
    RUNS+=("df $(measure "the directory floor" "" floor 0 "$P" "$N" 2)")
  done
  # The floor again as a gateway of a thread per request would be: a thread
  # per logon, each spending Quorin's CPU per request beyond the floor
  # client's own; Quorin near it means the rest of the gap is that work.
  read -r W0 W7 < <(python3 - "${RUNS[@]}" <<'PY'
import statistics, sys
sides = {}
for r in sys.argv[1:]:
    name, *fig = r.split()
    sides.setdefault(name, []).append(list(map(float, fig)))
med = lambda name, i: statistics.median(r[i] for r in sides[name])
print(*(max(0, round((med("q" + gt, 1) - med("d" + gt, 3)) * 1000)) for gt in ("0", "7")))
PY
  )
  for _ in $(seq 1 "$ROUNDS"); do
    RUNS+=("w0 $W0 $(measure "the directory floor" "" floor 0 "$P" "$N" "$FLOOR_OPS" "$P" "$W0")")
    RUNS+=("w7 $W7 $(measure "the directory floor" "" floor 7 "$P" "$N" "$FLOOR_OPS" "$P" "$W7")")
  done
  python3 - "$P" "$GOAL" "$FLOOR_OPS" "${RUNS[@]}" <<'PY'
import statistics, sys
p, goal, floor_ops = sys.argv[1], float(sys.argv[2]), sys.argv[3]
sides = {}
for r in sys.argv[4:]:
    name, *fig = r.split()
    sides.setdefault(name, []).append(list(map(float, fig)))
def med(name, i): return statistics.median(r[i] for r in sides[name])
def rates(name): return " ".join(f"{r[0]:.0f}" for r in sides[name])
print(f"\n== {p} requests in flight")
shape = "search, bind, read" if floor_ops == "3" else "search, bind"
for gt in ("0", "7"):
    q, d = "q" + gt, "d" + gt
    label = "0" if gt == "0" else "7 (default)"
    print(f"groupTypes {label}:")
    print(f"  Quorin: {med(q,0):.0f} requests/s (runs {rates(q)}); CPU per request: Quorin {med(q,1):.3f} ms, "
          f"slapd {med(q,2):.3f} ms, load tool {med(q,3):.3f} ms; slapd operations per request {med(q,5):.2f}")
    print(f"  floor ({shape}, group searches of {gt}): {med(d,0):.0f} requests/s (runs {rates(d)}); CPU per request: "
          f"slapd {med(d,2):.3f} ms, client {med(d,3):.3f} ms; slapd operations per request {med(d,5):.2f}")
    ratio = med(q, 0) / med(d, 0)
    print(f"  ratio Quorin/floor: {ratio:.2f}   goal >= {goal:.2f}: {'met' if ratio >= goal else 'NOT met'}")
    w = "w" + gt  # figures shifted by one: the work in us comes first
    print(f"  floor as a thread per request with Quorin's own work ({med(w,0):.0f} us of CPU per logon beyond the "
          f"client's): {med(w,1):.0f} requests/s (runs {' '.join(f'{r[1]:.0f}' for r in sides[w])}); "
          f"Quorin/that: {med(q,0) / med(w,1):.2f} (no goal: near 1, the rest of the gap is Quorin's own work)")
    if any(int(r[4]) for r in sides[q]): print(f"  answers without a Message-Authenticator: {sum(int(r[4]) for r in sides[q])}")
print(f"FreeRADIUS + rlm_ldap (no groups): {med('f',0):.0f} requests/s (runs {rates('f')}); CPU per request: "
      f"FreeRADIUS {med('f',1):.3f} ms, slapd {med('f',2):.3f} ms, load tool {med('f',3):.3f} ms; "
      f"slapd operations per request {med('f',5):.2f}")
print(f"  floor of its shape (search, bind): {med('df',0):.0f} requests/s (runs {rates('df')}); CPU per request: "
      f"slapd {med('df',2):.3f} ms, client {med('df',3):.3f} ms; slapd operations per request {med('df',5):.2f}")
print(f"  ratio FreeRADIUS/its floor: {med('f',0)/med('df',0):.2f} (no goal: what a RADIUS server in production reaches of its floor)")
print(f"  ratio Quorin (groupTypes 0)/FreeRADIUS: {med('q0',0)/med('f',0):.2f} (no goal: beside)")
PY
done
echo
echo "memory after the load: Quorin groupTypes 0: $(mem "${QPIDS[0]}")"
echo "                       Quorin default:      $(mem "${QPIDS[1]}")"
echo "                       FreeRADIUS:          $(mem "$FPID")"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${IDLE_SECONDS:-0}" -gt 0 ]; then
  QPID=${QPIDS[1]}
  switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
  sleep 7
  t0=$(ls /proc/"$QPID"/task | wc -l); c0=$(switches "$QPID")
  sleep "$IDLE_SECONDS"
  t1=$(ls /proc/"$QPID"/task | wc -l); c1=$(switches "$QPID")
  python3 -c "import sys; print(f'Quorin idle: {(int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]):.1f} context switches/s '
                                f'over {sys.argv[3]} s ({sys.argv[4]} threads before, {sys.argv[5]} after)')" \
    "$c0" "$c1" "$IDLE_SECONDS" "$t0" "$t1"
fi
