#!/usr/bin/env bash
# Checks of vorblin-monitor as a service.
#   service_check.sh unit <source dir> <vorblin-monitor>
#     the template unit passes systemd-analyze verify, without a warning
#   service_check.sh headless <vorblin-monitor>
#     the program links no Qt widget or X library and runs with no display
#   service_check.sh config <source dir> <vorblin-monitor>
#     the example configuration is accepted as it is installed
set -euo pipefail

case $1 in
unit)
  src=$2 exe=$3
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The installed path of the program is replaced by the built one, since
  # verify checks that the command exists.
  sed "s|^ExecStart=/usr/bin/vorblin-monitor |ExecStart=$exe |" \
    "$src/packaging/monitor/vorblin-monitor@.service" >"$work/vorblin-monitor@.service"
  grep -q "^ExecStart=$exe " "$work/vorblin-monitor@.service" || { echo "ExecStart not found"; exit 1; }
  ln -s vorblin-monitor@.service "$work/vorblin-monitor@colony7.service"
  if ! out=$(systemd-analyze verify --man=no "$work/vorblin-monitor@colony7.service" 2>&1); then
    echo "$out"
    exit 1
  fi
  if [ -n "$out" ]; then
    echo "systemd-analyze verify warns:"
    echo "$out"
    exit 1
  fi
  ;;
headless)
  exe=$2
  needed=$(readelf -d "$exe" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  if grep -E 'libQt6(Widgets|OpenGL|XcbQpa)|libX11|libxcb|libGL' <<<"$needed"; then
    echo "vorblin-monitor needs a GUI library at run time"
    exit 1
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$exe" --help | grep -q -- '--colony'
  ;;
config)
  src=$2 exe=$3
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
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
