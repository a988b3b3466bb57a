#!/usr/bin/env bash
# End-to-end: the real program on a virtual display, recording a 1000 Hz tone
# from a private PulseAudio server's null sink. Checks the three views from a
# screenshot, and again after the window is exposed, then closes the window
# the way a window manager's close button does and expects a clean exit.
# Usage: e2e_window.sh <vorblin> <e2e_tool> <work-dir>
# Fails with a clear message when the virtual display or the sound server is missing
# (./scripts/deps installs both): a missing tool must not pass as a skipped test.
set -uo pipefail
vorblin=$1 tool=$2 work=$3
. "$(dirname "$0")/../../scripts/lib/harness.sh"
harness_start e2e "$work"
harness_need Xvfb xdotool pulseaudio pactl paplay sox
harness_display
# A private sound server whose default source is the monitor of a null sink
# that plays the tone.
harness_pulse
harness_sound "$work/tone.wav" tone:1000 30 44100
harness_play "$work/tone.wav"

# Under a sanitizer build the program's own leaks are checked by the unit
# tests; here the sound and desktop libraries it loads (ALSA plugins that are
# unloaded at exit, D-Bus) leave allocations behind that are not ours.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 QT_QPA_PLATFORM=xcb "$vorblin" >"$work/vorblin.log" 2>&1 &
app=$!
harness_track "$app"
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vorblin$' | head -n1)
[ -n "$window" ] || { echo "e2e: the window did not appear" >&2; cat "$work/vorblin.log" >&2; kill $app; exit 1; }
sleep 4
"$tool" shot "$window" "$work/window.png" || { kill $app; exit 1; }
echo "e2e: screenshot in $work/window.png" >&2
"$tool" check "$work/window.png"
checked=$?

# The server asks for the whole window to be drawn again, as when it is
# uncovered: what it then shows must be the views as they are, not older
# pixels. Taken soon after, before the spectrogram could have filled again.
"$tool" expose "$window" || { kill $app; exit 1; }
sleep 0.15
"$tool" shot "$window" "$work/exposed.png" || { kill $app; exit 1; }
echo "e2e: after an expose: $work/exposed.png" >&2
"$tool" check "$work/exposed.png" || checked=1

"$tool" close "$window" || { kill $app; exit 1; }
status=
for _ in $(seq 100); do
  if ! kill -0 $app 2>/dev/null; then wait $app; status=$?; break; fi
  sleep 0.1
done
if [ -z "$status" ]; then
  echo "e2e: the program did not end after the close request" >&2
  kill $app; exit 1
fi
echo "e2e: the program ended with status $status" >&2
cat "$work/vorblin.log" >&2
[ "$status" -eq 0 ] && [ "$checked" -eq 0 ]
