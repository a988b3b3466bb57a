#!/usr/bin/python3
"""vorblin-publish against real servers started here on 127.0.0.1: Debian's
mosquitto (password file, TLS) watched with mosquitto_sub, Debian's influxd
(1.x) read back through its HTTP query API, and small local HTTP receivers
for the notifications and for InfluxDB version 2's write API (a stand-in:
version 2 is not in Debian).

How MQTT duplicates are counted: every band message is keyed by its colony
and row time. A second copy must equal the first, and its first copy must
be among the last 100 messages (the publisher's window of unacknowledged
messages) that arrived before the broker went away, or before the publisher
was killed (then also those of its last second, whose acknowledgements may
not yet be in its saved cursor). Anything else is a fault."""

import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers import (BANDS, BandWriter, Influx, Mosquitto, Process, Receiver, Subscriber, free_port, retained,
                     influx_time, wait_for)

PUBLISH = os.environ.get("VORBLIN_PUBLISH_EXE", "vorblin-publish")
MONITOR = os.environ.get("VORBLIN_MONITOR_EXE", "vorblin-monitor")
WINDOW = 100       # unacknowledged messages the publisher offers the broker at once
SAVE_EVERY = 500   # acknowledgements between two saves of a cursor


class ServersCase(unittest.TestCase):
    """A test in a temporary folder (kept when VORBLIN_KEEP_TEST_DIR is set)
    whose servers and programs are stopped at its end, last first."""
    PREFIX = "vorblin-publish-test-"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.PREFIX)
        self.cleanup = []

    def tearDown(self):
        for stop in reversed(self.cleanup):
            try:
                stop()
            except Exception:
                pass
        if not os.environ.get("VORBLIN_KEEP_TEST_DIR"):
            shutil.rmtree(self.tmp, ignore_errors=True)

    def own(self, thing):
        self.cleanup.append(thing.stop)
        return thing


class PublishTest(ServersCase):
    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.tmp, "out")
        self.state = os.path.join(self.tmp, "state")
        os.makedirs(self.out)

    def secret(self, name, text, mode=0o600):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, mode)
        return path

    def publisher(self, *args, name="publish"):
        p = Process([PUBLISH, "--out", self.out, "--state", self.state, "--host", "apiary1"] + list(args),
                    os.path.join(self.tmp, name + ".log"))
        self.cleanup.append(p.stop)
        return p.start()

    def run_publisher(self, *args, seconds=30):
        r = subprocess.run([PUBLISH, "--out", self.out, "--state", self.state, "--host", "apiary1"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=seconds)
        return r.returncode, r.stderr

    # --- checks -------------------------------------------------------------

    def mqtt_rows(self, sub, label):
        topic = "vorblin/apiary1/%s/bands" % label
        return [json.loads(p, parse_float=str, parse_int=str) for t, r, p in sub.messages() if t == topic]

    def check_mqtt(self, sub, writer, allowed_first=None):
        """Every row once, in order, with the CSV's text; returns the number of
        duplicates, each of which must be allowed by allowed_first(index of
        its first copy among the colony's messages)."""
        got = self.mqtt_rows(sub, writer.label)
        seen, order, dups = {}, [], 0
        for index, m in enumerate(got):
            key = m["time"]
            if key in seen:
                dups += 1
                self.assertEqual(m, seen[key][1], "a duplicate differs from its first copy")
                self.assertTrue(allowed_first and allowed_first(seen[key][0]),
                                "row %s arrived twice outside the unacknowledged window (its first copy is "
                                "message %d of the colony's)" % (key, seen[key][0]))
                continue
            seen[key] = (index, m)
            order.append(key)
        self.assertEqual(order, [r[0] for r in writer.rows], "MQTT rows of colony " + writer.label)
        for utc, levels, blocks in writer.rows:
            m = seen[utc][1]
            self.assertEqual(m["blocks"], str(blocks))
            self.assertEqual(m["bands"], levels)
            self.assertEqual(list(m["bands"]), BANDS)
        return dups

    def check_influx(self, influx, writer):
        rows = influx.series("SELECT * FROM vorblin_bands WHERE colony='%s' ORDER BY time" % writer.label)
        self.assertEqual(len(rows), len(writer.rows), "InfluxDB points of colony " + writer.label)
        for r, (utc, levels, blocks) in zip(rows, writer.rows):
            self.assertEqual(r["time"], influx_time(utc))
            self.assertEqual(r["host"], "apiary1")
            self.assertEqual(r["blocks"], blocks)
            for b in BANDS:
                self.assertEqual(r[b], float(levels[b]), "%s %s" % (utc, b))

    def influx_count(self, influx, label):
        rows = influx.series("SELECT count(total) FROM vorblin_bands WHERE colony='%s'" % label)
        return rows[0]["count"] if rows else 0

    def servers(self, tls=False):
        broker = self.own(Mosquitto(self.tmp, users={"apiary": "bee-pw", "watcher": "w-pw"}, tls=tls).start())
        influx = self.own(Influx(self.tmp).start())
        sub = self.own(Subscriber(broker, self.tmp, "#", "watcher", "w-pw").start())
        time.sleep(0.5)  # the subscription stands before anything is published
        args = ["--mqtt", broker.url(), "--mqtt-user", "apiary",
                "--mqtt-password-file", self.secret("mqtt.pw", "bee-pw"),
                "--influx", influx.write_url(), "--influx-user", influx.user,
                "--influx-password-file", self.secret("influx.pw", influx.password)]
        if tls:
            args += ["--ca-file", broker.ca]
        return broker, influx, sub, args

    # --- tests --------------------------------------------------------------

    def test_every_row_arrives_once_with_the_csv_values(self):
        broker, influx, sub, args = self.servers()
        writers = [BandWriter(self.out, label, i) for i, label in enumerate(["7", "hive-12"])]
        writers[0].append(30)  # rows from before the publisher started
        with open(os.path.join(self.out, "7", "events-2026-12-17.csv"), "w") as f:
            f.write('utc,event,detail\n2026-12-17T08:53:20.000Z,started,"version=1.0.0; device=default; rate=44100"\n')
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        status = {"colony": "7", "state": "recording", "since": now, "updated": now, "device": "default",
                  "rate": 44100, "segment": None, "samples_today": 0, "samples_lost_today": 0,
                  "free_bytes": 1, "last_band_row": None, "bands_file": "bands-2026-12-17.csv",
                  "events_file": "events-2026-12-17.csv", "timezone": "UTC", "interval": 1.0,
                  "version": "1.0.0", "pid": 1}
        with open(os.path.join(self.out, "7", "status.json"), "w") as f:
            json.dump(status, f)
        p = self.publisher(*args, "--ha-discovery")
        for _ in range(20):
            for w in writers:
                w.append(1)
            time.sleep(0.1)
        # A new day's file, and the bands changed within a day: -2.
        writers[1].open("bands-2026-12-18.csv")
        writers[1].append(5)
        writers[1].open("bands-2026-12-18-2.csv")
        writers[1].append(5)
        for w in writers:
            wait_for(lambda: len(self.mqtt_rows(sub, w.label)) >= len(w.rows), 30, "MQTT rows of " + w.label)
            wait_for(lambda: self.influx_count(influx, w.label) >= len(w.rows), 30, "points of " + w.label)
        self.assertEqual(p.stop(), 0, p.output())
        time.sleep(0.5)
        for w in writers:
            self.assertEqual(self.check_mqtt(sub, w), 0)
            self.check_influx(influx, w)
        # The interval of colony 7's rows comes from its status file; colony
        # hive-12 has none.
        self.assertEqual({m["interval"] for m in self.mqtt_rows(sub, "7")}, {"1"})
        self.assertEqual({m["interval"] for m in self.mqtt_rows(sub, "hive-12")}, {None})
        events = [json.loads(m) for t, r, m in sub.messages() if t == "vorblin/apiary1/7/events"]
        self.assertEqual(events, [{"time": "2026-12-17T08:53:20.000Z", "event": "started",
                                   "detail": "version=1.0.0; device=default; rate=44100"}])
        points = influx.series("SELECT * FROM vorblin_events")
        self.assertEqual([(e["colony"], e["event"], e["detail"]) for e in points],
                         [("7", "started", "version=1.0.0; device=default; rate=44100")])
        availability = [m for t, r, m in sub.messages() if t == "vorblin/apiary1/availability"]
        self.assertEqual((availability[0], availability[-1]), ("online", "offline"))
        kept = retained(broker, "#", "watcher", "w-pw")
        self.assertIn(("vorblin/apiary1/availability", True, "offline"), kept)
        kept_status = [json.loads(m) for t, r, m in kept if t == "vorblin/apiary1/7/status" and r]
        self.assertEqual(len(kept_status), 1, kept)
        self.assertEqual(kept_status[0], dict(status, running=True))
        self.check_discovery(kept, ["7", "hive-12"])

    def check_discovery(self, messages, labels):
        """Home Assistant's MQTT discovery: <prefix>/sensor/<node_id>/<object_id>/config,
        retained, ids of [a-zA-Z0-9_-], unique_id, state_topic, dB and a device."""
        configs = {t: (r, json.loads(m)) for t, r, m in messages if t.startswith("homeassistant/")}
        unique = set()
        for label in labels:
            node = "vorblin_apiary1_" + label
            for band in BANDS + ["state"]:
                object_id = "state" if band == "state" else "band_" + band
                topic = "homeassistant/sensor/%s/%s/config" % (node, object_id)
                self.assertIn(topic, configs)
                retained, c = configs[topic]
                self.assertTrue(retained, topic)
                for part in (node, object_id):
                    self.assertRegex(part, r"^[a-zA-Z0-9_-]+$")
                unique.add(c["unique_id"])
                self.assertEqual(c["device"]["identifiers"], [node])
                self.assertIn("name", c["device"])
                if band == "state":
                    self.assertEqual(c["state_topic"], "vorblin/apiary1/%s/status" % label)
                else:
                    self.assertEqual(c["state_topic"], "vorblin/apiary1/%s/bands" % label)
                    self.assertEqual(c["unit_of_measurement"], "dB")
                    self.assertEqual(c["value_template"], "{{ value_json.bands['%s'] }}" % band)
        self.assertEqual(len(unique), len(labels) * (len(BANDS) + 1))

    def test_tls_with_a_test_certificate(self):
        broker, influx, sub, args = self.servers(tls=True)
        w = BandWriter(self.out, "3")
        w.append(10)
        p = self.publisher(*args)
        wait_for(lambda: len(self.mqtt_rows(sub, "3")) >= 10, 30, "MQTT rows over TLS")
        self.assertEqual(p.stop(), 0)
        self.assertEqual(self.check_mqtt(sub, w), 0)
        # Without the test authority the broker's certificate is not trusted.
        code, err = self.run_publisher("--mqtt", broker.url(), "--mqtt-user", "apiary",
                                       "--mqtt-password-file", self.secret("pw2", "bee-pw"))
        self.assertEqual(code, 3, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_outages_of_broker_and_database(self):
        broker, influx, sub, args = self.servers()
        writers = [BandWriter(self.out, label, i) for i, label in enumerate(["1", "2", "3"])]
        p = self.publisher(*args)

        def write(seconds):
            end = time.time() + seconds
            while time.time() < end:
                for w in writers:
                    w.append(5)
                time.sleep(0.05)

        write(2)
        broker.stop(signal.SIGTERM)  # returns once the broker has exited
        influx.stop(signal.SIGKILL)
        # What the subscriber had when the broker went away: the broker is
        # gone, so once the subscriber has written out what was still on its
        # way (a busy machine may hold it back for more than a moment), its
        # count stays put.
        counts = lambda: tuple(len(self.mqtt_rows(sub, w.label)) for w in writers)
        last, since = counts(), time.time()
        deadline = since + 10
        while time.time() - since < 1.0 and time.time() < deadline:
            time.sleep(0.1)
            now = counts()
            if now != last:
                last, since = now, time.time()
        before = {w.label: n for w, n in zip(writers, last)}
        write(4)  # rows wait on disk meanwhile
        broker.start()
        influx.start()
        write(2)
        for w in writers:
            wait_for(lambda: len({m["time"] for m in self.mqtt_rows(sub, w.label)}) >= len(w.rows), 90,
                     "MQTT rows of %s after the outage" % w.label)
            wait_for(lambda: self.influx_count(influx, w.label) >= len(w.rows), 90,
                     "points of %s after the outage" % w.label)
        self.assertEqual(p.stop(), 0, p.output())
        time.sleep(0.5)
        dups = 0
        for w in writers:
            n = before[w.label]
            dups += self.check_mqtt(sub, w, lambda first: n - WINDOW <= first < n)  # n: had before the outage
            self.check_influx(influx, w)
        print("outage: %d rows, %d MQTT redeliveries" % (sum(len(w.rows) for w in writers), dups))
        self.assertIn("mqtt: connection lost", p.output())
        self.assertIn("influx: cannot write", p.output())

    def test_publisher_killed_mid_batch(self):
        broker, influx, sub, args = self.servers()
        w = BandWriter(self.out, "9")
        w.append(100000, whole=True)  # a backlog: many batches
        t0 = time.time()
        p = self.publisher(*args, "--batch", "1000")
        topic = "vorblin/apiary1/9/bands"
        wait_for(lambda: min(self.influx_count(influx, "9"),
                             sum(1 for t, r, m in sub.messages() if t == topic)) >= 2000, 60,
                 "the first messages and points")
        p.stop(signal.SIGKILL)
        rate = len(self.mqtt_rows(sub, "9")) / (time.time() - t0)
        time.sleep(0.5)
        at_kill = len(self.mqtt_rows(sub, "9"))
        self.assertLess(at_kill, len(w.rows), "killed before the end")
        self.assertLess(self.influx_count(influx, "9"), len(w.rows), "killed before the end")
        w.append(100)
        p2 = self.publisher(*args, "--batch", "1000", name="publish2")
        wait_for(lambda: self.influx_count(influx, "9") >= len(w.rows), 200, "every point after the restart")
        wait_for(lambda: len({m["time"] for m in self.mqtt_rows(sub, "9")}) >= len(w.rows), 200,
                 "every MQTT row after the restart")
        self.assertEqual(p2.stop(), 0, p2.output())
        time.sleep(0.5)
        self.check_influx(influx, w)
        # At least once: the copies sent again are the window at the kill and
        # the acknowledgements not yet in the saved cursor (saved every 500
        # acknowledgements, or every second when slower).
        oldest = at_kill - WINDOW - min(SAVE_EVERY, int(1.5 * rate))
        dups = self.check_mqtt(sub, w, lambda first: oldest <= first < at_kill)
        print("SIGKILL: %d rows, %d MQTT rows sent again after the restart (%.0f messages/s before)"
              % (len(w.rows), dups, rate))

    def test_bad_configuration(self):
        broker = self.own(Mosquitto(self.tmp, users={"apiary": "bee-pw"}).start())
        influx = self.own(Influx(self.tmp).start())
        closed = free_port()
        good = self.secret("good.pw", "bee-pw")
        wrong = self.secret("wrong.pw", "nope")
        open_conf = self.secret("open.conf", "mqtt " + broker.url(), 0o644)
        cases = [
            (["--mqtt", "mqtt://127.0.0.1:%d" % closed], 3, "cannot connect"),
            (["--mqtt", "mqtt://no-such-host.invalid:1883"], 3, "cannot connect"),
            (["--mqtt", broker.url(), "--mqtt-user", "apiary", "--mqtt-password-file", wrong], 2,
             "refused the user name or password"),
            (["--mqtt", broker.url()], 2, "not authorised"),
            (["--influx", influx.write_url(), "--influx-user", "admin", "--influx-password-file", wrong], 2,
             "user name or password was refused"),
            (["--influx", "http://127.0.0.1:%d/write?db=x" % closed], 3, "cannot reach"),
            (["--influx", influx.write_url().replace("db=hives", "db=nothing"), "--influx-user", "admin",
              "--influx-password-file", self.secret("ipw", influx.password)], 2, "no such database"),
            (["--config", open_conf], 2, "readable or writable by others"),
            (["--mqtt", broker.url(), "--mqtt-user", "apiary", "--mqtt-password-file",
              self.secret("open.pw", "bee-pw", 0o644)], 2, "readable or writable by others"),
            (["--mqtt", broker.url(), "--mqtt-user", "apiary", "--mqtt-password-file", good, "--qos", "2"], 2,
             "unknown option '--qos'"),
        ]
        for args, status, says in cases:
            code, err = self.run_publisher(*args)
            self.assertEqual(code, status, "%s: %s" % (args, err))
            self.assertIn(says, err, args)
            self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_influx_version_2_against_a_local_stand_in(self):
        # A stand-in for InfluxDB 2's write API (not in Debian): it takes
        # /api/v2/write with the token and answers as version 2 does.
        fake = self.own(Receiver().start())
        url = "http://127.0.0.1:%d/api/v2/write?org=bees&bucket=hives&precision=ns" % fake.port
        w = BandWriter(self.out, "5")
        w.append(7)
        p = self.publisher("--influx", url, "--influx-token-file", self.secret("token", "tok-123"))
        wait_for(lambda: sum(r[2].count("\n") for r in fake.taken()) >= 7, 30, "version 2 writes")
        self.assertEqual(p.stop(), 0)
        for path, headers, body, status in fake.taken()[1:]:  # after the start's empty check
            self.assertEqual(path, "/api/v2/write?org=bees&bucket=hives&precision=ns")
            self.assertEqual(headers.get("Authorization"), "Token tok-123")
        lines = "".join(r[2] for r in fake.taken()).splitlines()
        self.assertEqual(len(lines), 7)
        utc, levels, blocks = w.rows[0]
        self.assertEqual(lines[0], "vorblin_bands,colony=5,host=apiary1 " +
                         ",".join("%s=%s" % (b, levels[b]) for b in BANDS) + ",blocks=86i 1797500000000000000")
        # A refused token: one line, status 2.
        refusing = self.own(Receiver(lambda n, body: 401).start())
        code, err = self.run_publisher("--influx", url.replace(str(fake.port), str(refusing.port)),
                                       "--influx-token-file", self.secret("bad-token", "wrong"))
        self.assertEqual(code, 2, err)
        self.assertIn("the token was refused", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_rows_a_database_refuses_are_skipped(self):
        # A stand-in that refuses any request holding the row of second 3, as
        # InfluxDB refuses a bad line; the other rows must still be written.
        fake = self.own(Receiver(lambda n, body: 400 if "1797500003000000000" in body else 204).start())
        url = "http://127.0.0.1:%d/write?db=hives" % fake.port
        w = BandWriter(self.out, "4")
        w.append(8)
        p = self.publisher("--influx", url)
        wait_for(lambda: "refused, skipped" in p.output(), 30, "the refused row in the log")
        time.sleep(0.5)
        self.assertEqual(p.stop(), 0)
        written = [l for path, headers, body, status in fake.taken() if status == 204 for l in body.splitlines()]
        stamps = sorted({int(l.rsplit(" ", 1)[1]) for l in written})
        self.assertEqual(stamps, [1797500000000000000 + i * 1000000000 for i in range(8) if i != 3])
        self.assertIn("influx: 4.bands row of bands-2026-12-17.csv refused, skipped (HTTP 400", p.output())
        self.assertIn("1 refused", p.output())
        # Not sent again after a restart: the start's empty check is all.
        before = len(fake.taken())
        p2 = self.publisher("--influx", url, name="publish2")
        time.sleep(1.5)
        self.assertEqual(p2.stop(), 0)
        self.assertEqual([r[2] for r in fake.taken()[before:]], [""])

    def test_notifications(self):
        answers = {2: 500, 3: 400}  # the third request fails and is tried again; the retry is refused as bad
        fake = self.own(Receiver(lambda n, body: answers.get(n, 200)).start())
        colony = os.path.join(self.out, "7")
        os.makedirs(colony)
        events = os.path.join(colony, "events-2026-12-17.csv")
        with open(events, "w") as f:
            f.write("utc,event,detail\n2026-12-17T05:00:00.000Z,device-lost,device=old\n")  # before the start
        w = BandWriter(self.out, "7")
        w.append(1)
        p = self.publisher("--notify", "http://127.0.0.1:%d/vorblin" % fake.port,
                           "--notify-on", "device-lost,stopped,no-rows=2s")
        time.sleep(1)

        def event(utc, name, detail):
            with open(events, "a") as f:
                f.write("%s,%s,%s\n" % (utc, name, detail))

        event("2026-12-17T06:10:00.000Z", "device-lost", "device=default")
        event("2026-12-17T06:11:00.000Z", "device-back", "device=default")  # not chosen
        wait_for(lambda: len(fake.taken()) >= 1, 20, "the device-lost notice")
        wait_for(lambda: len(fake.taken()) >= 2, 20, "the no-rows notice")
        event("2026-12-17T06:20:00.000Z", "stopped", "signal=SIGTERM")
        wait_for(lambda: len(fake.taken()) >= 4, 30, "the stopped notice, retried")
        # A colony that appears while the publisher runs: its first events
        # are news too.
        later = os.path.join(self.out, "12")
        os.makedirs(later)
        with open(os.path.join(later, "events-2026-12-17.csv"), "w") as f:
            f.write("utc,event,detail\n2026-12-17T06:30:00.000Z,device-lost,device=usb\n")
        wait_for(lambda: len(fake.taken()) >= 5, 20, "the new colony's notice")
        time.sleep(1)
        self.assertEqual(p.stop(), 0)
        got = fake.taken()
        self.assertEqual(len(got), 5, got)
        self.assertTrue(got[4][2].startswith("colony 12: no microphone since"), got[4])
        os.environ.setdefault("TZ", "UTC")
        self.assertEqual(got[0][2], "colony 7: no microphone since %s (device=default)" %
                         time.strftime("%H:%M", time.localtime(1797487800)))
        self.assertEqual(got[0][1].get("Title"), "Vorblin apiary1: colony 7")
        self.assertTrue(got[1][2].startswith("colony 7: no band rows since "), got[1][2])
        self.assertTrue(got[2][2].startswith("colony 7: monitor stopped at"), got[2])
        self.assertEqual(got[2][2], got[3][2])
        self.assertIn("refused with HTTP 400", p.output())


class MonitorToServers(ServersCase):
    """A real vorblin-monitor run recording a tone from a private PulseAudio
    server's null sink, followed by the publisher while it records."""
    PREFIX = "vorblin-publish-monitor-"

    def test_monitor_rows_arrive(self):
        runtime = os.path.join(self.tmp, "pulse")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=runtime, HOME=runtime,
                   PULSE_SERVER="unix:%s/native" % runtime)
        pulse = Process(["pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                         "--disallow-exit", "--no-cpu-limit", "--realtime=no", "--high-priority=no", "-n",
                         "--log-target=stderr", "--log-level=error", "--load=module-null-sink sink_name=vorblin_test",
                         "--load=module-native-protocol-unix"], os.path.join(self.tmp, "pulse.log"), env)
        pulse.start()
        self.cleanup.append(pulse.stop)
        wait_for(lambda: subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL).returncode == 0, 20, "pulseaudio")
        subprocess.run(["pactl", "set-default-source", "vorblin_test.monitor"], env=env, check=True)
        tone = os.path.join(self.tmp, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone, "synth", "30", "sine", "250",
                        "vol", "0.5"], check=True)
        player = Process(["paplay", "--device=vorblin_test", "--latency-msec=50", tone],
                         os.path.join(self.tmp, "paplay.log"), env).start()
        self.cleanup.append(player.stop)

        broker = Mosquitto(self.tmp).start()
        self.cleanup.append(broker.stop)
        influx = Influx(self.tmp).start()
        self.cleanup.append(influx.stop)
        sub = Subscriber(broker, self.tmp, "vorblin/#").start()
        self.cleanup.append(sub.stop)
        out = os.path.join(self.tmp, "out")
        os.makedirs(out)
        pw = os.path.join(self.tmp, "influx.pw")
        with open(pw, "w") as f:
            f.write(influx.password)
        os.chmod(pw, 0o600)
        time.sleep(0.5)
        monitor = Process([MONITOR, "--out", out, "--colony", "m1", "--segment", "10s", "--interval", "0.5"],
                          os.path.join(self.tmp, "monitor.log"), env).start()
        self.cleanup.append(monitor.stop)
        publisher = Process([PUBLISH, "--out", out, "--state", os.path.join(self.tmp, "state"), "--host", "apiary1",
                             "--mqtt", broker.url(), "--influx", influx.write_url(), "--influx-user", influx.user,
                             "--influx-password-file", pw], os.path.join(self.tmp, "publish.log")).start()
        self.cleanup.append(publisher.stop)
        time.sleep(6)
        self.assertEqual(monitor.stop(), 0, monitor.output())
        rows = []
        for name in sorted(os.listdir(os.path.join(out, "m1"))):
            if name.startswith("bands-") and name.endswith(".csv"):
                with open(os.path.join(out, "m1", name), newline="") as f:
                    rows += list(csv.DictReader(f))
        self.assertGreater(len(rows), 5, monitor.output())
        topic = "vorblin/apiary1/m1/bands"
        wait_for(lambda: len([1 for t, r, p in sub.messages() if t == topic]) >= len(rows), 30, "the monitor's rows")
        wait_for(lambda: (influx.series("SELECT count(total) FROM vorblin_bands") or [{"count": 0}])[0]["count"]
                 >= len(rows), 30, "the monitor's points")
        wait_for(lambda: any(t == "vorblin/apiary1/m1/events" and '"stopped"' in p for t, r, p in sub.messages()),
                 30, "the monitor's stopped event")
        self.assertEqual(publisher.stop(), 0, publisher.output())
        got = [json.loads(p, parse_float=str, parse_int=str) for t, r, p in sub.messages() if t == topic]
        bands = [k for k in rows[0] if k not in ("file", "colony", "utc", "time_s", "blocks")]
        self.assertEqual([m["time"] for m in got], [r["utc"] for r in rows])
        for m, r in zip(got, rows):
            self.assertEqual(m["blocks"], r["blocks"])
            self.assertEqual(m["bands"], {b: r[b] for b in bands})
        events = [json.loads(p)["event"] for t, r, p in sub.messages() if t == "vorblin/apiary1/m1/events"]
        self.assertEqual((events[0], events[-1]), ("started", "stopped"), events)
        points = influx.series("SELECT * FROM vorblin_bands ORDER BY time")
        self.assertEqual(len(points), len(rows))
        for p, r in zip(points, rows):
            self.assertEqual(p["colony"], "m1")
            for b in bands:
                self.assertEqual(p[b], float(r[b]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
