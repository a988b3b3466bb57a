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
for cmd in Xvfb xdotool pulseaudio pactl paplay sox; do
  command -v "$cmd" >/dev/null || { echo "rows: $cmd is missing" >&2; exit 1; }
done
rm -rf "$work" && mkdir -p "$work/run" && chmod 700 "$work/run"

pids=()
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  XDG_RUNTIME_DIR=$work/run pulseaudio --kill 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
fail() {
  echo "rows: FAILED: $*" >&2
  [ -s "$work/vorblin.log" ] && cat "$work/vorblin.log" >&2
  exit 1
}

display=
for n in $(seq 191 240); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || fail "no free display number"
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$display" ] || fail "Xvfb did not start"

export XDG_RUNTIME_DIR=$work/run HOME=$work
unset PULSE_SERVER
pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$work/pulse.log" \
  --load="module-null-sink sink_name=vorblin_test" --load=module-native-protocol-unix \
  || fail "the sound server did not start"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source vorblin_test.monitor || fail "no sound source"
sox -n -r 48000 -c 1 -b 16 "$work/noise.wav" synth 60 whitenoise vol 0.8 || fail "sox"
paplay -d vorblin_test "$work/noise.wav" &
pids+=($!)

ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 QT_QPA_PLATFORM=xcb "$vorblin" >"$work/vorblin.log" 2>&1 &
app=$!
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
