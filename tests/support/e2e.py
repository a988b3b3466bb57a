"""What the end-to-end scripts in Python share: checks counted and reported
at the end, the processes they start (stopped at the end, last first), a
wait for a condition, a free port on 127.0.0.1, a private PulseAudio server
in WORK/run whose default source is the monitor of its null sink
`vorblin_test`, and vorblin-web's port read from its log.

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
    import e2e
    run = e2e.Run(WORK)
    ...
    run.main(main)
"""
import os
import re
import signal
import socket
import subprocess
import sys
import time


def wait_for(cond, seconds, step=0.1):
    """The first true value of cond() within `seconds` (an exception counts
    as false); None when there was none."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            v = cond()
            if v:
                return v
        except Exception:
            pass
        time.sleep(step)
    return None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def web_port(log, seconds=10):
    """The port vorblin-web, started with --listen 127.0.0.1:0, says in `log`
    that it listens on; None when it says nothing within `seconds`."""
    return wait_for(lambda: int(re.search(r"at http://127\.0\.0\.1:(\d+)/", open(log).read()).group(1)), seconds)


class Run:
    """One script's run in the folder `work`."""

    def __init__(self, work):
        self.work = work
        self.failures = []
        self.procs = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)

    def need(self, ok, what):
        """A check the rest of the run cannot go on without."""
        self.check(ok, what)
        if not ok:
            raise SystemExit(self.finish())

    def start(self, args, log=None, env=None):
        """A process stopped at the end; its output goes to `log` if given."""
        out = open(log, "w") if log else None
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT if out else None, env=env)
        self.procs.append(p)
        return p

    def pulse_env(self, **extra):
        """The environment of the private sound server's clients, with `extra`."""
        env = dict(os.environ)
        env.update(XDG_RUNTIME_DIR=os.path.join(self.work, "run"), HOME=self.work, **extra)
        env.pop("PULSE_SERVER", None)
        return env

    def start_pulse(self):
        """Starts the private sound server (WORK/run must exist); true when
        it answers within 10 s."""
        env = self.pulse_env()
        subprocess.run(["pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--disallow-exit",
                        "--log-target=file:" + os.path.join(self.work, "pulse.log"),
                        "--load=module-null-sink sink_name=vorblin_test", "--load=module-native-protocol-unix"],
                       env=env, check=True)
        answers = wait_for(lambda: subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0,
                           10)
        subprocess.run(["pactl", "set-default-source", "vorblin_test.monitor"], env=env, check=True)
        return bool(answers)

    def play(self, wav, log=None):
        """Plays `wav` into the null sink, so that the default source records it."""
        return self.start(["paplay", "-d", "vorblin_test", wav], log, self.pulse_env())

    def stop_pulse(self):
        subprocess.run(["pulseaudio", "--kill"], env=self.pulse_env(), capture_output=True)
        wait_for(lambda: subprocess.run(["pactl", "info"], env=self.pulse_env(), capture_output=True).returncode != 0,
                 10)

    def finish(self):
        """Stops what the run started and reports; the exit status."""
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.stop_pulse()
        if self.failures:
            print("%d checks failed:" % len(self.failures))
            for f in self.failures:
                print("  " + f)
            return 1
        print("all checks passed")
        return 0

    def main(self, main):
        """Runs main() and exits with its status; an exception is a failed check."""
        try:
            sys.exit(main())
        except SystemExit:
            raise
        except BaseException as e:
            print("FAIL %r" % e)
            self.failures.append(repr(e))
            self.finish()
            sys.exit(1)
