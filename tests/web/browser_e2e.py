#!/usr/bin/env python3
"""A real vorblin-monitor records a tone from a private PulseAudio null sink;
vorblin-web serves its folder; Debian's headless chromium (selenium with
chromium-driver) looks at the pages and a real prometheus scrapes /metrics.

Checks: the overview lists the colony as recording; the live canvas gains
rows within 2 s and the tone's column is the brightest; the band chart shows
the gap where the test stopped the sound server; an <audio> element reports
its segment's duration; no error in the browser console. Screenshots at
390 px and at desktop width are kept in WORK (and named in the log).

Usage: browser_e2e.py VORBLIN_MONITOR VORBLIN_WEB WORK
"""
import datetime
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import free_port, wait_for  # noqa: E402

MONITOR, WEB, WORK = sys.argv[1:4]
TONE_HZ = 1100  # between two grid lines (1000 and 1250 Hz)
run = e2e.Run(WORK)
check, need, start, finish = run.check, run.need, run.start, run.finish
pulse_env, stop_pulse = run.pulse_env, run.stop_pulse


def start_pulse():
    need(run.start_pulse(), "the private sound server answers")
    return run.play(os.path.join(WORK, "tone.wav"), os.path.join(WORK, "paplay.log"))


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "run"), mode=0o700)
    out = os.path.join(WORK, "out")
    os.makedirs(out)
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", os.path.join(WORK, "tone.wav"), "synth",
                    "300", "sine", str(TONE_HZ), "vol", "0.5"], check=True)
    start_pulse()
    menv = pulse_env()
    menv["QT_QPA_PLATFORM"] = "offscreen"
    monitor = start([MONITOR, "--out", out, "--colony", "7", "--segment", "4s"], os.path.join(WORK, "monitor.log"),
                    menv)
    web_log = os.path.join(WORK, "web.log")
    start([WEB, "--out", out, "--listen", "127.0.0.1:0"], web_log)
    port = e2e.web_port(web_log)
    need(port, "vorblin-web is listening")
    base = "http://127.0.0.1:%d" % port
    need(wait_for(lambda: os.path.exists(os.path.join(out, "7", "live.sock")), 15), "the monitor's live socket")
    need(wait_for(lambda: get_json(base + "/api/colonies/7/segments")["segments"], 20), "a first segment")

    # The gap: the sound server goes away for a while and comes back.
    time.sleep(4)
    gap_from = time.time()
    stop_pulse()
    time.sleep(9)
    start_pulse()
    gap_to = time.time()
    need(wait_for(lambda: "back" in open(os.path.join(WORK, "monitor.log")).read(), 20),
         "the monitor records again after the sound server came back")
    time.sleep(6)

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--user-data-dir=" + os.path.join(WORK, "chromium"), "--lang=en-GB", "--window-size=1280,1000"):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", log_path=os.path.join(WORK, "driver.log")),
                              options=options)
    try:
        driver.get(base + "/")
        state = lambda: driver.execute_script(
            "const s = document.querySelector('[data-colony=\"7\"] .state'); return s ? s.className : '';")
        need(wait_for(state, 10) is not None, "the overview lists colony 7")
        check(wait_for(lambda: "recording" in state(), 10) is not None,
              "the overview shows colony 7 recording (%s)" % state())

        frm = datetime.datetime.fromtimestamp(gap_from - 40, datetime.timezone.utc).isoformat()
        to = datetime.datetime.fromtimestamp(time.time() + 5, datetime.timezone.utc).isoformat()
        driver.get(base + "/colony/7#from=%s&to=%s" % (frm.replace("+00:00", "Z"), to.replace("+00:00", "Z")))
        rows = lambda: int(driver.execute_script("return document.getElementById('live').dataset.rows || '0'"))
        need(wait_for(lambda: rows() > 0, 5) is not None, "the live canvas gets rows")
        first, t0 = rows(), time.time()
        grew = wait_for(lambda: rows() > first, 2, 0.05)
        check(grew is not None, "the live canvas gains rows within 2 s (%.2f s)" % (time.time() - t0))
        time.sleep(2)
        latencies = []
        for _ in range(10):
            latencies.append(int(driver.execute_script("return document.getElementById('live').dataset.latency")))
            time.sleep(0.3)
        check(max(latencies) < 1000, "from sound to row under 1 s (%d to %d ms)" % (min(latencies), max(latencies)))
        column = driver.execute_script("""
          const c = document.getElementById('live'), g = c.getContext('2d');
          const d = g.getImageData(0, 0, c.width, 60).data, sums = new Array(c.width).fill(0);
          for (let y = 0; y < 60; y++) for (let x = 0; x < c.width; x++) {
            const i = 4 * (y * c.width + x); sums[x] += d[i] + d[i + 1] + d[i + 2];
          }
          // The grid's columns are brightened on every row; the tone's is
          // the brightest of the others.
          for (const x of (c.dataset.grid || '').split(',')) if (x !== '') sums[Number(x)] = -1;
          return sums.indexOf(Math.max(...sums));""")
        # Bin k spans columns 2k - 1 and 2k; the tone lies between bins 25 and 26 at 44100 Hz.
        expected = 2 * TONE_HZ * 1024 / 44100
        check(abs(column - expected) <= 3, "the tone's column is the brightest (%d, expected about %.0f)" %
              (column, expected))

        points = wait_for(lambda: int(driver.execute_script(
            "return document.getElementById('chart').dataset.points || '0'")), 10)
        gaps = int(driver.execute_script("return document.getElementById('chart').dataset.gaps || '0'"))
        check(points and points > 10, "the chart shows band rows (%s)" % points)
        check(gaps >= 1, "the chart shows the gap while the sound server was away (%d gaps)" % gaps)

        audio = wait_for(lambda: driver.find_element(By.CSS_SELECTOR, "#segments audio"), 10)
        need(audio is not None, "the recordings list has an audio element")
        duration = wait_for(lambda: driver.execute_script(
            "const a = document.querySelector('#segments audio'); return a.readyState >= 1 ? a.duration : 0;"), 10)
        listed = float(audio.get_attribute("data-seconds"))
        check(duration and abs(duration - listed) < 0.05,
              "an <audio> element reports its segment's duration (%s s, listed %.3f s)" % (duration, listed))

        driver.set_window_size(390, 844)
        time.sleep(1)
        phone = os.path.join(WORK, "colony-390.png")
        driver.save_screenshot(phone)
        width = driver.execute_script("return document.documentElement.scrollWidth")
        check(width <= 400, "the page fits a 390 px phone (scroll width %d)" % width)
        driver.set_window_size(1280, 1000)
        driver.get(base + "/")
        time.sleep(2)
        driver.save_screenshot(os.path.join(WORK, "overview-1280.png"))
        print("screenshots: %s and %s" % (phone, os.path.join(WORK, "overview-1280.png")))
        errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
        check(not errors, "no error in the browser console: %s" % errors)
    finally:
        driver.quit()

    # A real prometheus scrapes /metrics.
    pport = free_port()
    config = os.path.join(WORK, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: vorblin\n    static_configs:\n"
                "      - targets: ['127.0.0.1:%d']\n" % port)
    start(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(WORK, "tsdb"),
           "--web.listen-address=127.0.0.1:%d" % pport], os.path.join(WORK, "prometheus.log"))

    def query(q):
        r = get_json("http://127.0.0.1:%d/api/v1/query?query=%s" % (pport, urllib.request.quote(q)))
        return r["data"]["result"]

    up = wait_for(lambda: query('up{job="vorblin"}')[0]["value"][1] == "1", 30, 0.5)
    check(up is not None, "prometheus scrapes vorblin-web")
    level = wait_for(lambda: query('vorblin_band_level_db{colony="7",band="total"}'), 10, 0.5)
    check(bool(level) and float(level[0]["value"][1]) > -100, "prometheus has colony 7's total level: %s" % level)
    painted = wait_for(lambda: query("vorblin_web_live_rows_painted_total"), 10, 0.5)
    check(bool(painted) and float(painted[0]["value"][1]) > 0, "prometheus has the live rows painted")
    check(monitor.poll() is None, "the monitor is still recording")
    return finish()


if __name__ == "__main__":
    run.main(main)
