#!/usr/bin/env bash
# Checks of vorblin-publish's service files:
#   service_check.sh unit <source dir> <vorblin-publish>
#     the unit passes systemd-analyze verify, without a warning
#   service_check.sh config <source dir> <vorblin-publish>
#     the example configuration is read as it is installed (mode 0640), says
#     that it names no destination yet, and is refused when others can read it
set -euo pipefail

src=$2 exe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $1 in
unit)
  # verify checks that the command exists: the built program stands in.
  sed "s|^ExecStart=/usr/bin/vorblin-publish |ExecStart=$exe |" \
    "$src/packaging/publish/vorblin-publish.service" >"$work/vorblin-publish.service"
  grep -q "^ExecStart=$exe " "$work/vorblin-publish.service" || { echo "ExecStart not found"; exit 1; }
  if ! out=$(systemd-analyze verify --man=no "$work/vorblin-publish.service" 2>&1); then
    echo "$out"
    exit 1
  fi
  if [ -n "$out" ]; then
    echo "systemd-analyze verify warns:"
    echo "$out"
    exit 1
  fi
  ;;
config)
  mkdir "$work/out"
  sed "s|^out .*|out $work/out|; s|^state .*|state $work/state|" "$src/packaging/publish/example.conf" >"$work/publish.conf"
  chmod 0640 "$work/publish.conf"
  set +e
  msg=$("$exe" --config "$work/publish.conf" 2>&1)
  status=$?
  set -e
  [ "$status" = 2 ] || { echo "status $status: $msg"; exit 1; }
  grep -q "nothing to publish to" <<<"$msg" || { echo "unexpected: $msg"; exit 1; }
  chmod 0644 "$work/publish.conf"
  set +e
  msg=$("$exe" --config "$work/publish.conf" 2>&1)
  status=$?
  set -e
  [ "$status" = 2 ] || { echo "status $status: $msg"; exit 1; }
  grep -q "readable or writable by others" <<<"$msg" || { echo "unexpected: $msg"; exit 1; }
  ;;
*)
  echo "unknown check $1" >&2
  exit 2
  ;;
esac
