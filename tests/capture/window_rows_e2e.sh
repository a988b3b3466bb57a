#!/usr/bin/env bash
# End-to-end: the real program on a virtual display records white noise from
# a private PulseAudio server. After a rate chosen from the list and a full
# sweep of the spectrogram and a short pause of the sound, every row must
# show sound and no row may repeat the one before it (a repeated row is one
# spectrum painted twice: a block lost, or late, or none at all, and the old
# spectrum shown as new).
# Usage: window_rows_e2e.sh <vorblin> <window_rows_tool> <work-dir>
set -uo pipefail
vorblin=$1 tool=$2 work=$3
. "$(dirname "$0")/../../scripts/lib/harness.sh"
harness_start rows "$work"
harness_need Xvfb xdotool pulseaudio pactl paplay sox
app=
harness_on_fail() { [ -s "$work/vorblin.log" ] && cat "$work/vorblin.log" >&2; }
fail() { harness_fail "$@"; }

harness_display
harness_pulse
harness_sound "$work/noise.wav" noise 60 48000 0.8
harness_play "$work/noise.wav"

ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 QT_QPA_PLATFORM=xcb "$vorblin" >"$work/vorblin.log" 2>&1 &
app=$!
harness_track "$app"
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vorblin$' | head -n1)
[ -n "$win" ] || fail "the window did not appear"
sleep 1
# The rate box, then 48000 chosen from its list with the keyboard.
geometry=$(xwininfo -id "$win" | awk '/Height:/ {print $2}')
menu=$((geometry - 433))
xdotool mousemove --window "$win" 330 $((217 + menu)) click 1
xdotool key alt+Down
sleep 0.3
xdotool type 4
xdotool key Return
# A full sweep at 48 000 Hz: 229 rows of 21 ms, about 4.8 s.
sleep 7
xdotool search --onlyvisible --name '^Error$' >/dev/null 2>&1 && fail "an error box is on screen"
# The sound stops for under a second (the sink suspended, so no block comes)
# and comes back. While no block arrives no row may be painted: a window that
# painted a row at every tick would paint the last spectrum again and again.
pactl suspend-sink vorblin_test 1 || fail "cannot suspend the sink"
sleep 0.8
pactl suspend-sink vorblin_test 0 || fail "cannot resume the sink"
sleep 1
"$tool" "$win"
