#!/bin/bash
# Builds the Debian package, installs it with dpkg, runs the installed Quorin,
# and removes the package again: configuration, certificates and databases
# stay. It changes the machine (a package, a system user, PREFIX), so it runs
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
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -qx './conffiles' || fail "package has no conffiles"
[ "$(dpkg-deb --info "$deb" conffiles)" = "$PREFIX/conf/asxprofiles.conf" ] || fail "conffiles list"
contents=$(dpkg-deb -c "$deb")
for f in "$PREFIX/bin/quorin/Quorin" "$PREFIX/conf/asxprofiles.conf" /lib/systemd/system/quorin.service; do
  grep -q " \.$f\$" <<<"$contents" || fail "package lacks $f"
done

dpkg -i "$deb" >"$OUT/dpkg-i.log" 2>&1 || { cat "$OUT/dpkg-i.log" >&2; fail "dpkg -i"; }
out=$("$PREFIX/bin/quorin/Quorin" version)
[[ "$out" =~ ^7\.0\.5\.21\ [0-9]{10}$ ]] || fail "installed Quorin version printed '$out'"
# The postinst gave the installation its user and owners.
getent passwd asx70 >/dev/null || fail "no user asx70"
[ "$(stat -c '%U %a' "$PREFIX/conf")" = "asx70 700" ] || fail "conf/: $(stat -c '%U %a' "$PREFIX/conf")"
[ "$(stat -c '%U %a' "$PREFIX/conf/asxprofiles.conf")" = "asx70 600" ] || fail "asxprofiles.conf owner/mode"
[ "$(stat -c '%U:%G %a' "$PREFIX/cert")" = "root:asx70 750" ] || fail "cert/: $(stat -c '%U:%G %a' "$PREFIX/cert")"
[ "$(stat -c '%U %a' "$PREFIX/db")" = "asx70 750" ] || fail "db/ owner/mode"
[ "$(stat -c '%U' "$PREFIX/APXLastError.txt")" = asx70 ] || fail "APXLastError.txt owner"
# The service user reads its certificate and configuration.
printf 'p12' > "$PREFIX/cert/proxy.p12"
"$PREFIX/bin/asx70-setup"
su -s /bin/sh asx70 -c "cat '$PREFIX/cert/proxy.p12' '$PREFIX/conf/asxprofiles.conf' >/dev/null" ||
  fail "asx70 cannot read cert/ and conf/"
if su -s /bin/sh asx70 -c "touch '$PREFIX/cert/other' '$PREFIX/bin/x'" 2>/dev/null; then
  fail "asx70 may write cert/ or bin/"
fi

# What the installation gathered; an install over it keeps it, and so does remove.
printf 'listenerPort=0x7D4\n' >> "$PREFIX/conf/asxprofiles.conf"
conf_sum=$(sha256sum < "$PREFIX/conf/asxprofiles.conf")
printf 'SQLite format 3' > "$PREFIX/db/AccountMgmt.db"
dpkg -i --force-confold "$deb" >"$OUT/dpkg-i2.log" 2>&1 || { cat "$OUT/dpkg-i2.log" >&2; fail "second dpkg -i"; }
[ "$(sha256sum < "$PREFIX/conf/asxprofiles.conf")" = "$conf_sum" ] || fail "second dpkg -i replaced the configuration"
[ "$(stat -c '%U %a' "$PREFIX/conf/asxprofiles.conf")" = "asx70 600" ] || fail "asxprofiles.conf owner/mode after upgrade"
dpkg -r asx70 >"$OUT/dpkg-r.log" 2>&1 || { cat "$OUT/dpkg-r.log" >&2; fail "dpkg -r"; }
[ ! -e "$PREFIX/bin/quorin/Quorin" ] || fail "dpkg -r left the program"
[ "$(sha256sum < "$PREFIX/conf/asxprofiles.conf" 2>/dev/null)" = "$conf_sum" ] || fail "dpkg -r lost the configuration"
[ "$(cat "$PREFIX/cert/proxy.p12")" = p12 ] || fail "dpkg -r lost the certificate"
[ "$(cat "$PREFIX/db/AccountMgmt.db")" = "SQLite format 3" ] || fail "dpkg -r lost the database"
echo "debian package: ok"
