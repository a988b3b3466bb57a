#!/usr/bin/env bash
# Checks of vorblin-monitor as a service.
#   service_check.sh unit <source dir> <vorblin-monitor>
#     the template unit passes systemd-analyze verify, without a warning
#   service_check.sh headless <vorblin-monitor>
#     the program links no Qt widget or X library and runs with no display
#   service_check.sh config <source dir> <vorblin-monitor>
#     the example configuration is accepted as it is installed
set -euo pipefail
# shellcheck source=../support/service_checks.sh
. "$(dirname "$0")/../support/service_checks.sh"

case $1 in
unit)
  src=$2 exe=$3
  temporary_work
  verify_unit "$src/packaging/monitor/vorblin-monitor@.service" "$exe" "$work" vorblin-monitor@colony7.service
  ;;
headless)
  check_headless "$2" --colony
  ;;
config)
  src=$2 exe=$3
  temporary_work
  # The example as shipped, with its folder moved somewhere writable.
  sed "s|^out /var/lib/vorblin|out $work/out|" "$src/packaging/monitor/example.conf" >"$work/example.conf"
  # The monitor then starts, finds no sound device, and stops on SIGTERM.
  # Without a sound server the device layer falls back to ALSA, and a plugin
  # library that ALSA loads with dlopen keeps what its initialisation
  # allocated; leaks of the program's own code are checked by the tests that
  # run it against a sound server.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$exe" --config "$work/example.conf" 2>"$work/log" &
  pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening to\|cannot open the " "$work/log" && break
    sleep 0.1
  done
  kill -TERM $pid
  status=0
  wait $pid || status=$?
  cat "$work/log"
  [ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
  [ -d "$work/out/example" ] || { echo "no folder for colony 'example'"; exit 1; }
  ;;
*)
  echo "unknown check $1" >&2
  exit 2
  ;;
esac
