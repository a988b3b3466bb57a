#!/usr/bin/env bash
# Click-through: the real program on a virtual display, recording a 1000 Hz
# tone from a private PulseAudio server, worked with the mouse and keyboard
# as a user does: Stop, Reset, resume from the menu, the sensitivity's arrow,
# a rate chosen from the list, the colony label typed into its box, and an
# export through the save dialog. Checks the window's pixels after each step
# and the BMP file against the spectrogram on the screen.
# Usage: click_through.sh <vorblin> <e2e_tool> <work-dir>
# Fails with a clear message when the virtual display or the sound server is missing
# (./scripts/deps installs both): a missing tool must not pass as a skipped test.
set -uo pipefail
vorblin=$1 tool=$2 work=$3
. "$(dirname "$0")/../../scripts/lib/harness.sh"
harness_start click "$work"
harness_need Xvfb xdotool pulseaudio pactl paplay sox convert compare identify
mkdir -p "$work/out"
app=

fail() {
  echo "click: FAILED: $*" >&2
  [ -n "${win:-}" ] && "$tool" shot "$win" "$work/failed.png" 2>/dev/null &&
    echo "click: the window at the failure is in $work/failed.png" >&2
  [ -s "$work/vorblin.log" ] && cat "$work/vorblin.log" >&2
  exit 1
}
step() { echo "click: $*" >&2; }

# ---- virtual display and sound ----
harness_display
harness_pulse
harness_sound "$work/tone.wav" tone:1000 120 44100
harness_play "$work/tone.wav"

# ---- helpers ----
# Waits up to $2 seconds (default 10) for a visible window named exactly $1
# and prints its id.
wait_window() {
  timeout "${2:-10}" xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -n1
}
wait_gone() {
  for _ in $(seq 100); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "the window \"$1\" did not close"
}
no_window() {  # fails when a window named $1 shows within $2 seconds
  local w
  w=$(wait_window "$1" "$2")
  [ -z "$w" ] || fail "unexpected \"$1\" box"
}
# Client-area coordinates (below the menu bar) for the mouse.
click_at() { xdotool mousemove --window "$win" "$1" $(($2 + menu)) click 1; }
click_menu() { xdotool mousemove --window "$win" "$1" $((menu / 2)) click 1; }
# The keyboard goes to the focused window; with no window manager a closed
# box hands the focus back to nobody, so click a label of the window first.
focus_main() { click_at 390 194; }
shot() { "$tool" shot "$win" "$1" || fail "screenshot $1"; }
# The spectrogram (259 x 229 at client 8, 185) out of a screenshot.
spectrogram() { convert "$1" -crop "259x229+8+$((185 + menu))" +repage "$2"; }
panels() { convert "$1" -crop "416x185+8+$menu" +repage "$2"; }
pixel() { convert "$1" -format "%[hex:u.p{$2,$3}]" info:; }
differing() { compare -metric AE "$1" "$2" null: 2>&1 | cut -d' ' -f1; }

# ---- start ----
step "starting the program"
cd "$work/out"
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 QT_QPA_PLATFORM=xcb "$vorblin" >"$work/vorblin.log" 2>&1 &
app=$!
harness_track "$app"
win=$(wait_window Vorblin 20)
[ -n "$win" ] || fail "the window did not appear"
height=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')
menu=$((height - 433))
[ "$menu" -gt 0 ] || fail "no menu bar above the client area (height $height)"

# The tone reaches the spectrogram (columns 45 and 46 at 44100 Hz). Column
# 45 is read because 46 is also a grid column, and all three rows must be
# bright, so neither a grid line nor the white cursor line passing one of
# them counts; the sound server may take a few seconds to deliver.
toned=
for _ in $(seq 150); do
  shot "$work/start.png"
  spectrogram "$work/start.png" "$work/start-fft.png"
  toned=1
  for row in 20 40 60; do
    p=$(pixel "$work/start-fft.png" 45 "$row")
    [ "$((16#${p:0:2}))" -ge 200 ] || toned=
  done
  [ -n "$toned" ] && break
  sleep 0.2
done
[ -n "$toned" ] || fail "the tone never reached the spectrogram"

# ---- Stop: the spectrogram stands still, the panels go on ----
step "Stop"
click_at 357 326
sleep 0.3
shot "$work/stop1.png"
sleep 0.6
shot "$work/stop2.png"
spectrogram "$work/stop1.png" "$work/a.png"; spectrogram "$work/stop2.png" "$work/b.png"
[ "$(differing "$work/a.png" "$work/b.png")" = 0 ] || fail "the spectrogram moved while stopped"
panels "$work/stop1.png" "$work/a.png"; panels "$work/stop2.png" "$work/b.png"
[ "$(differing "$work/a.png" "$work/b.png")" != 0 ] || fail "the panels stood still while stopped"

# ---- Reset while stopped: black inside a white frame with grey grid ----
step "Reset"
click_at 357 286
sleep 0.3
shot "$work/reset.png"
spectrogram "$work/reset.png" "$work/reset-fft.png"
colours=$(convert "$work/reset-fft.png" -unique-colors -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}' | sort | tr '\n' ' ')
[ "$colours" = "#000000 #808080 #FFFFFF " ] || fail "after Reset the spectrogram has the colours $colours"
for at in "0 0 FFFFFF" "258 228 FFFFFF" "100 1 000000" "12 100 808080" "13 100 000000"; do
  set -- $at
  [ "$(pixel "$work/reset-fft.png" "$1" "$2")" = "$3" ] || fail "after Reset pixel ($1, $2) is not $3"
done
sleep 0.5
shot "$work/reset2.png"
spectrogram "$work/reset2.png" "$work/b.png"
[ "$(differing "$work/reset-fft.png" "$work/b.png")" = 0 ] || fail "rows were painted while stopped"

# ---- resume with the menu item: painting starts at row 0 ----
step "Start from the menu"
click_menu 20
painted=
for _ in $(seq 50); do
  shot "$work/resume.png"
  spectrogram "$work/resume.png" "$work/resume-fft.png"
  [ "$(pixel "$work/resume-fft.png" 45 1)" != 000000 ] && { painted=1; break; }
  sleep 0.1
done
[ -n "$painted" ] || fail "no row was painted at the top after resuming"
[ "$(pixel "$work/resume-fft.png" 45 200)" = 000000 ] || fail "resuming painted far from row 0"

# ---- sensitivity: five clicks on the right arrow ----
step "sensitivity"
convert "$work/resume.png" -crop "40x15+380+$((231 + menu))" +repage "$work/amp-before.png"
for _ in 1 2 3 4 5; do click_at 413 254; done
sleep 0.3
shot "$work/amp.png"
convert "$work/amp.png" -crop "40x15+380+$((231 + menu))" +repage "$work/amp-after.png"
[ "$(differing "$work/amp-before.png" "$work/amp-after.png")" != 0 ] || fail "the sensitivity label did not change"

# ---- rate 8000 chosen from the list with the keyboard ----
step "rate 8000 from the list"
click_at 330 217
xdotool key alt+Down
sleep 0.3
xdotool type 8
xdotool key Return
no_window Error 1.5
shot "$work/rate.png"
spectrogram "$work/rate.png" "$work/rate-fft.png"
[ "$(pixel "$work/rate-fft.png" 64 200)" = 808080 ] || fail "no 8000 Hz grid line at column 64"
[ "$(pixel "$work/rate-fft.png" 12 200)" = 000000 ] || fail "the 44100 Hz grid line at column 12 is still there"

# ---- colony label typed into its box ----
step "colony label"
focus_main
click_at 396 217
box=$(wait_window "Zadej číslo včelstva")
[ -n "$box" ] || fail "the input box did not appear"
eval "$(xdotool getwindowgeometry --shell "$box")"
centre_x=$((X + WIDTH / 2)) centre_y=$((Y + HEIGHT / 2))
[ $((centre_x - 512)) -ge -2 ] && [ $((centre_x - 512)) -le 2 ] && [ $((centre_y - 384)) -ge -2 ] &&
  [ $((centre_y - 384)) -le 2 ] || fail "the input box is not centred on the screen ($centre_x, $centre_y)"
xdotool type "12"
xdotool key Return
wait_gone "Zadej číslo včelstva"
sleep 0.2
shot "$work/label.png"
spectrogram "$work/label.png" "$work/label-fft.png"
ink=$(convert "$work/label-fft.png" -crop 100x13+159+215 +repage -unique-colors -depth 8 txt:- |
  grep -o '#[0-9A-F]\{6\}' | sort | tr '\n' ' ')
[ "$ink" = "#000000 #FFFFFF " ] || fail "the label's cell has the colours $ink"

# ---- stop, export through the save dialog, compare the file ----
step "export"
focus_main
xdotool key alt+s
sleep 0.3
shot "$work/export.png"
spectrogram "$work/export.png" "$work/export-fft.png"
click_at 357 366
dialog=$(wait_window "Save As")
[ -n "$dialog" ] || fail "the save dialog did not appear"
sleep 0.3
xdotool key ctrl+a
xdotool type "$work/out/hive 12"
xdotool key Return
wait_gone "Save As"
no_window Tesmarok 1
file="$work/out/hive 12.bmp"
[ -f "$file" ] || fail "no file $file"
[[ "$(identify -format '%m %w %h' "$file")" =~ ^BMP[0-9]?\ 259\ 229$ ]] || fail "$file is not a 259 x 229 BMP"
bits=$(od -An -tu2 -j28 -N2 "$file" | tr -d ' ')
[ "$bits" = 24 ] || fail "$file has $bits bits per pixel"
convert "$file" "$work/export-file.png"
[ "$(differing "$work/export-fft.png" "$work/export-file.png")" = 0 ] ||
  fail "the file differs from the spectrogram on the screen"
ls "$work/out" | grep -qv '^hive 12.bmp$' && fail "other files written: $(ls "$work/out")"

# ---- close ----
step "closing"
"$tool" close "$win" || fail "close request"
status=
for _ in $(seq 100); do
  if ! kill -0 "$app" 2>/dev/null; then wait "$app"; status=$?; break; fi
  sleep 0.1
done
[ -n "$status" ] || fail "the program did not end after the close request"
app=
[ "$status" -eq 0 ] || fail "the program ended with status $status"
step "all steps passed; screenshots in $work"
