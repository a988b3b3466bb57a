# shellcheck shell=bash
# The checks that the services' service_check.sh scripts share; sourced.
#
#   verify_unit UNIT EXE WORK [INSTANCE]
#     UNIT with its ExecStart=/usr/bin/NAME replaced by the built EXE (verify
#     checks that the command exists) passes systemd-analyze verify without a
#     warning; a template unit is verified as INSTANCE (a link to it in WORK)
#   check_headless EXE OPTION
#     EXE links no Qt widget or X library, and its --help, with no display,
#     names OPTION
#   temporary_work
#     sets work to a new temporary folder, removed when the script exits

temporary_work() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

verify_unit() {
  local unit=$1 exe=$2 work=$3 instance=${4:-}
  local name copy out
  name=$(basename "$unit")
  copy=$work/$name
  sed "s|^ExecStart=/usr/bin/$(basename "$exe") |ExecStart=$exe |" "$unit" >"$copy"
  grep -q "^ExecStart=$exe " "$copy" || { echo "ExecStart not found"; exit 1; }
  if [ -n "$instance" ]; then
    ln -s "$name" "$work/$instance"
    copy=$work/$instance
  fi
  if ! out=$(systemd-analyze verify --man=no "$copy" 2>&1); then
    echo "$out"
    exit 1
  fi
  if [ -n "$out" ]; then
    echo "systemd-analyze verify warns:"
    echo "$out"
    exit 1
  fi
}

check_headless() {
  local exe=$1 option=$2 needed
  needed=$(readelf -d "$exe" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  if grep -E 'libQt6(Widgets|OpenGL|XcbQpa)|libX11|libxcb|libGL' <<<"$needed"; then
    echo "$(basename "$exe") needs a GUI library at run time"
    exit 1
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$exe" --help | grep -q -- "$option"
}
