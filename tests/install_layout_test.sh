#!/bin/bash
# Installs the build tree into a staging folder (DESTDIR) twice and checks the
# installed layout and modes, and that the second install keeps the
# configuration, certificates and databases found in place.
#   install_layout_test.sh BUILD_DIR PREFIX
set -euo pipefail
BUILD=$1
PREFIX=$2
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
R="$STAGE$PREFIX"
fail() { echo "FAIL: $*" >&2; exit 1; }

# mode PATH EXPECTED: the octal mode of PATH is EXPECTED.
mode() {
  [ -e "$1" ] || fail "$1 is missing"
  local m
  m=$(stat -c %a "$1")
  [ "$m" = "$2" ] || fail "$1 has mode $m, expected $2"
}
check_layout() {
  mode "$R/conf" 700
  mode "$R/conf/asxprofiles.conf" 600
  mode "$R/conf/asxprofiles.conf_empty" 600
  mode "$R/cert" 750
  mode "$R/db" 750
  mode "$R/log" 750
  mode "$R/bin/quorin/Quorin" 755
  mode "$R/bin/talvex/Talvex" 755
  mode "$R/bin/asx70-make-pki" 755
  mode "$R/wwwroot" 755
  mode "$R/wwwroot/index.html" 644
  mode "$R/bin/tools/asx-encrypt" 755
  mode "$R/bin/tools/quorin-logon" 755
  mode "$R/bin/asx70-setup" 755
  for f in quorin.service talvex.service 50-asx70.rules; do
    [ -n "$(find "$STAGE" -name "$f" -type f)" ] || fail "$f is missing"
  done
  # Every file of the build's web root, and nothing writable by others.
  local src
  src=$(sed -n 's/^ASX_WWWROOT_INSTALLED_FROM:INTERNAL=//p' "$BUILD/CMakeCache.txt")
  [ -d "$src" ] || fail "the build names no web root ($src)"
  (cd "$src" && find . -type f) | while read -r f; do
    cmp -s "$src/$f" "$R/wwwroot/$f" || fail "wwwroot/$f is not the build's file"
  done
  [ -z "$(find "$R" -perm -o+w ! -type l)" ] || fail "world-writable: $(find "$R" -perm -o+w ! -type l)"
}

DESTDIR="$STAGE" cmake --install "$BUILD" >/dev/null
check_layout
# The installed program runs from its folder.
out=$(ASX70_ROOT="$R" "$R/bin/quorin/Quorin" version)
[[ "$out" =~ ^7\.0\.5\.21\ [0-9]{10}$ ]] || fail "Quorin version printed '$out'"
# The shipped configuration starts no plain-HTTP console and carries no password.
grep -qx 'listenerPortHTTP=0x0' "$R/conf/asxprofiles.conf" || fail "the shipped configuration opens the console's HTTP port"
if grep -qE '^(defaultPassword|enableDefaultUser)=' "$R/conf/asxprofiles.conf"; then
  fail "the shipped configuration carries a console password"
fi
# The shipped configuration is a tree the programs read: sections of the
# profile, nothing the administrator must delete first.
grep -qx '\[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\]' "$R/conf/asxprofiles.conf" ||
  fail "shipped asxprofiles.conf lacks the profile's AmbrelProxy node"

# What an installation gathers: a changed configuration, a certificate, a
# database; and folder modes loosened by hand.
printf 'listenerPort=0x7D4\n' >> "$R/conf/asxprofiles.conf"
conf_sum=$(sha256sum < "$R/conf/asxprofiles.conf")
printf 'p12 bytes' > "$R/cert/proxy.p12"
printf 'SQLite format 3' > "$R/db/AccountMgmt.db"
printf 'key=1\n' > "$R/conf/keys.conf"
chmod 0777 "$R/conf" "$R/cert" "$R/db" "$R/log"

DESTDIR="$STAGE" cmake --install "$BUILD" >/dev/null
check_layout
[ "$(sha256sum < "$R/conf/asxprofiles.conf")" = "$conf_sum" ] || fail "second install replaced asxprofiles.conf"
[ "$(cat "$R/cert/proxy.p12")" = "p12 bytes" ] || fail "second install changed cert/proxy.p12"
[ "$(cat "$R/db/AccountMgmt.db")" = "SQLite format 3" ] || fail "second install changed db/AccountMgmt.db"
[ "$(cat "$R/conf/keys.conf")" = "key=1" ] || fail "second install changed conf/keys.conf"
echo "install layout: ok"
