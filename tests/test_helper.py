"""Files that end the media helper, against the running binary in compatible mode:
with the test-only fault switch (LYRAVALE_TEST_HELPER_FAULT) a helper given a
file whose path or picture bytes hold a marker crashes, hangs or takes memory
without end. Each time the server goes on: ping is answered, the normal track
beside the file is read, the file is listed by its path's names, one log line
names it, and the server with its helpers stays under the memory bound. Also the
memory of 64 clients asking one 8000 x 8000 progressive cover at 64 sizes."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

from harness import BIN, Server

TOKEN = "helper"
FFMPEG = shutil.which("ffmpeg")
BOUND = 600 << 20  # the whole server, helpers included


def family_rss(server, tag):
    """Resident bytes of the server and of every helper process that carries `tag`
    in its environment (under Wine too, each is a Linux process)."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if int(pid) != server.proc.pid:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if tag.encode() not in f.read():
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"--media-helper" not in f.read():
                        continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            continue
    return total


def sanitized():
    """True for a build with AddressSanitizer, whose shadow memory and quarantine
    make resident sizes incomparable with the bound."""
    try:
        out = subprocess.run(["nm", "-D", BIN], capture_output=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return b"__asan_init" in out


class Watch:
    """Pings the server and samples the family's memory on a thread until stopped."""

    def __init__(self, server, tag):
        self.server, self.tag = server, tag
        self.peak, self.pings, self.failed_pings = 0, 0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        deadline = time.monotonic() + 240
        while not self.done.is_set() and time.monotonic() < deadline:
            self.peak = max(self.peak, family_rss(self.server, self.tag))
            try:
                with self.server.connect() as c:
                    r = c.request("GET", f"/api/ping?token={TOKEN}")
                    self.pings += 1
                    if r.status != 200:
                        self.failed_pings += 1
            except OSError:
                self.failed_pings += 1
            time.sleep(0.05)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=30)


def rest(server, method, **params):
    query = urllib.parse.urlencode(dict(params, p=TOKEN, f="json"))
    with server.connect() as c:
        r = c.request("GET", f"/rest/{method}?{query}")
    return r


def wait_pass(server, limit=120):
    deadline = time.monotonic() + limit
    time.sleep(0.5)
    while time.monotonic() < deadline:
        status = json.loads(rest(server, "getScanStatus").body)["subsonic-response"]["scanStatus"]
        if not status["scanning"]:
            return
        time.sleep(0.1)
    raise AssertionError("the pass did not finish")


def songs(server):
    body = json.loads(rest(server, "search3", query="", songCount=100).body)["subsonic-response"]
    return {s["path"]: s for s in body["searchResult3"].get("song", [])}


@unittest.skipUnless(FFMPEG, "ffmpeg is needed to make the audio files")
class HelperFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="lyravale-helper-")
        tone = os.path.join(cls.work, "tone.mp3")
        subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-metadata",
                        "title=Normal", tone], check=True, timeout=60)
        with open(tone, "rb") as f:
            cls.mp3 = f.read()
        cover = os.path.join(cls.work, "cover.jpg")
        subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=400x300:duration=1", "-frames:v",
                        "1", cover], check=True, timeout=60)
        with open(cover, "rb") as f:
            jpeg = f.read()
        # A comment segment after SOI carries the marker into the bytes the helper decodes.
        marker = b"CRASHPIC"
        cls.bad_cover = jpeg[:2] + b"\xff\xfe" + (len(marker) + 2).to_bytes(2, "big") + marker + jpeg[2:]
        cls.good_cover = jpeg

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_files_that_end_the_helper_cost_only_themselves(self):
        tag = "LYRAVALE_TEST_TAG=" + uuid.uuid4().hex
        files = {
            "Band/Album/01 - Normal.mp3": self.mp3,
            "Band/Album/02 - CRASHME.mp3": self.mp3,
            "Band/Album/03 - HANGME.mp3": self.mp3,
            "Band/Album/04 - OOMME.mp3": self.mp3,
            "Band/Album/05 - After.mp3": self.mp3,
            "Band/Album/cover.jpg": self.bad_cover,
            "Other/Record/01 - Fine.mp3": self.mp3,
            "Other/Record/cover.jpg": self.good_cover,
        }
        env = {"LYRAVALE_SUBSONIC": "compatible", tag.split("=")[0]: tag.split("=")[1],
               "LYRAVALE_TEST_HELPER_FAULT": "crash:CRASHME,hang:HANGME,oom:OOMME,crash:CRASHPIC"}
        server = Server(files, token=TOKEN, env=env)
        watch = Watch(server, tag.split("=")[1])
        try:
            wait_pass(server)
            found = songs(server)
            for rel in ["Band/Album/01 - Normal.mp3", "Band/Album/05 - After.mp3", "Other/Record/01 - Fine.mp3"]:
                self.assertEqual(found[rel].get("duration"), 3, rel)  # read by a helper
                self.assertEqual(found[rel]["title"], "Normal", rel)
            for rel in ["Band/Album/02 - CRASHME.mp3", "Band/Album/03 - HANGME.mp3", "Band/Album/04 - OOMME.mp3"]:
                self.assertNotIn("duration", found[rel], rel)  # unreadable: the path's names
                self.assertEqual(found[rel]["title"], os.path.basename(rel)[:-4], rel)

            # Cover art: the good cover is scaled; the one that crashes its helper is
            # refused, and the second time without a helper crashing again.
            album = found["Other/Record/01 - Fine.mp3"]["coverArt"]
            r = rest(server, "getCoverArt", id=album, size=300)
            self.assertEqual((r.status, r.header("Content-Type")), (200, "image/jpeg"))
            bad = found["Band/Album/01 - Normal.mp3"]["coverArt"]
            for _ in range(2):
                r = rest(server, "getCoverArt", id=bad, size=300)
                self.assertIn(b'"status":"failed"', r.body)
            r = rest(server, "getCoverArt", id=bad)  # the bytes as they are need no decode
            self.assertEqual(r.body, self.bad_cover)
        finally:
            watch.stop()
            log = server.log()
            server.stop()
        self.assertGreater(watch.pings, 10)
        self.assertEqual(watch.failed_pings, 0)
        lines = log.splitlines()
        for name, why in [("CRASHME", "crashed"), ("HANGME", "ran out of time"), ("OOMME", "went over its memory cap"),
                          ("cover.jpg", "crashed")]:
            named = [l for l in lines if name in l]
            self.assertEqual(len(named), 1, (name, log))
            self.assertIn(why, named[0])
        self.assertEqual(len(lines), 6, log)  # the start line, the data folder's and those four
        print(f"\npeak resident, server and helpers: {watch.peak / 2**20:.0f} MiB", flush=True)
        if not sanitized():
            self.assertLess(watch.peak, BOUND)


@unittest.skipUnless(shutil.which("convert"), "ImageMagick's convert makes the progressive JPEG")
class LargeCoverTest(unittest.TestCase):
    def test_64_clients_64_sizes_of_one_large_cover(self):
        work = tempfile.mkdtemp(prefix="lyravale-cover-")
        try:
            path = os.path.join(work, "cover.jpg")
            subprocess.run(["convert", "-size", "8000x8000", "plasma:fractal", "-quality", "85", "-interlace", "JPEG",
                            "-sampling-factor", "4:2:0", path], check=True, timeout=120)
            with open(path, "rb") as f:
                cover = f.read()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        tag = uuid.uuid4().hex
        files = {"Big/Album/01 - Song.mp3": b"ID3" + bytes(64), "Big/Album/cover.jpg": cover}
        server = Server(files, token=TOKEN, env={"LYRAVALE_SUBSONIC": "compatible", "LYRAVALE_TEST_TAG": tag})
        watch = Watch(server, tag)
        try:
            wait_pass(server)
            body = json.loads(rest(server, "getAlbumList2", type="newest").body)["subsonic-response"]
            cover_id = body["albumList2"]["album"][0]["coverArt"]
            results = {}

            def ask(size):
                deadline = time.monotonic() + 200
                while time.monotonic() < deadline:
                    r = rest(server, "getCoverArt", id=cover_id, size=size)
                    if r.header("Content-Type") == "image/jpeg":
                        results[size] = r
                        return
                    if b"busy" not in r.body:
                        results[size] = r
                        return
                    time.sleep(0.2)  # told to come back: a client tries again

            sizes = [20 + 31 * i for i in range(64)]  # 20 .. 1973
            threads = [threading.Thread(target=ask, args=(s,)) for s in sizes]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=240)
        finally:
            watch.stop()
            server.stop()
        self.assertEqual(sorted(results), sizes)
        for size, r in results.items():
            self.assertEqual(r.header("Content-Type"), "image/jpeg", size)
        self.assertEqual(watch.failed_pings, 0)
        print(f"\npeak resident, server and helpers: {watch.peak / 2**20:.0f} MiB", flush=True)
        if not sanitized():
            self.assertLess(watch.peak, BOUND)


if __name__ == "__main__":
    unittest.main()
