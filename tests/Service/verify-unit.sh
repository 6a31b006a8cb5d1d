#!/usr/bin/env bash
# Checks contrib/quorvel.service with systemd-analyze verify (which needs the
# ExecStart binary to exist: a copy points at the built binary), failing on
# any complaint, even those verify only warns about (unknown keys, values it
# cannot parse). Also checks that the unit agrees with what it runs: the stop
# time-out above the server's shutdown time-out, and the one writable path
# the attachment directory of the example environment file.
# Usage: verify-unit.sh SOURCE_DIR BINARY.
set -euo pipefail
src="$1" binary="$2"
unit="$src/contrib/quorvel.service"
env_file="$src/contrib/quorvel.env"

if ! command -v systemd-analyze >/dev/null; then
  echo "FAIL: systemd-analyze is missing (Debian package systemd, which scripts/setup installs)"
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/quorvel\$|ExecStart=$binary|" "$unit" >"$work/quorvel.service"
grep -qx "ExecStart=$binary" "$work/quorvel.service" ||
  { echo "FAIL: ExecStart is not /usr/bin/quorvel, where the package installs it"; exit 1; }

if ! out="$(systemd-analyze verify "$work/quorvel.service" 2>&1)"; then
  echo "FAIL: systemd-analyze verify:"; echo "$out"; exit 1
fi
if [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify complained:"; echo "$out"; exit 1
fi

value() { sed -n "s/^$1=//p" "$2" | tail -n 1; }

stop="$(value TimeoutStopSec "$unit")"
stop="${stop%s}"
shutdown="$(sed -n 's/^| `QUORVEL_SHUTDOWN_TIMEOUT` | \([0-9]*\) |.*/\1/p' "$src/README.md")"
if [ -z "$shutdown" ] || ! [ "$stop" -gt "$shutdown" ] 2>/dev/null; then
  echo "FAIL: TimeoutStopSec ($stop) must exceed QUORVEL_SHUTDOWN_TIMEOUT's default ($shutdown)"
  exit 1
fi

rw="$(value ReadWritePaths "$unit")"
dir="$(value QUORVEL_ATTACHMENTS_DIR "$env_file")"
if [ "$rw" != "$dir" ]; then
  echo "FAIL: ReadWritePaths ($rw) is not the attachment directory of quorvel.env ($dir)"
  exit 1
fi
echo "ok: verified, stop time-out ${stop}s > ${shutdown}s, writable $rw"
