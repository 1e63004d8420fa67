"""Headless Chromium as the companion web player: the cross-origin preflight, the
track list and search, playback with seeking over range requests, and the refusal
of another origin, all as a real browser enforces them.

tests/browser/player.test.mjs drives the browser and reports what it saw; this file
prepares the library and the servers and checks that report. Without node, chromium,
ffmpeg or tests/browser/node_modules (scripts/setup.sh installs them) the test is
skipped, except under CI, where it fails."""

import functools
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from harness import Server

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "browser")
ARTIFACTS = os.path.join(HERE, "artifacts")
SCREENSHOT = os.path.join(ARTIFACTS, "browser-player.png")

# A passcode with the characters that the stream URL must encode.
TOKEN = "open sesame&+%/=?"
# Relative path -> (title, artist, album, tone frequency, extra ffmpeg arguments).
# Twenty seconds of tone with a little noise make files of a few hundred kilobytes
# at least, so that the browser does not fetch the middle with the metadata.
TRACKS = {
    "Sine Quartet/Tuning Forks/01 - A440.mp3": ("01 - A440", "Sine Quartet", "Tuning Forks", 440, ["-b:a", "192k"]),
    "Sine Quartet/Tuning Forks/02 - E330.ogg": ("02 - E330", "Sine Quartet", "Tuning Forks", 330,
                                                ["-c:a", "libvorbis", "-q:a", "10"]),
    "Test Signals/Beeps - C523.wav": ("C523", "Beeps", "Test Signals", 523, []),
    "Test Signals/Beeps - G392.flac": ("G392", "Beeps", "Test Signals", 392, []),
}
DURATION = 20
# Titles of the tracks whose playback must have fetched a range past byte 0.
SEEKS_BY_RANGE = {"01 - A440", "C523", "G392"}
SEARCHES = {
    "TUNING forks": ["01 - A440", "02 - E330"],
    "g392": ["G392"],
    ".wav": ["C523"],
    "no such tone": [],
}


def chromium_path():
    """The browser named by LYRAVALE_CHROMIUM, else the chromium on PATH; None if neither runs."""
    setting = os.environ.get("LYRAVALE_CHROMIUM")
    if setting:
        return setting if os.access(setting, os.X_OK) else None
    return shutil.which("chromium") or shutil.which("chromium-browser")


def missing_prerequisites():
    missing = [tool for tool in ("node", "ffmpeg") if not shutil.which(tool)]
    if "node" not in missing:
        version = subprocess.run(["node", "--version"], capture_output=True, text=True, timeout=30).stdout
        if int(version.lstrip("v").split(".")[0] or 0) < 20:
            missing.append(f"node 20 or later for playwright-core (found {version.strip()})")
    if not chromium_path():
        missing.append("chromium")
    if not os.path.isfile(os.path.join(BROWSER_DIR, "node_modules", "playwright-core", "package.json")):
        missing.append("tests/browser/node_modules/playwright-core (npm ci in tests/browser)")
    return missing


def query_value(text):
    """The passcode as the server writes it into a stream URL."""
    return urllib.parse.quote_plus(text, safe="-_.~")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class StaticServer:
    """The test page on 127.0.0.1:<free port>, served from a thread of this process."""

    def __init__(self, root):
        handler = functools.partial(QuietHandler, directory=root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


def make_tones(music):
    for rel, (_, _, _, freq, codec) in TRACKS.items():
        path = os.path.join(music, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
             "-i", f"aevalsrc=0.4*sin(2*PI*{freq}*t)+0.1*random(0):s=44100:d={DURATION}", *codec, path],
            check=True, timeout=60, stdin=subprocess.DEVNULL)


class BrowserPlayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_prerequisites()
        if missing:
            message = "browser test prerequisites missing: " + ", ".join(missing) + " (run scripts/setup.sh)"
            if os.environ.get("CI"):
                raise AssertionError(message)
            raise unittest.SkipTest(message)

        cls.tmp = tempfile.mkdtemp(prefix="lyravale-browser-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        music = os.path.join(cls.tmp, "music")
        make_tones(music)

        cls.companion_static = StaticServer(BROWSER_DIR)
        cls.addClassCleanup(cls.companion_static.stop)
        cls.refused_static = StaticServer(BROWSER_DIR)
        cls.addClassCleanup(cls.refused_static.stop)
        # Both pages are on 127.0.0.1, but the refused one is opened under the name
        # "localhost": the origin test compares host names, not ports.
        cls.companion_origin = f"http://127.0.0.1:{cls.companion_static.port}"
        cls.refused_origin = f"http://localhost:{cls.refused_static.port}"

        cls.server = Server(music=music, token=TOKEN, env={"LYRAVALE_COMPANION_ORIGIN": cls.companion_origin})
        cls.addClassCleanup(cls.server.stop)
        cls.base = f"http://{cls.server.addr}"

        page = "/player.html?" + urllib.parse.urlencode({"server": cls.base, "token": TOKEN})
        os.makedirs(ARTIFACTS, exist_ok=True)
        if os.path.exists(SCREENSHOT):
            os.remove(SCREENSHOT)
        env = dict(os.environ,
                   LYRAVALE_PAGE=cls.companion_origin + page,
                   LYRAVALE_REFUSED_PAGE=cls.refused_origin + page,
                   LYRAVALE_SEARCHES=json.dumps(list(SEARCHES)),
                   LYRAVALE_SCREENSHOT=SCREENSHOT,
                   LYRAVALE_CHROMIUM=chromium_path())
        proc = subprocess.run(["node", "player.test.mjs"], cwd=BROWSER_DIR, env=env, capture_output=True,
                              timeout=90, stdin=subprocess.DEVNULL)
        cls.stderr = proc.stderr.decode("utf-8", "replace")
        if proc.returncode != 0:
            raise AssertionError(f"player.test.mjs exited with {proc.returncode}:\n{cls.stderr}\n"
                                 f"server log:\n{cls.server.log()}")
        cls.report = json.loads(proc.stdout)
        if os.environ.get("LYRAVALE_BROWSER_REPORT"):
            with open(os.environ["LYRAVALE_BROWSER_REPORT"], "w") as f:
                json.dump(cls.report, f, indent=1)

    def expected_tracks(self):
        """(id, title, artist, album) of every track, in the index's order."""
        rows = []
        for rel in sorted(TRACKS, key=lambda r: r.encode()):
            title, artist, album = TRACKS[rel][:3]
            rows.append(("library:" + hashlib.sha1(rel.encode()).hexdigest()[:16], title, artist, album))
        return rows

    def test_ping_passes_a_real_preflight(self):
        ping = self.report["ping"]
        self.assertTrue(ping["ok"], ping)
        self.assertEqual(ping["status"], 200)
        self.assertEqual(ping["text"], '{"app":"lyravale-library","ok":true,"tracks":4}\n')

        preflights = [p for p in self.report["companion"]["preflights"] if p["url"] == self.base + "/api/ping"]
        self.assertTrue(preflights, self.report["companion"]["preflights"])
        pre = preflights[0]
        self.assertEqual(pre["method"], "OPTIONS")
        self.assertEqual(pre["status"], 204)
        self.assertIn("x-lyravale-token", pre["headers"].get("Access-Control-Request-Headers", "").lower())
        self.assertEqual(pre["responseHeaders"].get("access-control-allow-origin"), self.companion_origin)
        self.assertEqual(pre["responseHeaders"].get("access-control-allow-headers"),
                         "x-lyravale-token, content-type, accept")
        # Media requests that the browser abandons once it has enough are not refusals.
        self.assertEqual([b for b in self.report["companion"]["blocked"] if b["corsError"]], [])
        self.assertEqual(self.report["companion"]["pageErrors"], [])

    def test_list_and_search(self):
        listing = self.report["list"]
        self.assertTrue(listing["ok"], listing)
        self.assertEqual(listing["contentType"], "text/plain; charset=utf-8")
        tracks = listing["body"]["tracks"]
        self.assertEqual([(t["id"], t["title"], t["artist"], t["album"]) for t in tracks], self.expected_tracks())
        for t in tracks:
            self.assertEqual(t["stream"], f"{self.base}/api/stream/{t['id'][8:]}?token={query_value(TOKEN)}")

        self.assertEqual([s["q"] for s in self.report["searches"]], list(SEARCHES))
        for s in self.report["searches"]:
            with self.subTest(q=s["q"]):
                self.assertTrue(s["reply"]["ok"], s)
                self.assertEqual([t["title"] for t in s["reply"]["body"]["tracks"]], SEARCHES[s["q"]])

    def test_every_format_plays_after_seeking_to_the_middle(self):
        self.assertTrue(self.report["list"]["ok"], self.report["list"])
        listing = self.report["list"]["body"]["tracks"]
        plays = self.report["plays"]
        self.assertEqual(len(plays), len(TRACKS))
        for play in plays:
            with self.subTest(url=play["url"]):
                self.assertIsNone(play["error"], play)
                self.assertEqual(play["step"], "done", play)
                self.assertAlmostEqual(play["duration"], DURATION, delta=0.5)
                self.assertGreater(play["reached"], play["seekTo"] + 0.5)
                self.assertFalse(play["paused"])

                media = play["media"]
                self.assertTrue(media, play)
                for m in media:
                    self.assertEqual(m["method"], "GET")
                    self.assertEqual(m["allowOrigin"], self.companion_origin, m)
                    self.assertIn(m["status"], (200, 206), m)
                ranged = [m for m in media if m["status"] == 206]
                self.assertTrue(ranged, media)
                for m in ranged:
                    self.assertIsNotNone(m["range"], m)
                    start = int(m["range"].split("=")[1].split("-")[0])
                    self.assertRegex(m["contentRange"], rf"^bytes {start}-\d+/\d+$")
                # The browser went back for a later part of the file (the seek, or the
                # end of the file for its length) with a range that starts past byte 0.
                # It reads an Ogg file from its start to find the length, so that one
                # may well arrive whole with its first request.
                title = next(t for t in listing if t["stream"] == play["url"])["title"]
                if title not in SEEKS_BY_RANGE:
                    continue
                self.assertTrue(any(not m["range"].startswith("bytes=0-") for m in ranged), media)

    def test_screenshot_of_the_playing_page(self):
        self.assertEqual(self.report.get("screenshot"), SCREENSHOT)
        with open(SCREENSHOT, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(SCREENSHOT), 5000)

    def test_refused_origin_cannot_read_replies(self):
        refused = self.report["refused"]
        self.assertEqual(refused["origin"], self.refused_origin)
        # The header makes a preflight; the server answers it, without the allowance.
        self.assertFalse(refused["ping"]["ok"], refused["ping"])
        self.assertTrue(refused["ping"]["error"].startswith("TypeError"), refused["ping"])
        pre = [p for p in refused["preflights"] if p["url"] == self.base + "/api/ping"]
        self.assertTrue(pre, refused)
        self.assertEqual(pre[0].get("status"), 204, pre[0])
        self.assertNotIn("access-control-allow-origin", pre[0]["responseHeaders"])
        blocked = {(b["url"].split("?")[0], b["corsError"]) for b in refused["blocked"]}
        self.assertIn((self.base + "/api/ping", "PreflightMissingAllowOriginHeader"), blocked)
        # Without the header there is no preflight, but the reply is still hidden.
        self.assertIsNotNone(refused["simple"], "no track to request")
        self.assertFalse(refused["simple"]["ok"], refused["simple"])
        self.assertTrue(refused["simple"]["error"].startswith("TypeError"), refused["simple"])
        # An <audio crossorigin> element cannot use the stream either.
        self.assertEqual(refused["play"]["event"], "error", refused["play"])
        self.assertIsNotNone(refused["play"]["error"])


if __name__ == "__main__":
    unittest.main()
