#!/bin/bash
# Access-Requests per second through Quorin's RADIUS gateway and, in the same
# run against the same private slapd, through FreeRADIUS with rlm_ldap; PAP
# logons of one sample user, several requests in flight (radclient -p).
# Prints requests per second of both, their ratio and the resident memory
# (VmHWM and VmRSS after the load) of both servers.
#   bench/radius_logon_bench.sh [REQUESTS (2000)] [IN_FLIGHT (32)]
# With SLAPD_STATS=1 slapd logs its operations, and the directory operations
# per request of each load are printed too; ASX_BENCH_KEEP=1 keeps the folder.
# Needs the build (build/quorin/Quorin, build/tools/asx-encrypt) and the
# packages slapd, freeradius, freeradius-ldap, freeradius-utils.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$(pwd)
N=${1:-2000}
P=${2:-32}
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
                        start = 8
                        min = 8
                        max = 32
                        spare = 8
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
RADIUS_SECRET=$SECRET RADIUS_SITE=$SITE RADIUS_REQUIRE_MA=yes RADIUS_AUTH_LOG=no \
  tests/support/start-freeradius.sh "$F" "$F_PORT" "$F_ACCT" >"$W/f-start.txt" || { cat "$W/f-start.txt" >&2; exit 1; }
FPID=$(cat "$F/run/radiusd.pid")


# The request file: N logons of alice, each with a Message-Authenticator.
REQ="$W/requests.txt"
for _ in $(seq 1 "$N"); do printf 'User-Name = "alice"\nUser-Password = "Passw0rd!"\nMessage-Authenticator = 0x00\n\n'; done > "$REQ"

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

load() { # target -> requests per second; every answer must be an Access-Accept
  local t0 t1 out
  t0=$(date +%s.%N)
  out=$(radclient -s -p "$P" -t 5 -r 1 -f "$REQ" "$1" auth "$SECRET" 2>&1 || true)
  t1=$(date +%s.%N)
  local accepted
  accepted=$(printf '%s\n' "$out" | sed -n 's/^[[:space:]]*Accepted *: *\([0-9]*\).*/\1/p' | head -1)
  [ "${accepted:-0}" = "$N" ] || { echo "only ${accepted:-0} of $N accepted by $1" >&2; printf '%s\n' "$out" | tail -12 >&2; }
  python3 -c "print(f'{$N/($t1-$t0):.0f}')"
}
mem() { awk '/VmHWM|VmRSS/ {printf "%s %d MiB  ", $1, $2/1024}' "/proc/$1/status"; }

ops() { # operations slapd logged so far (SLAPD_STATS=1)
  grep -cE ' (BIND dn=.* method=|SRCH base=|MOD dn=|UNBIND)' "$W/ldap/stats.log" 2>/dev/null || echo 0
}
perRequest() { python3 -c "print(f'{($2-$1)/$N:.2f}')"; }
O0=$(ops)
Q_RATE=$(load "127.0.0.1:$Q_PORT")
O1=$(ops)
F_RATE=$(load "127.0.0.1:$F_PORT")
O2=$(ops)
echo "requests: $N PAP logons of alice, $P in flight, same slapd"
echo "Quorin RADIUS gateway: $Q_RATE requests/s   $(mem $QPID)"
echo "FreeRADIUS + rlm_ldap: $F_RATE requests/s   $(mem $FPID)"
python3 -c "print(f'ratio Quorin/FreeRADIUS: {$Q_RATE/$F_RATE:.2f}')"
if [ -n "${SLAPD_STATS:-}" ]; then
  echo "slapd operations per request (bind, search, modify, unbind): Quorin $(perRequest "$O0" "$O1"), FreeRADIUS $(perRequest "$O1" "$O2")"
fi
