"""The compatible mode's startScan against the running binary: a file copied into
the library shows up with its tags at once, well before the periodic rescan, and
a burst of calls costs at most two rescans. The server counts its rescans in
getScanStatus when LYRAVALE_TEST_RESCANS is set."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from harness import Server

TOKEN = "scan now"
ENV = {"LYRAVALE_SUBSONIC": "compatible", "LYRAVALE_TEST_RESCANS": "1"}
FFMPEG = shutil.which("ffmpeg")
RESCAN_PERIOD = 20


def query(method, **params):
    q = urllib.parse.urlencode({"u": "x", "p": TOKEN, "v": "1.16.1", "c": "t", "f": "json", **params})
    return f"/rest/{method}?{q}"


def envelope(body):
    env = json.loads(body)["subsonic-response"]
    assert env["status"] == "ok", env
    return env


@unittest.skipIf(FFMPEG is None, "ffmpeg is needed to make a tagged file")
class ScanNowTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lyravale-scan-")
        self.music = os.path.join(self.tmp, "music")
        self.new = os.path.join(self.tmp, "new.mp3")
        os.makedirs(os.path.join(self.music, "Old"))
        for out, title in [(self.new, "Fresh Arrival"), (os.path.join(self.music, "Old", "01 - Before.mp3"), "Was Here")]:
            subprocess.run([FFMPEG, "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                            "sine=frequency=330:duration=4", "-metadata", f"title={title}", "-metadata",
                            "artist=Late Comer", "-metadata", "album=Just Copied", "-metadata", "track=1/1", out],
                           check=True, timeout=60)
        self.started = time.monotonic()  # the periodic rescans count from before the server's start
        self.s = Server(music=self.music, token=TOKEN, env=ENV)
        self.wait_idle()

    def tearDown(self):
        self.s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def call(self, method, **params):
        r = self.s.get(query(method, **params))
        self.assertEqual(r.status, 200, r)
        return envelope(r.body)

    def status(self):
        return self.call("getScanStatus")["scanStatus"]

    def wait_idle(self, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            status = self.status()
            if not status["scanning"]:
                return status
            time.sleep(0.02)
        raise AssertionError("still scanning after %d s" % limit)

    def ticks_since_start(self):
        return int((time.monotonic() - self.started) // RESCAN_PERIOD)

    def test_a_copied_file_is_listed_with_its_tags_right_after_start_scan(self):
        before = self.status()["rescans"]
        # Copied under another name and renamed, so no rescan sees half a file.
        part = os.path.join(self.music, "New", "01 - Arrival.part")
        os.makedirs(os.path.dirname(part))
        shutil.copy(self.new, part)
        os.rename(part, os.path.join(self.music, "New", "01 - Arrival.mp3"))
        self.assertEqual(self.call("search3", query="fresh")["searchResult3"].get("song", []), [])
        asked = time.monotonic()
        self.assertTrue(self.call("startScan")["scanStatus"]["scanning"])

        song = None
        while time.monotonic() - asked < 2 and song is None:
            found = self.call("search3", query="fresh arrival")["searchResult3"].get("song", [])
            song = next((s for s in found if "duration" in s), None)
            if song is None:
                time.sleep(0.02)
        waited = time.monotonic() - asked
        self.assertIsNotNone(song, "not listed with its tags 2 s after startScan")
        self.assertEqual((song["title"], song["artist"], song["album"]), ("Fresh Arrival", "Late Comer", "Just Copied"))
        self.assertLessEqual(abs(song["duration"] - 4), 1)
        self.assertEqual(song["path"], "New/01 - Arrival.mp3")
        # Once the status says done, the rescan asked for has run; the periodic
        # one had not come due yet.
        after = self.wait_idle()
        self.assertEqual(self.ticks_since_start(), 0, "the periodic rescan may have found the file")
        self.assertEqual(after["rescans"], before + 1)
        self.assertLess(waited, 2)

    def test_a_burst_of_start_scan_calls_costs_at_most_two_rescans(self):
        before = self.status()["rescans"]
        ticks = self.ticks_since_start()
        # 100 calls on 10 connections, each sending its 10 at once.
        conns = [self.s.connect() for _ in range(10)]
        try:
            head = (f"GET {query('startScan')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").encode()
            for c in conns:
                c.send(head * 10)
            replies = [c.read_response() for c in conns for _ in range(10)]
        finally:
            for c in conns:
                c.sock.close()
        self.assertEqual(len(replies), 100)
        for r in replies:
            self.assertEqual(r.status, 200)
            self.assertTrue(envelope(r.body)["scanStatus"]["scanning"])
        after = self.wait_idle()
        ran = after["rescans"] - before - (self.ticks_since_start() - ticks)
        self.assertGreaterEqual(ran, 1)
        self.assertLessEqual(ran, 2)
        # Asked again once all is done, it scans again.
        self.assertTrue(self.call("startScan")["scanStatus"]["scanning"])
        self.assertGreater(self.wait_idle()["rescans"], after["rescans"])


if __name__ == "__main__":
    unittest.main()
