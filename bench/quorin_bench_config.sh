# Sourced by the benchmark scripts (bash, from the top of the tree): the one
# writer of the Quorin installation they start against their private slapd.

# A free 127.0.0.1 port: port SOCK_STREAM | SOCK_DGRAM
port() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,getattr(socket,sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }

# Writes DIR/conf/asxprofiles.conf (secrets encrypted with build/tools/asx-encrypt):
# the RADIUS gateway verifying in the process against the slapd as
# cn=admin,dc=example,dc=com, searching for inetOrgPerson entries below
# dc=example,dc=com.
#   quorin_bench_config DIR --ldap-port P --proxy-port P --radius PORT ACCT SECRET
#     [--pki]                the token listener with DIR/cert from scripts/make-pki
#     [--no-token-listener]  only the gateways listen
#     [--ldap-gateway PORT]  the LDAP gateway too, standalone
#     [--group-types N]      groupTypes=N for the directory; an empty N leaves
#                            the line blank (the default, 7)
quorin_bench_config() {
  local dir=$1 ldap_port="" proxy_port="" r_port="" r_acct="" secret="" pki="" token=1 gw_port="" gt_slot="" gt=""
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --ldap-port) ldap_port=$2; shift 2 ;;
      --proxy-port) proxy_port=$2; shift 2 ;;
      --radius) r_port=$2; r_acct=$3; secret=$4; shift 4 ;;
      --pki) pki=1; shift ;;
      --no-token-listener) token=0; shift ;;
      --ldap-gateway) gw_port=$2; shift 2 ;;
      --group-types) gt_slot=1; gt=$2; shift 2 ;;
      *) echo "quorin_bench_config: unknown option $1" >&2; return 1 ;;
    esac
  done
  mkdir -p "$dir"/{conf,log,db,cert}
  local listener=""
  if [ -n "$pki" ]; then
    local p12
    p12=$(scripts/make-pki "$dir" | sed -n 's/^p12-password=//p')
    listener+=$'\n'"tlsPkcs12Password=\"$(printf '%s' "$p12" | build/tools/asx-encrypt)\""
  fi
  [ "$token" = 0 ] && listener+=$'\n'"enableAmbrelProxyListener=0x0"
  listener+=$'\n'"enableRADIUSGatewayListener=0x1"
  [ -n "$gw_port" ] && listener+=$'\n'"enableLDAPGatewayListener=0x1"
  local directory=""
  [ -n "$gt_slot" ] && directory=$'\n'"${gt:+groupTypes=$(printf '0x%x' "$gt")}"
  local admin_enc secret_enc
  admin_enc=$(printf '%s' adminpw | build/tools/asx-encrypt)
  secret_enc=$(printf '%s' "$secret" | build/tools/asx-encrypt)
  local A='HKLM\SOFTWARE\Pellarin\ASXProfile 501'
  local R='HKLM\SOFTWARE\Pellarin\ASXProfile 141'
  local G='HKLM\SOFTWARE\Pellarin\ASXProfile 121'
  {
    cat <<CONF
[HKLM\\SOFTWARE\\Pellarin]

[$A]

[$A\\Log]

logLevel=0x1

[$A\\AmbrelProxy]

listenerPort=$proxy_port$listener

[$A\\LogonPolicy]

enableMFA=0x0

[$A\\LDAP]

[$A\\LDAP\\Servers]

[$A\\LDAP\\Servers\\1_127.0.0.1]

port=$ldap_port
baseDN="dc=example,dc=com"
userObjectClass="inetOrgPerson"
searchForUser=0x1
systemUserDN="cn=admin,dc=example,dc=com"
systemUserPassword="$admin_enc"
timeout=0x5$directory

[$R]

[$R\\Log]

logLevel=0x1

[$R\\RADIUSGateway]

port=$r_port
portAcct=$r_acct
sharedSecret="$secret_enc"
syncProxy1=""
requireMessageAuthenticator=0x1
CONF
    [ -z "$gw_port" ] || cat <<CONF

[$G]

[$G\\Log]

logLevel=0x1

[$G\\LDAPGateway]

listenerMode=0x1
mode=0x0
listenerPortLDAP=$gw_port
baseDN="dc=example,dc=com"
syncProxy1=""
CONF
  } > "$dir/conf/asxprofiles.conf"
}

# Starts build/quorin/Quorin on the installation in DIR (output in DIR/out.txt)
# and sets QPID; call it in the script's own shell, not in $( ).
quorin_bench_start() {
  ASX70_ROOT="$1" build/quorin/Quorin >"$1/out.txt" 2>&1 &
  QPID=$!
}

# Waits up to 10 s until a RADIUS server at HOST:PORT accepts alice's PAP
# logon (servers that log errors only are ready when they answer); false
# when none came.
radius_ready() { # HOST:PORT SECRET
  for _ in $(seq 1 100); do
    if printf 'User-Name = "alice"\nUser-Password = "Passw0rd!"\nMessage-Authenticator = 0x00\n' |
        radclient -q -t 2 -r 1 "$1" auth "$2" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# For a script's EXIT trap: ends the processes named and the slapd of the
# folder $W, then removes $W unless ASX_BENCH_KEEP is set.
bench_cleanup() { # PID...
  local p
  for p in "$@"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  [ -f "$W/ldap/slapd.pid" ] && kill "$(cat "$W/ldap/slapd.pid")" 2>/dev/null || true
  sleep 0.3
  if [ -n "${ASX_BENCH_KEEP:-}" ]; then echo "kept: $W"; else rm -rf "$W"; fi
}
