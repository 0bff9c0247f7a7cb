#!/bin/bash
# systemd-analyze verify accepts the installed unit file. The unit names the
# installed program, so the check runs on a copy that points into a staging
# install. Exit 77 (skipped) without systemd-analyze.
#   install_unit_test.sh BUILD_DIR PREFIX
set -euo pipefail
BUILD=$1
PREFIX=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
DESTDIR="$STAGE" cmake --install "$BUILD" >/dev/null
unit=$(find "$STAGE" -name quorin.service -type f | head -n 1)
[ -n "$unit" ] || { echo "FAIL: no quorin.service installed" >&2; exit 1; }

# The unit's settings the service relies on.
for want in "WorkingDirectory=$PREFIX" "ExecStart=$PREFIX/bin/quorin/Quorin" "KillSignal=SIGTERM" \
    "Restart=on-failure" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" "AmbientCapabilities=CAP_NET_BIND_SERVICE"; do
  grep -qxF "$want" "$unit" || { echo "FAIL: quorin.service lacks '$want'" >&2; exit 1; }
done
rw=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr ' ' '\n' | sed 's/^-//')
for d in conf db log; do
  grep -qxF "$PREFIX/$d" <<<"$rw" || { echo "FAIL: $PREFIX/$d is not writable for the service" >&2; exit 1; }
done
if grep -qxF "$PREFIX/cert" <<<"$rw" || grep -qxF "$PREFIX" <<<"$rw"; then
  echo "FAIL: the service may write its certificates or programs" >&2; exit 1
fi

# A copy with every path below the staging folder, so that its program exists.
mkdir "$STAGE/units"
sed "s#$PREFIX#$STAGE$PREFIX#g" "$unit" > "$STAGE/units/quorin.service"
set +e
out=$(systemd-analyze verify --man=no "$STAGE/units/quorin.service" 2>&1)
rc=$?
set -e
# Other units of the machine may warn; only this unit's lines count.
ours=$(grep -F "quorin.service" <<<"$out" || true)
if [ $rc != 0 ] || [ -n "$ours" ]; then
  echo "FAIL: systemd-analyze verify (rc $rc):" >&2
  echo "$out" >&2
  exit 1
fi
echo "unit verify: ok"
