#!/usr/bin/env bash
# Checks of vorblin-web as a service.
#   service_check.sh unit <source dir> <vorblin-web>
#     the unit passes systemd-analyze verify, without a warning
#   service_check.sh headless <vorblin-web>
#     the program links no Qt widget or X library and runs with no display
set -euo pipefail

case $1 in
unit)
  src=$2 exe=$3
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # verify checks that the command exists: the built one stands in.
  sed "s|^ExecStart=/usr/bin/vorblin-web |ExecStart=$exe |" \
    "$src/packaging/web/vorblin-web.service" >"$work/vorblin-web.service"
  grep -q "^ExecStart=$exe " "$work/vorblin-web.service" || { echo "ExecStart not found"; exit 1; }
  if ! out=$(systemd-analyze verify --man=no "$work/vorblin-web.service" 2>&1); then
    echo "$out"
    exit 1
  fi
  if [ -n "$out" ]; then
    echo "systemd-analyze verify warns:"
    echo "$out"
    exit 1
  fi
  # The default options file is what the unit reads, and the program takes it.
  . "$src/packaging/web/vorblin-web.default"
  # shellcheck disable=SC2086
  "$exe" --out "$work" $VORBLIN_WEB_OPTIONS --help >/dev/null
  ;;
headless)
  exe=$2
  needed=$(readelf -d "$exe" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  if grep -E 'libQt6(Widgets|OpenGL|XcbQpa)|libX11|libxcb|libGL' <<<"$needed"; then
    echo "vorblin-web needs a GUI library at run time"
    exit 1
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$exe" --help | grep -q -- '--token-file'
  ;;
*)
  echo "usage: $0 unit|headless ..." >&2
  exit 2
  ;;
esac
