#!/bin/bash
# Starts a throw-away OpenLDAP slapd on 127.0.0.1 with sample users and groups.
# Usage: start-slapd.sh DIR PORT TLSPORT        Stop: kill "$(cat DIR/slapd.pid)"
# TLS uses $SLAPD_CERT/$SLAPD_KEY when given, otherwise a self-signed DIR/tls.pem.
# $SLAPD_STATS=1: slapd logs every operation to DIR/stats.log.
# $SLAPD_EXTRA_CONF: slapd.conf lines placed before the database; SLAPD_ANON_READ=1: anonymous reads.
# Directory: dc=example,dc=com, admin cn=admin,dc=example,dc=com / $ADMINPW (adminpw),
# every user's password $USERPW (Passw0rd!).
#   alice   normal; groupOfNames admins, staff; groupOfUniqueNames auditors; posixGroup unix
#   bob     password expired, 2 grace logins     carol  expired, no grace (policy strict)
#   dave    must change after reset              erin   locked by the administrator
#   frank   expires in about 10 days             mallory  for lockout-by-failures tests
#   grace   normal, in no group                  henry  in the group "staff, ops" (comma in the DN)
#   ivan    memberOf names cn=contractors, an organizationalRole no member search finds
# Nested: groupOfNames allstaff has the member cn=staff (one level).
set -euo pipefail
D=$(realpath -m "${1:?dir}"); PORT=${2:?port}; SPORT=${3:?tlsport}
ADMINPW=${ADMINPW:-adminpw}; USERPW=${USERPW:-Passw0rd!}
rm -rf "$D"; mkdir -p "$D/db"
if [ -n "${SLAPD_CERT:-}" ]; then
  cp "$SLAPD_CERT" "$D/tls.pem"; cp "$SLAPD_KEY" "$D/tls.key"; cp "${SLAPD_CA:-$SLAPD_CERT}" "$D/ca.pem"
else
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$D/tls.key" -out "$D/tls.pem" -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
  cp "$D/tls.pem" "$D/ca.pem"
fi
READER=auth; [ "${SLAPD_ANON_READ:-}" = 1 ] && READER=read
HASH=$(slappasswd -h '{SSHA}' -s "$USERPW")
cat > "$D/slapd.conf" <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload ppolicy
moduleload memberof
pidfile  $D/slapd.pid
argsfile $D/slapd.args
TLSCertificateFile    $D/tls.pem
TLSCertificateKeyFile $D/tls.key
TLSCACertificateFile  $D/ca.pem
TLSVerifyClient never
${SLAPD_EXTRA_CONF:-}
database mdb
maxsize 104857600
suffix "dc=example,dc=com"
rootdn "cn=admin,dc=example,dc=com"
rootpw $ADMINPW
directory $D/db
index objectClass,uid,cn,member,uniqueMember,memberUid eq
overlay memberof
memberof-group-oc groupOfNames
memberof-member-ad member
memberof-memberof-ad memberOf
memberof-refint TRUE
overlay ppolicy
ppolicy_default "cn=default,ou=policies,dc=example,dc=com"
ppolicy_use_lockout
ppolicy_hash_cleartext
access to attrs=userPassword by self write by anonymous auth by * none
access to * by self write by users read by anonymous $READER
EOF
T80=$(date -u -d '80 days ago' +%Y%m%d%H%M%SZ); TNOW=$(date -u +%Y%m%d%H%M%SZ)
B=ou=people,dc=example,dc=com
user() { # uid uidNumber extra-lines...
  local u=$1 n=$2; shift 2
  printf 'dn: uid=%s,%s\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: %s\ncn: %s\nsn: %s\ngivenName: %s\nmail: %s@example.com\nuidNumber: %s\ngidNumber: 5000\nhomeDirectory: /home/%s\nuserPassword: %s\n' \
    "$u" "$B" "$u" "$u" "${u^}son" "${u^}" "$u" "$n" "$u" "$HASH"
  for l in "$@"; do printf '%s\n' "$l"; done; echo; }
{
cat <<EOF
dn: dc=example,dc=com
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: $B
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=example,dc=com
objectClass: organizationalUnit
ou: groups

dn: ou=policies,dc=example,dc=com
objectClass: organizationalUnit
ou: policies

dn: cn=contractors,ou=groups,dc=example,dc=com
objectClass: organizationalRole
cn: contractors

dn: cn=default,ou=policies,dc=example,dc=com
objectClass: device
objectClass: pwdPolicy
cn: default
pwdAttribute: userPassword
pwdMaxAge: 7776000
pwdExpireWarning: 1209600
pwdGraceAuthNLimit: 2
pwdInHistory: 3
pwdCheckQuality: 1
pwdMinLength: 8
pwdLockout: TRUE
pwdMaxFailure: 3
pwdLockoutDuration: 300
pwdFailureCountInterval: 300
pwdMustChange: TRUE
pwdAllowUserChange: TRUE
pwdSafeModify: FALSE

dn: cn=strict,ou=policies,dc=example,dc=com
objectClass: device
objectClass: pwdPolicy
cn: strict
pwdAttribute: userPassword
pwdMaxAge: 7776000
pwdGraceAuthNLimit: 0
pwdLockout: TRUE
pwdMaxFailure: 3

EOF
user alice   10001 "pwdChangedTime: $TNOW"
user bob     10002 "pwdChangedTime: 20000101000000Z"
user carol   10003 "pwdChangedTime: 20000101000000Z" "pwdPolicySubentry: cn=strict,ou=policies,dc=example,dc=com"
user dave    10004 "pwdChangedTime: $TNOW" "pwdReset: TRUE"
user erin    10005 "pwdChangedTime: $TNOW" "pwdAccountLockedTime: 000001010000Z"
user frank   10006 "pwdChangedTime: $T80"
user mallory 10007 "pwdChangedTime: $TNOW"
user grace   10008 "pwdChangedTime: $TNOW"
user henry   10009 "pwdChangedTime: $TNOW"
# ivan's group is named only by his memberOf value: no member search finds it.
user ivan    10010 "pwdChangedTime: $TNOW" "memberOf: cn=contractors,ou=groups,dc=example,dc=com"
} > "$D/base.ldif"
# Groups go in over LDAP after the start, so that the memberof overlay fills memberOf.
cat > "$D/groups.ldif" <<EOF
dn: cn=admins,ou=groups,dc=example,dc=com
objectClass: groupOfNames
cn: admins
member: uid=alice,$B

dn: cn=staff,ou=groups,dc=example,dc=com
objectClass: groupOfNames
cn: staff
member: uid=alice,$B
member: uid=bob,$B
member: uid=frank,$B

dn: cn=allstaff,ou=groups,dc=example,dc=com
objectClass: groupOfNames
cn: allstaff
member: cn=staff,ou=groups,dc=example,dc=com

dn: cn=staff\2C ops,ou=groups,dc=example,dc=com
objectClass: groupOfNames
cn: staff, ops
member: uid=henry,$B

dn: cn=auditors,ou=groups,dc=example,dc=com
objectClass: groupOfUniqueNames
cn: auditors
uniqueMember: uid=alice,$B

dn: cn=unix,ou=groups,dc=example,dc=com
objectClass: posixGroup
cn: unix
gidNumber: 5000
memberUid: alice
memberUid: bob
EOF
slaptest -u -f "$D/slapd.conf" >"$D/slaptest.log" 2>&1 || { cat "$D/slaptest.log" >&2; exit 1; }
slapadd -q -f "$D/slapd.conf" -b "dc=example,dc=com" -l "$D/base.ldif"
if [ -n "${SLAPD_STATS:-}" ]; then
  # Every operation in DIR/stats.log, for counting what a client asked.
  setsid slapd -f "$D/slapd.conf" -h "ldap://127.0.0.1:$PORT/ ldaps://127.0.0.1:$SPORT/" -d stats \
    >/dev/null 2>"$D/stats.log" </dev/null &
else
  slapd -f "$D/slapd.conf" -h "ldap://127.0.0.1:$PORT/ ldaps://127.0.0.1:$SPORT/" -s 0 2>"$D/slapd.stderr"
fi
ready=0
for _ in $(seq 1 200); do
  if ldapwhoami -x -H "ldap://127.0.0.1:$PORT" -D cn=admin,dc=example,dc=com -w "$ADMINPW" >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.05
done
[ $ready = 1 ] || { echo "slapd did not start" >&2; cat "$D/slapd.stderr" >&2; exit 1; }
ldapadd -x -H "ldap://127.0.0.1:$PORT" -D cn=admin,dc=example,dc=com -w "$ADMINPW" -f "$D/groups.ldif" >/dev/null
echo "slapd ready: ldap://127.0.0.1:$PORT ldaps://127.0.0.1:$SPORT pid=$(cat "$D/slapd.pid") cacert=$D/ca.pem"
