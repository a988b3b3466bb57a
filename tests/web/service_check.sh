#!/usr/bin/env bash
# Checks of vorblin-web as a service.
#   service_check.sh unit <source dir> <vorblin-web>
#     the unit passes systemd-analyze verify, without a warning
#   service_check.sh headless <vorblin-web>
#     the program links no Qt widget or X library and runs with no display
set -euo pipefail
# shellcheck source=../support/service_checks.sh
. "$(dirname "$0")/../support/service_checks.sh"

case $1 in
unit)
  src=$2 exe=$3
  temporary_work
  verify_unit "$src/packaging/web/vorblin-web.service" "$exe" "$work"
  # The default options file is what the unit reads, and the program takes it.
  . "$src/packaging/web/vorblin-web.default"
  # shellcheck disable=SC2086
  "$exe" --out "$work" $VORBLIN_WEB_OPTIONS --help >/dev/null
  ;;
headless)
  check_headless "$2" --token-file
  ;;
*)
  echo "usage: $0 unit|headless ..." >&2
  exit 2
  ;;
esac
