#!/bin/bash
# Builds the Debian package, installs it with dpkg, runs the installed system
# end to end (support/installed-e2e.sh), installs it over itself, removes it
# (configuration, keys, certificates and databases stay) and purges it (they
# go); a second fresh installation gets a PKI and passwords of its own. It
# changes the machine (a package, a system user, PREFIX), so it runs
# only as root with ASX_DPKG_TEST=1 and only where PREFIX does not exist yet;
# otherwise it is skipped (exit 77). What it put into PREFIX is removed at the
# end, and so is the system user when the test created it.
#   install_deb_test.sh BUILD_DIR PREFIX
set -euo pipefail
BUILD=$1
PREFIX=$2
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "${ASX_DPKG_TEST:-0}" = 1 ] || skip "set ASX_DPKG_TEST=1 (as root) to install the package on this machine"
[ "$(id -u)" = 0 ] || skip "not root"
for t in cpack dpkg dpkg-deb dpkg-shlibdeps; do command -v $t >/dev/null || skip "$t not found"; done
[ ! -e "$PREFIX" ] || skip "$PREFIX exists already; not touching an installation"
! dpkg -s asx70 >/dev/null 2>&1 || skip "package asx70 is installed already"

HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$(mktemp -d)
had_user=0
getent passwd asx70 >/dev/null && had_user=1
cleanup() {
  dpkg --purge asx70 >/dev/null 2>&1 || true
  rm -rf "$PREFIX" "$OUT"
  if [ $had_user = 0 ] && getent passwd asx70 >/dev/null; then userdel asx70 2>/dev/null || true; fi
  if [ $had_user = 0 ] && getent group asx70 >/dev/null; then groupdel asx70 2>/dev/null || true; fi
}
trap cleanup EXIT

(cd "$OUT" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" >cpack.log 2>&1) || { cat "$OUT/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$OUT"/*.deb)
info=$(dpkg-deb -I "$deb")
grep -q '^ Depends:.*libssl3' <<<"$info" || fail "package does not depend on libssl3: $info"
grep -q '^ Depends:.*openssl' <<<"$info" || fail "package does not depend on openssl (its first setup makes the PKI)"
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -qx './conffiles' || fail "package has no conffiles"
[ "$(dpkg-deb --info "$deb" conffiles)" = "$PREFIX/conf/asxprofiles.conf" ] || fail "conffiles list"
contents=$(dpkg-deb -c "$deb")
for f in "$PREFIX/bin/quorin/Quorin" "$PREFIX/bin/talvex/Talvex" "$PREFIX/wwwroot/index.html" \
    "$PREFIX/conf/asxprofiles.conf" /lib/systemd/system/quorin.service /lib/systemd/system/talvex.service \
    /usr/share/polkit-1/rules.d/50-asx70.rules; do
  grep -q " \.$f\$" <<<"$contents" || fail "package lacks $f"
done
# Nothing an installation must own alone comes in the package.
if grep -qE " \.$PREFIX/(cert/.|conf/keys\.conf|db/.)" <<<"$contents"; then fail "the package ships keys or data"; fi

# install_fresh LOG: dpkg -i on a machine without the package; prints the
# console's first password, which the installation printed once.
install_fresh() {
  dpkg -i "$deb" >"$1" 2>&1 || { cat "$1" >&2; fail "dpkg -i"; }
  sed -n 's/^  password: //p' "$1"
}
FIRST_PW=$(install_fresh "$OUT/dpkg-i.log")
[ ${#FIRST_PW} -ge 16 ] || fail "the first install printed no console password: $(cat "$OUT/dpkg-i.log")"
out=$("$PREFIX/bin/quorin/Quorin" version)
[[ "$out" =~ ^7\.0\.5\.21\ [0-9]{10}$ ]] || fail "installed Quorin version printed '$out'"
# The postinst gave the installation its user and owners.
getent passwd asx70 >/dev/null || fail "no user asx70"
[ "$(stat -c '%U %a' "$PREFIX/conf")" = "asx70 700" ] || fail "conf/: $(stat -c '%U %a' "$PREFIX/conf")"
[ "$(stat -c '%U %a' "$PREFIX/conf/asxprofiles.conf")" = "asx70 600" ] || fail "asxprofiles.conf owner/mode"
[ "$(stat -c '%U:%G %a' "$PREFIX/cert")" = "root:asx70 750" ] || fail "cert/: $(stat -c '%U:%G %a' "$PREFIX/cert")"
[ "$(stat -c '%U %a' "$PREFIX/db")" = "asx70 750" ] || fail "db/ owner/mode"
[ "$(stat -c '%U' "$PREFIX/APXLastError.txt")" = asx70 ] || fail "APXLastError.txt owner"
[ "$(stat -c '%U' "$PREFIX/WebMgmtLastError.txt")" = asx70 ] || fail "WebMgmtLastError.txt owner"
# Its own PKI and keys: the service reads the certificates, only root the password.
for f in cert/ca.cer cert/proxy.p12 cert/client.p12; do
  [ "$(stat -c '%U:%G %a' "$PREFIX/$f")" = "root:asx70 640" ] || fail "$f: $(stat -c '%U:%G %a' "$PREFIX/$f")"
done
[ "$(stat -c '%U:%G %a' "$PREFIX/cert/p12-password")" = "root:root 600" ] || fail "cert/p12-password is not root's alone"
[ "$(stat -c '%U %a' "$PREFIX/conf/keys.conf")" = "asx70 600" ] || fail "conf/keys.conf owner/mode"
grep -qE '^configValueKey=[A-Za-z0-9+/]{32}$' "$PREFIX/conf/keys.conf" || fail "conf/keys.conf holds no key of its own"
openssl pkcs12 -in "$PREFIX/cert/proxy.p12" -passin "pass:$(cat "$PREFIX/cert/p12-password")" -nokeys -noout 2>/dev/null ||
  fail "cert/proxy.p12 does not open with cert/p12-password"
su -s /bin/sh asx70 -c "cat '$PREFIX/cert/proxy.p12' '$PREFIX/conf/asxprofiles.conf' >/dev/null" ||
  fail "asx70 cannot read cert/ and conf/"
if su -s /bin/sh asx70 -c "touch '$PREFIX/cert/other' '$PREFIX/bin/x' '$PREFIX/wwwroot/x'" 2>/dev/null; then
  fail "asx70 may write cert/, bin/ or wwwroot/"
fi
if su -s /bin/sh asx70 -c "cat '$PREFIX/cert/p12-password'" >/dev/null 2>&1; then fail "asx70 reads the PKI password"; fi
FIRST_CA=$(openssl x509 -in "$PREFIX/cert/ca.cer" -noout -fingerprint -sha256)

"$HERE/support/installed-e2e.sh" "$PREFIX" "$OUT/e2e" "$FIRST_PW"

# What the installation gathered; an install over it keeps it, and so does remove.
conf_sum=$(sha256sum < "$PREFIX/conf/asxprofiles.conf")
keys_sum=$(sha256sum < "$PREFIX/conf/keys.conf")
store_sum=$(sha256sum < "$PREFIX/db/AccountMgmt.db")
printf 'sessions' > "$PREFIX/db/WebMgmtSessionCache.db"
kept() { # when
  [ "$(sha256sum < "$PREFIX/conf/asxprofiles.conf")" = "$conf_sum" ] || fail "$1 replaced the configuration"
  [ "$(sha256sum < "$PREFIX/conf/keys.conf")" = "$keys_sum" ] || fail "$1 replaced conf/keys.conf"
  [ "$(sha256sum < "$PREFIX/db/AccountMgmt.db")" = "$store_sum" ] || fail "$1 changed the account store"
  [ "$(cat "$PREFIX/db/WebMgmtSessionCache.db")" = sessions ] || fail "$1 lost the console's session cache"
  [ "$(openssl x509 -in "$PREFIX/cert/ca.cer" -noout -fingerprint -sha256)" = "$FIRST_CA" ] || fail "$1 replaced the PKI"
}
dpkg -i --force-confold "$deb" >"$OUT/dpkg-i2.log" 2>&1 || { cat "$OUT/dpkg-i2.log" >&2; fail "second dpkg -i"; }
kept "the second dpkg -i"
if grep -q 'password:' "$OUT/dpkg-i2.log"; then fail "the second dpkg -i printed a password again"; fi
[ "$(stat -c '%U %a' "$PREFIX/conf/asxprofiles.conf")" = "asx70 600" ] || fail "asxprofiles.conf owner/mode after upgrade"
# An installation whose values are enciphered already (with the built-in key,
# when it has no key file) gets no new key: its values would no longer open.
mv "$PREFIX/conf/keys.conf" "$OUT/keys.conf"
"$PREFIX/bin/asx70-setup" >"$OUT/setup-again.log"
[ ! -e "$PREFIX/conf/keys.conf" ] || fail "asx70-setup made a key for values enciphered with another"
[ ! -s "$OUT/setup-again.log" ] || fail "asx70-setup printed on a configured installation: $(cat "$OUT/setup-again.log")"
mv "$OUT/keys.conf" "$PREFIX/conf/keys.conf"
kept "asx70-setup on a configured installation"
dpkg -r asx70 >"$OUT/dpkg-r.log" 2>&1 || { cat "$OUT/dpkg-r.log" >&2; fail "dpkg -r"; }
[ ! -e "$PREFIX/bin/quorin/Quorin" ] && [ ! -e "$PREFIX/bin/talvex/Talvex" ] || fail "dpkg -r left a program"
[ ! -e /lib/systemd/system/talvex.service ] && [ ! -e /usr/share/polkit-1/rules.d/50-asx70.rules ] ||
  fail "dpkg -r left the console's unit or rule"
kept "dpkg -r"
dpkg --purge asx70 >"$OUT/dpkg-purge.log" 2>&1 || { cat "$OUT/dpkg-purge.log" >&2; fail "dpkg --purge"; }
[ ! -e "$PREFIX" ] || fail "dpkg --purge left $(find "$PREFIX" | head -5)"

# A new installation on the same machine shares nothing with the first one.
SECOND_PW=$(install_fresh "$OUT/dpkg-i3.log")
[ ${#SECOND_PW} -ge 16 ] && [ "$SECOND_PW" != "$FIRST_PW" ] || fail "the second installation's console password"
[ "$(openssl x509 -in "$PREFIX/cert/ca.cer" -noout -fingerprint -sha256)" != "$FIRST_CA" ] ||
  fail "the second installation has the first one's CA"
[ "$(sha256sum < "$PREFIX/conf/keys.conf")" != "$keys_sum" ] || fail "the second installation has the first one's key"
dpkg --purge asx70 >"$OUT/dpkg-purge2.log" 2>&1 || { cat "$OUT/dpkg-purge2.log" >&2; fail "second dpkg --purge"; }
echo "debian package: ok"
