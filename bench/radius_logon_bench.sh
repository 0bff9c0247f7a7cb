#!/bin/bash
# Access-Requests per second through Quorin's RADIUS gateway and, in the same
# run against the same private slapd, through FreeRADIUS with rlm_ldap; PAP
# logons of one sample user, several requests in flight, sent and checked by
# build/bench/radius_load (several threads and sockets, so that the load tool
# is not the limit; radclient only checks that each server answers).
# The sides take turns (Quorin, FreeRADIUS, Quorin, ...) ROUNDS times; prints
# the median rate of each, their ratio, the CPU time per request of each
# server, of the slapd behind it and of the load tool (from /proc/PID/stat
# and the tool's own rusage), and the resident memory (VmHWM and VmRSS after
# the load) of both servers.
#   bench/radius_logon_bench.sh [REQUESTS (8000)] [IN_FLIGHT (32)] [ROUNDS (3)] [THREADS (4)]
# FreeRADIUS runs with 32 to 64 threads and 32 to 64 LDAP connections, more
# than the requests in flight, so neither pool caps it.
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
# build/bench/radius_load) and the packages slapd, freeradius,
# freeradius-ldap, freeradius-utils.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$(pwd)
N=${1:-8000}
P=${2:-32}
ROUNDS=${3:-3}
THREADS=${4:-4}
LOAD=build/bench/radius_load
[ -x "$LOAD" ] || { echo "build $LOAD first" >&2; exit 1; }
W=$(mktemp -d /tmp/radius-bench.XXXXXX)
SECRET=bench-$(openssl rand -hex 8)
port() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,getattr(socket,sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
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
mkdir -p "$W/q"/{conf,log,db,cert}
ADMIN_ENC=$(printf '%s' adminpw | build/tools/asx-encrypt)
SECRET_ENC=$(printf '%s' "$SECRET" | build/tools/asx-encrypt)
A='HKLM\SOFTWARE\Pellarin\ASXProfile 501'
R='HKLM\SOFTWARE\Pellarin\ASXProfile 141'
cat > "$W/q/conf/asxprofiles.conf" <<CONF
[HKLM\\SOFTWARE\\Pellarin]

[$A]

[$A\\Log]

logLevel=0x1

[$A\\AmbrelProxy]

listenerPort=$PROXY_PORT
enableAmbrelProxyListener=0x0
enableRADIUSGatewayListener=0x1

[$A\\LogonPolicy]

enableMFA=0x0

[$A\\LDAP]

[$A\\LDAP\\Servers]

[$A\\LDAP\\Servers\\1_127.0.0.1]

port=$LDAP_PORT
baseDN="dc=example,dc=com"
userObjectClass="inetOrgPerson"
searchForUser=0x1
systemUserDN="cn=admin,dc=example,dc=com"
systemUserPassword="$ADMIN_ENC"
timeout=0x5
${GROUP_TYPES:+groupTypes=$(printf '0x%x' "$GROUP_TYPES")}

[$R]

[$R\\Log]

logLevel=0x1

[$R\\RADIUSGateway]

port=$Q_PORT
portAcct=$Q_ACCT
sharedSecret="$SECRET_ENC"
syncProxy1=""
requireMessageAuthenticator=0x1
CONF
ASX70_ROOT="$W/q" build/quorin/Quorin >"$W/q/out.txt" 2>&1 &
QPID=$!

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
run() { # port server-pid
  local s0 d0 s1 d1 out o0 o1
  o0=$(ops); s0=$(cpu "$2"); d0=$(cpu "$SLAPD_PID")
  out=$("$LOAD" "127.0.0.1:$1" "$SECRET" --requests "$N" --in-flight "$P" --threads "$THREADS") ||
    echo "not every request accepted by 127.0.0.1:$1: $out" >&2
  s1=$(cpu "$2"); d1=$(cpu "$SLAPD_PID"); o1=$(ops)
  python3 - "$out" "$((s1 - s0))" "$((d1 - d0))" "$TCK" "$N" "$((o1 - o0))" <<'PY'
import sys
kv = dict(p.split('=') for p in sys.argv[1].split())
server, slapd, tck, n = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ms = lambda ticks: ticks * 1000.0 / tck / n
print(kv['rate'], f"{ms(server):.3f}", f"{ms(slapd):.3f}", kv['cpu_ms'], kv['without_message_authenticator'],
      f"{int(sys.argv[6]) / n:.2f}")
PY
}

# Unmeasured: fills thread and connection pools on both sides.
for port in "$Q_PORT" "$F_PORT"; do
  "$LOAD" "127.0.0.1:$port" "$SECRET" --requests $((N / 4 + 1)) --in-flight "$P" --threads "$THREADS" >/dev/null ||
    echo "warm-up against 127.0.0.1:$port had failures" >&2
done

Q_RUNS=(); F_RUNS=()
for _ in $(seq 1 "$ROUNDS"); do
  Q_RUNS+=("$(run "$Q_PORT" "$QPID")")
  F_RUNS+=("$(run "$F_PORT" "$FPID")")
done

echo "requests: $ROUNDS x $N PAP logons of alice per side, $P in flight over $THREADS load threads, same slapd"
echo "Quorin groupTypes: ${GROUP_TYPES:-7 (default)}"
python3 - "$QPID" "$FPID" "$(mem $QPID)" "$(mem $FPID)" "${#Q_RUNS[@]}" "${Q_RUNS[@]}" "${F_RUNS[@]}" <<'PY'
import statistics, sys
n = int(sys.argv[5])
runs = [list(map(float, r.split())) for r in sys.argv[6:]]
q, f = runs[:n], runs[n:]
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
