#!/bin/bash
# Access-Requests per second through Quorin's RADIUS gateway and, in the same
# run against the same private slapd, through FreeRADIUS with rlm_ldap; PAP
# logons of one sample user, several requests in flight, sent and checked by
# build/bench/radius_load (several threads and sockets, so that the load tool
# is not the limit; radclient only checks that each server answers).
# A third side, the directory floor, is build/bench/ldap_ops_load: bare
# libldap making exactly Quorin's directory operations of a logon (search
# for the user as the system user, bind as the user, read of the user's
# entry; each logon in flight on its own kept pair of connections, bound
# before the clock) with nothing else to do: what any client making those
# operations could reach against this slapd.
# The sides take turns (Quorin, FreeRADIUS, floor, Quorin, ...) ROUNDS times;
# prints the median rate of each, their ratios, the CPU time per request of
# each server, of the slapd behind it and of the load tool (from
# /proc/PID/stat and the tool's own rusage), and the resident memory (VmHWM
# and VmRSS after the load) of both servers.
#   bench/radius_logon_bench.sh [REQUESTS (8000)] [IN_FLIGHT (32)] [ROUNDS (3)] [THREADS (4)]
# FreeRADIUS runs with 32 to 64 threads and 32 to 64 LDAP connections, more
# than the requests in flight, so neither pool caps it.
# FLOOR_OPS=2: the floor makes only the search and the bind (FreeRADIUS's
# shape), to show what two operations allow.
# GROUP_TYPES=N writes groupTypes=N for Quorin's directory (default: not
# written, so 7: three member searches per logon). The FreeRADIUS side reads
# no groups, so GROUP_TYPES=0 compares equal work.
# With SLAPD_STATS=1 slapd logs its operations, and the directory operations
# per request of each side are printed too; ASX_BENCH_KEEP=1 keeps the folder.
# IDLE_SECONDS=N (default 0: not measured): after the load, once Quorin's
# request threads ended (they are kept 5 seconds), how often its threads
# give up their core in N seconds without requests (wake-ups of an idle
# gateway), from the context switch counts in /proc/PID/task/*/status.
# Needs the build (build/quorin/Quorin, build/tools/asx-encrypt,
# build/bench/radius_load, build/bench/ldap_ops_load) and the packages slapd, freeradius,
# freeradius-ldap, freeradius-utils.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$(pwd)
N=${1:-8000}
P=${2:-32}
ROUNDS=${3:-3}
THREADS=${4:-4}
LOAD=build/bench/radius_load
FLOOR=build/bench/ldap_ops_load
FLOOR_OPS=${FLOOR_OPS:-3}
for tool in "$LOAD" "$FLOOR"; do [ -x "$tool" ] || { echo "build $tool first" >&2; exit 1; }; done
W=$(mktemp -d /tmp/radius-bench.XXXXXX)
SECRET=bench-$(openssl rand -hex 8)
. bench/quorin_bench_config.sh
LDAP_PORT=$(port SOCK_STREAM); LDAPS_PORT=$(port SOCK_STREAM); PROXY_PORT=$(port SOCK_STREAM)
Q_PORT=$(port SOCK_DGRAM); Q_ACCT=$(port SOCK_DGRAM); F_PORT=$(port SOCK_DGRAM); F_ACCT=$(port SOCK_DGRAM)
QPID=""; FPID=""
cleanup() {
  [ -n "$QPID" ] && kill "$QPID" 2>/dev/null || true
  [ -n "$FPID" ] && kill "$FPID" 2>/dev/null || true
  [ -f "$W/ldap/slapd.pid" ] && kill "$(cat "$W/ldap/slapd.pid")" 2>/dev/null || true
  sleep 0.3
  if [ -n "${ASX_BENCH_KEEP:-}" ]; then echo "kept: $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT

tests/support/start-slapd.sh "$W/ldap" "$LDAP_PORT" "$LDAPS_PORT" >/dev/null

# Quorin: only the RADIUS gateway, verifying in the process against the slapd.
quorin_bench_config "$W/q" --ldap-port "$LDAP_PORT" --proxy-port "$PROXY_PORT" --radius "$Q_PORT" "$Q_ACCT" "$SECRET" \
  --no-token-listener --group-types "${GROUP_TYPES:-}"
quorin_bench_start "$W/q"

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
                        max = 64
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
max_servers = 64
min_spare_servers = 8
max_spare_servers = 64
max_requests_per_server = 0'
RADIUS_SECRET=$SECRET RADIUS_SITE=$SITE RADIUS_THREAD_POOL=$POOL RADIUS_REQUIRE_MA=yes RADIUS_AUTH_LOG=no \
  tests/support/start-freeradius.sh "$F" "$F_PORT" "$F_ACCT" >"$W/f-start.txt" || { cat "$W/f-start.txt" >&2; exit 1; }
FPID=$(cat "$F/run/radiusd.pid")


# One logon must succeed on each before the clock runs (both log errors only,
# so readiness is an answer).
for target in "127.0.0.1:$Q_PORT" "127.0.0.1:$F_PORT"; do
  ok=0
  for _ in $(seq 1 100); do
    if printf 'User-Name = "alice"\nUser-Password = "Passw0rd!"\nMessage-Authenticator = 0x00\n' |
        radclient -q -t 2 -r 1 "$target" auth "$SECRET" >/dev/null 2>&1; then ok=1; break; fi
    sleep 0.1
  done
  [ $ok = 1 ] || { echo "no Access-Accept from $target" >&2; tail -20 "$F/log/radius.log" "$W/q/out.txt" "$W/q/log/"*.log >&2 || true; exit 1; }
done

SLAPD_PID=$(cat "$W/ldap/slapd.pid")
TCK=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks, all threads
mem() { awk '/VmHWM|VmRSS/ {printf "%s %d MiB  ", $1, $2/1024}' "/proc/$1/status"; }

ops() { # operations slapd logged so far (SLAPD_STATS=1)
  grep -cE ' (BIND dn=.* method=|SRCH base=|MOD dn=|UNBIND)' "$W/ldap/stats.log" 2>/dev/null || echo 0
}

# One measured run: "rate server_ms slapd_ms tool_ms unsigned ops" (CPU milliseconds
# per request; answers without a Message-Authenticator; slapd operations).
measure() { # target server-pid-or-"" tool-command...
  local target=$1 pid=$2 s0=0 d0 s1=0 d1 out o0 o1
  shift 2
  o0=$(ops); [ -z "$pid" ] || s0=$(cpu "$pid"); d0=$(cpu "$SLAPD_PID")
  out=$("$@") || echo "not every request accepted by $target: $out" >&2
  [ -z "$pid" ] || s1=$(cpu "$pid"); d1=$(cpu "$SLAPD_PID"); o1=$(ops)
  python3 - "$out" "$((s1 - s0))" "$((d1 - d0))" "$TCK" "$N" "$((o1 - o0))" <<'PY'
import sys
kv = dict(p.split('=') for p in sys.argv[1].split())
server, slapd, tck, n = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ms = lambda ticks: ticks * 1000.0 / tck / n
print(kv['rate'], f"{ms(server):.3f}", f"{ms(slapd):.3f}", kv['cpu_ms'], kv.get('without_message_authenticator', 0),
      f"{(int(sys.argv[6]) - int(kv.get('untimed_ops', 0))) / n:.2f}")
PY
}
run() { # port server-pid
  measure "127.0.0.1:$1" "$2" "$LOAD" "127.0.0.1:$1" "$SECRET" --requests "$N" --in-flight "$P" --threads "$THREADS"
}
# The floor: the same logons in flight, straight at the slapd (no server of its
# own), searching as Quorin does with the configuration written above (its
# searches ask for uid and cn, as SLAPD_STATS=1 shows).
floor() { # requests
  "$FLOOR" "127.0.0.1:$LDAP_PORT" --requests "$1" --in-flight "$P" --threads "$THREADS" --ops "$FLOOR_OPS" \
    --base dc=example,dc=com --object-class inetOrgPerson --prefix uid= --attributes uid,cn \
    --system-dn cn=admin,dc=example,dc=com --system-password adminpw
}

# Unmeasured: fills thread and connection pools on both sides.
for port in "$Q_PORT" "$F_PORT"; do
  "$LOAD" "127.0.0.1:$port" "$SECRET" --requests $((N / 4 + 1)) --in-flight "$P" --threads "$THREADS" >/dev/null ||
    echo "warm-up against 127.0.0.1:$port had failures" >&2
done
floor $((N / 4 + 1)) >/dev/null || echo "warm-up of the directory floor had failures" >&2

Q_RUNS=(); F_RUNS=(); D_RUNS=()
for _ in $(seq 1 "$ROUNDS"); do
  Q_RUNS+=("$(run "$Q_PORT" "$QPID")")
  F_RUNS+=("$(run "$F_PORT" "$FPID")")
  D_RUNS+=("$(measure "the directory floor" "" floor "$N")")
done

echo "requests: $ROUNDS x $N PAP logons of alice per side, $P in flight over $THREADS load threads, same slapd"
echo "Quorin groupTypes: ${GROUP_TYPES:-7 (default)}"
python3 - "$QPID" "$FPID" "$(mem $QPID)" "$(mem $FPID)" "${#Q_RUNS[@]}" "$FLOOR_OPS" \
    "${Q_RUNS[@]}" "${F_RUNS[@]}" "${D_RUNS[@]}" <<'PY'
import statistics, sys
n = int(sys.argv[5])
runs = [list(map(float, r.split())) for r in sys.argv[7:]]
q, f, d = runs[:n], runs[n:2 * n], runs[2 * n:]
def med(rs, i): return statistics.median(r[i] for r in rs)
def line(name, rs, m):
    rates = " ".join(f"{r[0]:.0f}" for r in rs)
    tool_cores = med(rs, 3) * med(rs, 0) / 1000
    print(f"{name}: {med(rs,0):.0f} requests/s (runs {rates})")
    print(f"  CPU per request: server {med(rs,1):.3f} ms, slapd {med(rs,2):.3f} ms, "
          f"load tool {med(rs,3):.3f} ms ({tool_cores:.2f} cores)")
    print(f"  answers without a Message-Authenticator: {sum(int(r[4]) for r in rs)}   {m}")
    if med(rs, 5) > 0: print(f"  slapd operations per request (bind, search, modify, unbind): {med(rs,5):.2f}")
line("Quorin RADIUS gateway", q, sys.argv[3])
line("FreeRADIUS + rlm_ldap", f, sys.argv[4])
print(f"ratio Quorin/FreeRADIUS: {med(q,0)/med(f,0):.2f}")
shape = "search, bind, read" if sys.argv[6] == "3" else "search, bind"
rates = " ".join(f"{r[0]:.0f}" for r in d)
print(f"directory floor (ldap_ops_load, {shape} per logon): {med(d,0):.0f} requests/s (runs {rates})")
print(f"  CPU per request: slapd {med(d,2):.3f} ms, client {med(d,3):.3f} ms ({med(d,3) * med(d,0) / 1000:.2f} cores)")
if med(d, 5) > 0: print(f"  slapd operations per request (bind, search, modify, unbind): {med(d,5):.2f}")
print(f"ratio floor/FreeRADIUS: {med(d,0)/med(f,0):.2f}")
print(f"ratio Quorin/floor: {med(q,0)/med(d,0):.2f}")
PY

if [ "${IDLE_SECONDS:-0}" -gt 0 ]; then
  switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
  sleep 7
  t0=$(ls /proc/"$QPID"/task | wc -l); c0=$(switches "$QPID")
  sleep "$IDLE_SECONDS"
  t1=$(ls /proc/"$QPID"/task | wc -l); c1=$(switches "$QPID")
  python3 -c "import sys; print(f'Quorin idle: {(int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]):.1f} context switches/s '
                                f'over {sys.argv[3]} s ({sys.argv[4]} threads before, {sys.argv[5]} after)')" \
    "$c0" "$c1" "$IDLE_SECONDS" "$t0" "$t1"
fi
