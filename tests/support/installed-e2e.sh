#!/bin/bash
# The installed system end to end, without systemd: Quorin and Talvex run
# from PREFIX as the service user, against a private slapd on high ports.
#   - the console signs in its built-in user with the password that the
#     installation printed (FIRST_PASSWORD), and refuses a wrong one;
#   - it signs in the admin alice through Quorin with her TOTP code from
#     oathtool, and refuses a wrong code and a user outside adminGroup;
#   - grace, who has no device, enrols a TOTP device through the portal's
#     /enroll/ routes (the QR code read by zbarimg);
#   - grace then logs on with codes from oathtool through quorin-logon, the
#     RADIUS gateway (radtest) and the LDAP gateway (ldapsearch), and
#     without a code on none of them.
# The configuration keeps the installation's own enciphered PKI password.
#   installed-e2e.sh PREFIX WORK FIRST_PASSWORD
set -euo pipefail
PREFIX=$1
W=$2
FIRST_PASSWORD=$3
HERE=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; for f in "$PREFIX"/log/*.log "$W"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 25 "$f" >&2; }; done; exit 1; }
port() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,getattr(socket,sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
AS_SERVICE=(setpriv --reuid asx70 --regid asx70 --init-groups env -i PATH=/usr/bin:/bin ASX70_ROOT="$PREFIX")

PORT=$(port SOCK_STREAM); LDAP_PORT=$(port SOCK_STREAM); LDAPS_PORT=$(port SOCK_STREAM)
GW_PORT=$(port SOCK_STREAM); WEB_PORT=$(port SOCK_STREAM); R_PORT=$(port SOCK_DGRAM); R_ACCT=$(port SOCK_DGRAM)
PIDS=()
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  [ -f "$W/ldap/slapd.pid" ] && kill "$(cat "$W/ldap/slapd.pid")" 2>/dev/null || true
}
trap stop_all EXIT

"$HERE/start-slapd.sh" "$W/ldap" "$LDAP_PORT" "$LDAPS_PORT" >/dev/null
ldapadd -x -H "ldap://127.0.0.1:$LDAP_PORT" -D cn=admin,dc=example,dc=com -w adminpw >/dev/null <<LDIF
dn: cn=mfa,ou=groups,dc=example,dc=com
objectClass: groupOfNames
cn: mfa
member: uid=alice,ou=people,dc=example,dc=com
member: uid=grace,ou=people,dc=example,dc=com
LDIF

CONF="$PREFIX/conf/asxprofiles.conf"
# The installation's own values, as its first setup wrote them.
get() { S="[$1]" K="$2" awk '/^\[/ { inside = ($0 == ENVIRON["S"]); next }
  inside && index($0, ENVIRON["K"] "=") == 1 { print substr($0, length(ENVIRON["K"]) + 2); exit }' "$CONF"; }
P='HKLM\SOFTWARE\Pellarin\ASXProfile 501'
TLS_PW=$(get "$P\\AmbrelProxy" tlsPkcs12Password)
WEB_PW=$(get "$P\\WebMgmt" listenerPkcs12Password)
SYNC_PW=$(get "$P\\WebMgmt" syncClientPkcs12Password)
DEFAULT_PW=$(get "$P\\WebMgmt" defaultPassword)
GW_PW=$(get 'HKLM\SOFTWARE\Pellarin\ASXProfile 121\LDAPGateway' listenerPkcs12Password)
[ "$GW_PW" = "$TLS_PW" ] || fail "the LDAP gateway's certificate password is not the installation's"
[[ "$TLS_PW" == '"{QLC8}'* && "$DEFAULT_PW" == '"{QLC8}'* ]] || fail "the first setup wrote no enciphered passwords"
enc() { printf '%s' "$1" | "${AS_SERVICE[@]}" "$PREFIX/bin/tools/asx-encrypt"; }
SECRET=$(openssl rand -hex 12)
ADMIN_ENC=$(enc adminpw)
SECRET_ENC=$(enc "$SECRET")

# alice (group admins, console administrators) has a TOTP device; grace is in
# the group mfa, which asks for TOTP, and has none yet.
ALICE_TOTP=$(head -c 20 /dev/urandom | base32 | tr -d '=')
sqlite3 "$PREFIX/db/AccountMgmt.db" <<SQL
CREATE TABLE if not exists Users(name TEXT, dn TEXT, objectGUID TEXT, ama TEXT, source TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE if not exists Groups(name TEXT, dn TEXT, objectGUID TEXT, amca TEXT, source TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP);
INSERT INTO Users(name, dn, ama) VALUES('alice', 'uid=alice,ou=people,dc=example,dc=com', 'VAM1:A0:Malice;totp;6;SHA1;30;0;$ALICE_TOTP:');
INSERT INTO Groups(name, dn, amca) VALUES('mfa', 'cn=mfa,ou=groups,dc=example,dc=com', 'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3');
SQL
chown asx70:asx70 "$PREFIX/db/AccountMgmt.db"; chmod 600 "$PREFIX/db/AccountMgmt.db"

G='HKLM\SOFTWARE\Pellarin\ASXProfile 121'
R='HKLM\SOFTWARE\Pellarin\ASXProfile 141'
# allowTOTPReuse: the three roads of one logon take the same code.
cat > "$CONF.new" <<CONF
[HKLM\\SOFTWARE\\Pellarin]

[$P]

[$P\\Log]

logLevel=0x7

[$P\\AmbrelProxy]

listenerPort=$PORT
listenerInterface="127.0.0.1"
tlsPkcs12Password=$TLS_PW
enableRADIUSGatewayListener=0x1
enableLDAPGatewayListener=0x1

[$P\\LogonPolicy]

enableMFA=0x40000003
accountMgmtSource=0x1
allowTOTPReuse=0x1
OTPIssuer="e2e"

[$P\\LDAP]

[$P\\LDAP\\Servers]

[$P\\LDAP\\Servers\\001_127.0.0.1]

port=$LDAP_PORT
baseDN="dc=example,dc=com"
userObjectClass="inetOrgPerson"
searchForUser=0x1
systemUserDN="cn=admin,dc=example,dc=com"
systemUserPassword="$ADMIN_ENC"
groupTypes=0x17
timeout=0x5
serverType=0x3

[$P\\WebMgmt]

listenerBindAddress="127.0.0.1"
listenerPortHTTP=0x0
listenerPortHTTPS=$WEB_PORT
listenerPkcs12Password=$WEB_PW
syncClientPkcs12Password=$SYNC_PW
adminGroup="admins"
enableDefaultUser=0x1
defaultUser="admin"
defaultPassword=$DEFAULT_PW

[$P\\WebMgmt\\Log]

logLevel=0x7

[$P\\Variables]

[$P\\Variables\\BeforeSync]

[$P\\Variables\\BeforeSync\\10___GROUP__]

source="%LDAPUser:__GROUP__[]%"
transmitDestination=0x3

[$G]

[$G\\LDAPGateway]

listenerMode=0x1
mode=0x0
listenerInterface="127.0.0.1"
listenerPortLDAP=$GW_PORT
listenerPkcs12Password=$GW_PW
baseDN="dc=example,dc=com"
syncProxy1=""

[$R]

[$R\\RADIUSGateway]

listenerInterface="127.0.0.1"
port=$R_PORT
portAcct=$R_ACCT
sharedSecret="$SECRET_ENC"
syncProxy1=""
requireMessageAuthenticator=0x1
CONF
chown asx70:asx70 "$CONF.new"; chmod 600 "$CONF.new"; mv -f "$CONF.new" "$CONF"

# Both programs from the installed layout, as the units start them (setpriv
# and env exec the program, so these are the programs' own process IDs).
cd /
"${AS_SERVICE[@]}" "$PREFIX/bin/quorin/Quorin" >"$W/quorin.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 150); do grep -q "Startup succeeded" "$PREFIX/log/NaxRadiusGateway.log" 2>/dev/null && break; sleep 0.1; done
grep -q "Startup succeeded" "$PREFIX/log/NaxAPX.log" 2>/dev/null || fail "the installed Quorin did not start"
[ "$(readlink "/proc/${PIDS[0]}/exe")" = "$PREFIX/bin/quorin/Quorin" ] || fail "process ${PIDS[0]} is not Quorin"
[ "$(stat -c %U "/proc/${PIDS[0]}")" = asx70 ] || fail "Quorin does not run as asx70"
"${AS_SERVICE[@]}" "$PREFIX/bin/talvex/Talvex" >"$W/talvex.out" 2>&1 &
PIDS+=($!)
CA="$PREFIX/cert/ca.cer"
for _ in $(seq 1 150); do
  curl -s -o /dev/null --cacert "$CA" "https://127.0.0.1:$WEB_PORT/version" && break
  sleep 0.1
done
grep -q "Startup succeeded" "$PREFIX/log/Talvex.log" 2>/dev/null || fail "the installed Talvex did not start"
[ ! -s "$PREFIX/WebMgmtLastError.txt" ] || fail "Talvex's last error: $(cat "$PREFIX/WebMgmtLastError.txt")"

# JSON posts to the console over HTTPS, trusting the installation's own CA.
api() { curl -sS --max-time 30 --cacert "$CA" "https://127.0.0.1:$WEB_PORT$1" -H 'Content-Type: application/json' -d "$2"; }
sign_in() { api /mgmt/signIn "$(jq -cn --arg u "$1" --arg p "$2" --arg t "$3" '{user:$u,password:$p,authType:$t}')"; }
result() { jq -r '.result // "none"' <<<"$1"; }
# A TOTP code of the current step, away from the step's last seconds.
totp() {
  local left=$((30 - $(date +%s) % 30))
  [ $left -gt 6 ] || sleep $left
  oathtool --totp -b "$1"
}

a=$(sign_in admin "$FIRST_PASSWORD" "Internal authentication")
[ "$(result "$a")" = SUCCESS ] || fail "the printed first password does not sign in: $a"
a=$(sign_in admin "${FIRST_PASSWORD}x" "Internal authentication")
[ "$(result "$a")" = APX_AUTH ] || fail "a wrong built-in password signed in: $a"

code=$(totp "$ALICE_TOTP")
a=$(sign_in alice 'Passw0rd!' "Proxy authentication")
[ "$(result "$a")" != SUCCESS ] || fail "alice signed in without her code: $a"
wrong=$(printf '%06d' $(( (10#$code + 1) % 1000000 )))
a=$(sign_in alice "Passw0rd!$wrong" "Proxy authentication")
[ "$(result "$a")" != SUCCESS ] || fail "alice signed in with a wrong code: $a"
a=$(sign_in alice "Passw0rd!$code" "Proxy authentication")
[ "$(result "$a")" = SUCCESS ] || fail "alice did not sign in through Quorin with her code: $a"
session=$(jq -r .sessionID <<<"$a")
[[ "$session" =~ ^[0-9a-f-]{36}$ ]] || fail "no session: $a"
a=$(api /mgmt/getConfig2 "$(jq -cn --arg s "$session" '{sessionID:$s}')")
[ "$(result "$a")" = SUCCESS ] || fail "alice's session reads no configuration: $(head -c 300 <<<"$a")"
a=$(sign_in henry 'Passw0rd!' "Proxy authentication")
[ "$(result "$a")" != SUCCESS ] || fail "henry, outside adminGroup, signed in: $a"

# grace enrols: sign-in, the QR code, the first code.
a=$(api /enroll/enrollSignIn "$(jq -cn '{user:"grace",password:"Passw0rd!"}')")
[ "$(result "$a")" = SUCCESS ] || fail "grace's portal sign-in: $a"
[ "$(jq -r .enrollType <<<"$a")" = totp ] || fail "grace's group does not enrol TOTP: $a"
esession=$(jq -r .sessionID <<<"$a")
a=$(api /enroll/enrollOTPPrepare "$(jq -cn --arg s "$esession" '{sessionID:$s}')")
[ "$(result "$a")" = SUCCESS ] || fail "enrollOTPPrepare: $(head -c 300 <<<"$a")"
jq -r .qrCode <<<"$a" | base64 -d > "$W/qr.bmp"
uri=$(zbarimg --quiet --raw "$W/qr.bmp" 2>/dev/null)
[[ "$uri" == otpauth://totp/grace\?secret=* ]] || fail "QR code: $uri"
GRACE_TOTP=$(sed 's/.*[?&]secret=\([A-Z2-7]*\).*/\1/' <<<"$uri")
a=$(api /enroll/enrollOTP "$(jq -cn --arg s "$esession" '{sessionID:$s,otp:"000000"}')")
[ "$(result "$a")" != SUCCESS ] || fail "a wrong first code enrolled: $a"
a=$(api /enroll/enrollOTP "$(jq -cn --arg s "$esession" --arg c "$(totp "$GRACE_TOTP")" '{sessionID:$s,otp:$c}')")
[ "$(result "$a")" = SUCCESS ] || fail "grace's enrolment: $a"

# grace logs on through every road with a code of the enrolled device.
logon() {
  "$PREFIX/bin/tools/quorin-logon" --port "$PORT" --p12 "$PREFIX/cert/client.p12" \
    --p12-password "$(cat "$PREFIX/cert/p12-password")" --ca "$CA" --user grace --password "$1"
}
radius() { radtest grace "$1" "127.0.0.1:$R_PORT" 0 "$SECRET" 2>&1 | grep -q 'Received Access-Accept'; }
ldap() {
  ldapsearch -x -LLL -o nettimeout=10 -H "ldap://127.0.0.1:$GW_PORT" -D uid=grace,ou=people,dc=example,dc=com \
    -w "$1" -b dc=example,dc=com '(uid=grace)' uid 2>/dev/null | grep -q '^uid: grace'
}
if logon 'Passw0rd!' >/dev/null 2>&1; then fail "grace logged on without a code"; fi
if radius 'Passw0rd!'; then fail "the RADIUS gateway accepted grace without a code"; fi
if ldap 'Passw0rd!'; then fail "the LDAP gateway bound grace without a code"; fi
code=$(totp "$GRACE_TOTP")
out=$(logon "Passw0rd!$code") || fail "quorin-logon with grace's code: $out"
radius "Passw0rd!$code" || fail "radtest with grace's code was not accepted"
ldap "Passw0rd!$code" || fail "ldapsearch with grace's code: the gateway did not bind her"
if grep -rqF "$GRACE_TOTP" "$PREFIX/log"; then fail "the enrolled secret reached a log"; fi
if grep -rqF "$FIRST_PASSWORD" "$PREFIX/log" "$PREFIX/conf"; then fail "the first password is stored or logged in the clear"; fi
echo "installed end to end: ok"
