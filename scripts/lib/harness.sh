# The harness of the end-to-end scripts (tests/app/*.sh, tests/capture/*.sh,
# scripts/measure-live), sourced, not run on its own:
#
#   . "$ROOT/scripts/lib/harness.sh"
#
#   harness_start NAME WORK [remove]
#                               NAME prefixes every message; WORK is made
#                               afresh (WORK/run the private runtime folder);
#                               everything started below ends at exit, and
#                               WORK is removed then when "remove" is given
#   harness_need PROGRAM…       fails in one line when a program is missing
#   harness_fail MESSAGE        "NAME: FAILED: MESSAGE", then exit 1 (a hook
#                               harness_on_fail, when defined, runs first)
#   harness_track PID           the process is killed at exit
#   harness_display             a private virtual display (Xvfb) on a free
#                               display number; exports DISPLAY
#   harness_pulse [SINK] [RATE] a private PulseAudio server in WORK/run whose
#                               default source is the monitor of the null
#                               sink SINK (default vorblin_test), at RATE if given
#   harness_sound FILE KIND SECONDS RATE [VOLUME]
#                               writes a mono 16-bit WAV file: KIND is
#                               "tone:HZ", "noise" (white) or "hive" (a hum
#                               of 250 Hz with harmonics in pink noise)
#   harness_play FILE [SINK]    plays FILE into the sink in the background
#
# Display numbers come from one range, HARNESS_DISPLAYS (default 100-399),
# starting at a random place in it; a number counts as taken when its lock
# file or socket exists, and when another Xvfb wins the race for a number the
# next one is tried, so scripts running at the same time never share one.

harness_name=harness
harness_work=
harness_pids=()
harness_pulse_started=
harness_remove_work=

harness_cleanup() {
  local p
  for p in "${harness_pids[@]}"; do kill "$p" 2>/dev/null; done
  if [ -n "$harness_pulse_started" ]; then
    XDG_RUNTIME_DIR=$harness_work/run pulseaudio --kill 2>/dev/null
  fi
  wait 2>/dev/null
  [ -n "$harness_remove_work" ] && rm -rf "$harness_work"
}

harness_start() {
  harness_name=$1 harness_work=$2
  [ "${3:-}" = remove ] && harness_remove_work=1
  rm -rf "$harness_work" && mkdir -p "$harness_work/run" && chmod 700 "$harness_work/run" ||
    { echo "$harness_name: cannot make $harness_work" >&2; exit 1; }
  trap harness_cleanup EXIT
}

harness_need() {
  local cmd
  for cmd in "$@"; do
    command -v "$cmd" >/dev/null || { echo "$harness_name: $cmd is missing (./scripts/deps installs it)" >&2; exit 1; }
  done
}

harness_fail() {
  declare -F harness_on_fail >/dev/null && harness_on_fail
  echo "$harness_name: FAILED: $*" >&2
  exit 1
}

harness_track() { harness_pids+=("$1"); }

harness_display() {
  local range=${HARNESS_DISPLAYS:-100-399}
  local low=${range%-*} high=${range#*-}
  local size=$((high - low + 1)) start=$((RANDOM % (high - low + 1))) i n pid
  for ((i = 0; i < size; i++)); do
    n=$((low + (start + i) % size))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$harness_work/xvfb.log" 2>&1 &
    pid=$!
    local _
    for _ in $(seq 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    # Ours only when our server holds the lock: another may have won the number.
    if kill -0 "$pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ] &&
      [ "$(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null)" = "$pid" ]; then
      harness_track "$pid"
      export DISPLAY=":$n"
      return 0
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  harness_fail "no free display number in $range"
}

harness_pulse() {
  local sink=${1:-vorblin_test} rate=${2:+ rate=$2}
  export XDG_RUNTIME_DIR=$harness_work/run HOME=$harness_work
  unset PULSE_SERVER
  pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$harness_work/pulse.log" \
    --load="module-null-sink sink_name=$sink$rate" --load=module-native-protocol-unix ||
    harness_fail "the sound server did not start"
  harness_pulse_started=1
  local _
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-source "$sink.monitor" || harness_fail "no sound source"
}

harness_sound() {
  local file=$1 kind=$2 seconds=$3 rate=$4 volume=${5:-0.9}
  case "$kind" in
    tone:*) sox -n -r "$rate" -c 1 -b 16 "$file" synth "$seconds" sine "${kind#tone:}" vol "$volume" ;;
    noise) sox -n -r "$rate" -c 1 -b 16 "$file" synth "$seconds" whitenoise vol "$volume" ;;
    hive)
      sox -q -c 4 -r "$rate" -n -c 1 -b 16 "$file" synth "$seconds" sine 250 sine 500 sine 750 pinknoise \
        remix 1v0.4,2v0.2,3v0.1,4v0.3 vol "$volume" ;;
    *) harness_fail "unknown sound $kind" ;;
  esac || harness_fail "sox could not make $file"
}

harness_play() {
  paplay -d "${2:-vorblin_test}" "$1" &
  harness_track $!
}
