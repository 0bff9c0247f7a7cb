#!/bin/bash
# Minimal FreeRADIUS 3.2 (Debian 12) upstream test server on 127.0.0.1, self-contained config in DIR.
# Usage: start-freeradius.sh DIR [AUTHPORT] [ACCTPORT]     (foreground alternative: freeradius -X -d DIR)
# These replace the defaults:
#   RADIUS_SECRET       the client secret (testing123)
#   RADIUS_USERS        the users file text (alice and bob)
#   RADIUS_SITE         the modules and server sections, listen blocks included
#                       (default: PAP, CHAP, EAP-MD5/TTLS and accounting on AUTHPORT/ACCTPORT)
#   RADIUS_REQUIRE_MA   require_message_authenticator of the client (no)
#   RADIUS_AUTH_LOG     a log line for every authentication (yes)
#   RADIUS_THREAD_POOL  the thread pool section's settings (8 to 32 threads)
# Stop: kill "$(cat DIR/run/radiusd.pid)"
set -euo pipefail
D=$(realpath -m "${1:?dir}"); AUTH=${2:-11812}; ACCT=${3:-11813}
SECRET=${RADIUS_SECRET:-testing123}
REQUIRE_MA=${RADIUS_REQUIRE_MA:-no}
AUTH_LOG=${RADIUS_AUTH_LOG:-yes}
rm -rf "$D"; mkdir -p "$D"/{run,log,acct,certs}
# server cert for EAP-TTLS (a CA + server cert; eapol_test checks it against ca.pem)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$D/certs/ca.key" -out "$D/certs/ca.pem" -days 30 -subj "/CN=RADIUS Test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$D/certs/server.key" -out "$D/certs/server.csr" -subj "/CN=radius.test" 2>/dev/null
printf 'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:radius.test\n' > "$D/certs/ext"
openssl x509 -req -in "$D/certs/server.csr" -CA "$D/certs/ca.pem" -CAkey "$D/certs/ca.key" -CAcreateserial -days 30 -extfile "$D/certs/ext" -out "$D/certs/server.pem" 2>/dev/null
if [ -n "${RADIUS_USERS:-}" ]; then printf '%s\n' "$RADIUS_USERS" > "$D/users"; else
cat > "$D/users" <<'EOF'
alice   Cleartext-Password := "alicepw"
        Reply-Message := "Hello alice", Class := "upstream-class"
bob     Cleartext-Password := "bobpw"
EOF
fi
default_site() {
cat <<EOF
modules {
        pap {
        }
        chap {
        }
        files {
                filename = $D/users
                acctusersfile = $D/acct_users
        }
        detail {
                filename = $D/acct/detail
                escape_filenames = no
                permissions = 0600
                header = "%t"
        }
        eap {
                default_eap_type = md5
                timer_expire = 60
                ignore_unknown_eap_types = no
                max_sessions = \${max_requests}
                md5 {
                }
                tls-config tls-common {
                        private_key_file = $D/certs/server.key
                        certificate_file = $D/certs/server.pem
                        ca_file = $D/certs/ca.pem
                        cipher_list = "DEFAULT"
                        tls_min_version = "1.2"
                        tls_max_version = "1.2"
                        ecdh_curve = ""
                }
                ttls {
                        tls = tls-common
                        default_eap_type = md5
                        virtual_server = "inner-tunnel"
                }
        }
}
server default {
        listen {
                type = auth
                ipaddr = 127.0.0.1
                port = $AUTH
        }
        listen {
                type = acct
                ipaddr = 127.0.0.1
                port = $ACCT
        }
        authorize {
                eap {
                        ok = return
                }
                files
                pap
                chap
        }
        authenticate {
                Auth-Type PAP {
                        pap
                }
                Auth-Type CHAP {
                        chap
                }
                eap
        }
        preacct {
                files
        }
        accounting {
                detail
        }
        post-auth {
        }
}
server inner-tunnel {
        authorize {
                files
                pap
        }
        authenticate {
                Auth-Type PAP {
                        pap
                }
        }
}
EOF
}
cat > "$D/radiusd.conf" <<EOF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
logdir = $D/log
raddbdir = $D
radacctdir = $D/acct
name = radiusd
confdir = $D
modconfdir = $D
run_dir = $D/run
db_dir = $D
libdir = /usr/lib/freeradius
pidfile = $D/run/radiusd.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 16384
hostname_lookups = no
log {
        destination = files
        file = $D/log/radius.log
        auth = $AUTH_LOG
        auth_badpass = no
        auth_goodpass = no
}
security {
        allow_core_dumps = no
        max_attributes = 200
        reject_delay = 0
        status_server = yes
}
thread pool {
${RADIUS_THREAD_POOL:-$(printf '%s\n' 'start_servers = 8' 'max_servers = 32' 'min_spare_servers = 4' 'max_spare_servers = 16' 'max_requests_per_server = 0')}
}
client localhost {
        ipaddr = 127.0.0.1
        secret = $SECRET
        require_message_authenticator = $REQUIRE_MA
        nas_type = other
}
${RADIUS_SITE:-$(default_site)}
EOF
touch "$D/acct_users"
freeradius -C -d "$D" >"$D/log/check.log" 2>&1 || { cat "$D/log/check.log"; exit 1; }
freeradius -d "$D"            # daemonizes; use 'freeradius -X -d DIR' (or -f) to stay in the foreground
for i in $(seq 1 100); do
  echo "Message-Authenticator = 0x00" | radclient -q -t 1 -r 1 127.0.0.1:$AUTH status "$SECRET" >/dev/null 2>&1 && break; sleep 0.05
done
echo "freeradius ready: auth 127.0.0.1:$AUTH acct 127.0.0.1:$ACCT secret=$SECRET pid=$(cat "$D/run/radiusd.pid") ca=$D/certs/ca.pem"
