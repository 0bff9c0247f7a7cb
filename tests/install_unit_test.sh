#!/bin/bash
# systemd-analyze verify accepts the installed units, the units keep their
# hardening, and the polkit rule lets the console's user restart exactly the
# two units. The units name the installed programs, so the check runs on
# copies that point into a staging install. Exit 77 (skipped) without
# systemd-analyze; the rule is evaluated with node (skipped without it),
# since no polkitd runs here.
#   install_unit_test.sh BUILD_DIR PREFIX
set -euo pipefail
BUILD=$1
PREFIX=$2
HERE=$(cd "$(dirname "$0")" && pwd)
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
DESTDIR="$STAGE" cmake --install "$BUILD" >/dev/null
mkdir "$STAGE/units"

# check_unit NAME PROGRAM LAST_ERROR_FILES...: the unit's settings the service
# relies on, then systemd-analyze verify on a copy below the staging folder.
check_unit() {
  local name=$1 program=$2
  shift 2
  local unit
  unit=$(find "$STAGE" -path "$STAGE/units" -prune -o -name "$name.service" -type f -print | head -n 1)
  [ -n "$unit" ] || fail "no $name.service installed"
  for want in "WorkingDirectory=$PREFIX" "ExecStart=$PREFIX/bin/$name/$program" "KillSignal=SIGTERM" \
      "Restart=on-failure" "User=asx70" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" \
      "PrivateTmp=yes" "RestrictSUIDSGID=yes"; do
    grep -qxF "$want" "$unit" || fail "$name.service lacks '$want'"
  done
  if grep -qE '^(User|Group)=(root|0)?$' "$unit"; then fail "$name.service runs as root"; fi
  local rw
  rw=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr ' ' '\n' | sed 's/^-//')
  for d in conf db log; do
    grep -qxF "$PREFIX/$d" <<<"$rw" || fail "$PREFIX/$d is not writable for $name"
  done
  for f in "$@"; do
    grep -qxF "$PREFIX/$f" <<<"$rw" || fail "$name may not write its $f"
  done
  for d in cert bin wwwroot ""; do
    if grep -qxF "$PREFIX${d:+/$d}" <<<"$rw"; then fail "$name may write $PREFIX/$d"; fi
  done
  sed "s#$PREFIX#$STAGE$PREFIX#g" "$unit" > "$STAGE/units/$name.service"
  local out rc
  set +e
  out=$(systemd-analyze verify --man=no "$STAGE/units/$name.service" 2>&1)
  rc=$?
  set -e
  # Other units of the machine may warn; only this unit's lines count.
  if [ $rc != 0 ] || grep -qF "$name.service" <<<"$out"; then
    fail "systemd-analyze verify $name.service (rc $rc): $out"
  fi
}
check_unit quorin Quorin APXLastError.txt LDAPGWLastError.txt RadiusGWLastError.txt
grep -qxF "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" "$STAGE/units/quorin.service" || fail "quorin's capabilities"
check_unit talvex Talvex WebMgmtLastError.txt
# The console binds no privileged port and holds no capability at all.
grep -qxF "CapabilityBoundingSet=" "$STAGE/units/talvex.service" || fail "talvex.service keeps capabilities"
grep -q '^After=.*quorin.service' "$STAGE/units/talvex.service" || fail "talvex.service does not start after quorin"

rule=$(find "$STAGE" -name '*.rules' -path '*polkit-1/rules.d/*' -type f | head -n 1)
[ -n "$rule" ] || fail "no polkit rule installed"
[ "$(stat -c %a "$rule")" = 644 ] || fail "polkit rule mode $(stat -c %a "$rule") (polkitd reads it as its own user)"
if ! command -v node >/dev/null; then echo "node not found: the rule's decisions are not checked"; echo "unit verify: ok"; exit 0; fi
node "$HERE/support/polkit-rule-check.js" "$rule" asx70 || fail "polkit rule decisions"
echo "unit verify: ok"
