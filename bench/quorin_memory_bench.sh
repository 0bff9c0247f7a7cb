#!/bin/bash
# Quorin's resident memory with the token-protocol listener and both gateways
# (RADIUS and LDAP standalone) enabled, verifying against a private slapd:
# idle after one logon on each road, then the peak (VmHWM) while 64 clients
# log on at once (64 RADIUS PAP requests in flight and 64 LDAP clients each
# binding and searching in a loop), with the load average at the start and
# the end.
#   bench/quorin_memory_bench.sh [SECONDS_OF_LOAD (5)]
# Needs the build (build/quorin/Quorin, build/tools/asx-encrypt) and the
# packages slapd, ldap-utils, freeradius-utils, openssl. ASX_BENCH_KEEP=1
# keeps the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_OF_LOAD=${1:-5}
C=64
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
W=$(mktemp -d /tmp/quorin-mem.XXXXXX)
SECRET=bench-$(openssl rand -hex 8)
. bench/quorin_bench_config.sh
LDAP_PORT=$(port SOCK_STREAM); LDAPS_PORT=$(port SOCK_STREAM); PROXY_PORT=$(port SOCK_STREAM)
GW_PORT=$(port SOCK_STREAM); R_PORT=$(port SOCK_DGRAM); R_ACCT=$(port SOCK_DGRAM)
QPID=""; LOADERS=()
cleanup() { bench_cleanup "${LOADERS[@]}" "$QPID"; }
trap cleanup EXIT

tests/support/start-slapd.sh "$W/ldap" "$LDAP_PORT" "$LDAPS_PORT" >/dev/null
quorin_bench_config "$W/q" --ldap-port "$LDAP_PORT" --proxy-port "$PROXY_PORT" --radius "$R_PORT" "$R_ACCT" "$SECRET" \
  --pki --ldap-gateway "$GW_PORT"
quorin_bench_start "$W/q"

radius() { printf 'User-Name = "alice"\nUser-Password = "Passw0rd!"\nMessage-Authenticator = 0x00\n' |
  radclient -q -t 2 -r 1 "127.0.0.1:$R_PORT" auth "$SECRET" >/dev/null 2>&1; }
ldap() { ldapsearch -x -LLL -o nettimeout=5 -H "ldap://127.0.0.1:$GW_PORT" -D "uid=alice,ou=people,dc=example,dc=com" \
  -w 'Passw0rd!' -b dc=example,dc=com '(uid=alice)' memberOf >/dev/null 2>&1; }
ready=0
for _ in $(seq 1 100); do
  if radius && ldap; then ready=1; break; fi
  sleep 0.1
done
[ $ready = 1 ] || { echo "Quorin did not answer on both gateways" >&2; tail -20 "$W/q/out.txt" "$W/q/log/"*.log >&2 || true; exit 1; }
sleep 1
kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
IDLE=$(kb "$QPID" VmRSS)

REQ="$W/requests.txt"
for _ in $(seq 1 200000); do printf 'User-Name = "alice"\nUser-Password = "Passw0rd!"\nMessage-Authenticator = 0x00\n\n'; done > "$REQ"
radclient -q -p "$C" -t 5 -r 1 -f "$REQ" "127.0.0.1:$R_PORT" auth "$SECRET" >/dev/null 2>&1 &
LOADERS+=($!)
for _ in $(seq 1 "$C"); do
  (while :; do ldap && printf . >>"$W/ldap-ok" || true; done) &
  LOADERS+=($!)
done
PEAK_RSS=0
for _ in $(seq 1 $((SECONDS_OF_LOAD * 10))); do
  r=$(kb "$QPID" VmRSS); [ "$r" -gt "$PEAK_RSS" ] && PEAK_RSS=$r
  sleep 0.1
done
HWM=$(kb "$QPID" VmHWM)
THREADS=$(kb "$QPID" Threads)
for p in "${LOADERS[@]}"; do kill "$p" 2>/dev/null || true; done
LOADERS=()
echo "load average at the start: $LOAD_START"
echo "Quorin, token listener + RADIUS + LDAP gateways, same slapd (a fresh process: its peak is this run's)"
echo "LDAP bind + search logons completed under load: $(stat -c %s "$W/ldap-ok" 2>/dev/null || echo 0)"
python3 -c "print(f'idle VmRSS: {$IDLE/1024:.1f} MiB')"
python3 -c "print(f'under $C clients for ${SECONDS_OF_LOAD}s: VmRSS peak {$PEAK_RSS/1024:.1f} MiB, VmHWM {$HWM/1024:.1f} MiB, threads {$THREADS}')"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
