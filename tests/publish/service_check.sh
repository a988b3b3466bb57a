#!/usr/bin/env bash
# Checks of vorblin-publish's service files:
#   service_check.sh unit <source dir> <vorblin-publish>
#     the unit passes systemd-analyze verify, without a warning
#   service_check.sh config <source dir> <vorblin-publish>
#     the example configuration is read as it is installed (mode 0640), says
#     that it names no destination yet, and is refused when others can read it
set -euo pipefail
# shellcheck source=../support/service_checks.sh
. "$(dirname "$0")/../support/service_checks.sh"

# The program refuses the configuration CONF with status 2 and says TEXT.
refuses() {
  local conf=$1 text=$2 msg status=0
  msg=$("$exe" --config "$conf" 2>&1) || status=$?
  [ "$status" = 2 ] || { echo "status $status: $msg"; exit 1; }
  grep -q "$text" <<<"$msg" || { echo "unexpected: $msg"; exit 1; }
}

src=$2 exe=$3
temporary_work
case $1 in
unit)
  verify_unit "$src/packaging/publish/vorblin-publish.service" "$exe" "$work"
  ;;
config)
  mkdir "$work/out"
  sed "s|^out .*|out $work/out|; s|^state .*|state $work/state|" "$src/packaging/publish/example.conf" >"$work/publish.conf"
  chmod 0640 "$work/publish.conf"
  refuses "$work/publish.conf" "nothing to publish to"
  chmod 0644 "$work/publish.conf"
  refuses "$work/publish.conf" "readable or writable by others"
  ;;
*)
  echo "unknown check $1" >&2
  exit 2
  ;;
esac
