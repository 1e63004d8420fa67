"""The npm subsonic-api client (tests/subsonic-client, pinned by its lockfile)
against the compatible Subsonic mode: the Feishin-like flow with the client's
default token authentication, a reused salt, form posts and an API key.

tests/subsonic-client/flow.mjs drives the client and reports what it saw; this file
starts the server and checks that report. Without node or the installed package
(scripts/setup.sh installs it) the test is skipped, except under CI, where it fails."""

import json
import os
import shutil
import subprocess
import unittest

from harness import IS_WINDOWS, Server, track_id

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.join(HERE, "subsonic-client")
PASSWORD = "open sesame&+%/=?"
FILES = {
    "Ada/Engine/01 - Notes.mp3": bytes(range(256)) * 4,
    "Ada/Engine/02 - Loom.flac": b"flac" * 100,
    "Bob & Co/Live/Encore.ogg": b"ogg!" * 7,
    "Tune.wav": b"RIFF" + b"\0" * 60,
}


def missing_prerequisites():
    missing = [] if shutil.which("node") else ["node"]
    if not os.path.isfile(os.path.join(CLIENT_DIR, "node_modules", "subsonic-api", "package.json")):
        missing.append("tests/subsonic-client/node_modules/subsonic-api (npm ci in tests/subsonic-client)")
    return missing


class SubsonicApiClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_prerequisites()
        if missing:
            message = "subsonic-api client test prerequisites missing: " + ", ".join(missing) + " (run scripts/setup.sh)"
            if os.environ.get("CI"):
                raise AssertionError(message)
            raise unittest.SkipTest(message)
        cls.server = Server(files=FILES, token=PASSWORD, env={"LYRAVALE_SUBSONIC": "compatible"})
        cls.addClassCleanup(cls.server.stop)
        env = dict(os.environ, LYRAVALE_URL=f"http://{cls.server.addr}", LYRAVALE_PASSWORD=PASSWORD)
        proc = subprocess.run(["node", "flow.mjs"], cwd=CLIENT_DIR, env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        if proc.returncode != 0:
            raise AssertionError(f"flow.mjs exited with {proc.returncode}:\n{proc.stderr.decode('utf-8', 'replace')}\n"
                                 f"server log:\n{cls.server.log()}")
        cls.report = json.loads(proc.stdout)

    def test_login_with_a_fresh_salt_per_request(self):
        ping = self.report["ping"]
        self.assertEqual((ping["status"], ping["type"], ping["openSubsonic"]), ("ok", "lyravale", True))
        # transcodeOffset is listed when the server found ffmpeg on PATH.
        transcoding = ["transcodeOffset"] if not IS_WINDOWS and shutil.which("ffmpeg") else []
        self.assertEqual([e["name"] for e in self.report["extensions"]],
                         ["apiKeyAuthentication", "formPost", "songLyrics"] + transcoding +
                         ["indexBasedQueue", "playbackReport"])

    def test_browse_reaches_every_song(self):
        artists = self.report["artists"]
        self.assertEqual([a["name"] for a in artists], ["Ada", "Bob & Co", "My Music"])
        songs = [s for a in artists for al in a["albums"] for s in al["songs"]]
        self.assertEqual(sorted(s["path"] for s in songs), sorted(FILES))
        for s in songs:
            self.assertEqual(s["id"], track_id(s["path"]))
            self.assertEqual(s["size"], len(FILES[s["path"]]))
        engine = artists[0]["albums"][0]
        self.assertEqual((engine["name"], engine["songCount"]), ("Engine", 2))
        self.assertEqual([s["title"] for s in engine["songs"]], ["01 - Notes", "02 - Loom"])

    def test_every_song_streams_whole(self):
        by_id = {track_id(rel): data for rel, data in FILES.items()}
        self.assertEqual(len(self.report["streams"]), len(FILES))
        for s in self.report["streams"]:
            self.assertEqual(s["status"], 200, s)
            self.assertEqual(bytes.fromhex(s["hex"]), by_id[s["id"]])

    def test_reused_salt_form_posts_and_api_key(self):
        self.assertEqual(self.report["reusedPings"], ["ok", "ok", "ok"])
        self.assertEqual(self.report["reusedArtists"], 3)
        self.assertEqual(self.report["posted"], 3)
        self.assertEqual(self.report["apiKeyPing"]["status"], "ok")
        wrong = self.report["wrongPing"]
        self.assertEqual((wrong["status"], wrong["error"]["code"]), ("failed", 40))


if __name__ == "__main__":
    unittest.main()
