"""What users do in their apps, kept by the compatible mode in its data folder:
stars, ratings, plays, "now playing" and the play queue, in the orders in which
the common players send them (DSub's XML, Feishin's JSON, Symfonium's sync,
substreamer's offline plays), then again after a restart and after a kill -9
right after an "ok"; two users apart; bad input; one server per data folder; a
database that cannot be used left as it was; strict mode, which keeps nothing."""

import json
import os
import resource
import shutil
import sqlite3
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from harness import Server, run, BIN, IS_WINDOWS, native_path, track_id

NS = "{http://subsonic.org/restapi}"
TOKEN = "open sesame"

FILES = {
    "Ada Lovelace/Engine/01 - Notes.mp3": b"\xff\xfb" + os.urandom(3000),
    "Ada Lovelace/Engine/02 - Bernoulli.mp3": b"\xff\xfb" + os.urandom(2000),
    "Ada Lovelace/Greatest Hits/01 - Loom.mp3": b"\xff\xfb" + os.urandom(1000),
    "Babbage & Co/Greatest Hits/01 - Difference.mp3": b"\xff\xfb" + os.urandom(1500),
}
NOTES = track_id("Ada Lovelace/Engine/01 - Notes.mp3")
BERNOULLI = track_id("Ada Lovelace/Engine/02 - Bernoulli.mp3")
LOOM = track_id("Ada Lovelace/Greatest Hits/01 - Loom.mp3")
DIFFERENCE = track_id("Babbage & Co/Greatest Hits/01 - Difference.mp3")


class Client:
    """One player: its fixed parameters; `params` may repeat names (a list of pairs)."""

    def __init__(self, server, user="ann", fmt="xml", name="test", post=False):
        self.server = server
        self.base = [("u", user), ("p", TOKEN), ("v", "1.16.1"), ("c", name), ("f", fmt)]
        if user is None:
            self.base = [("apiKey", TOKEN), ("v", "1.16.1"), ("c", name), ("f", fmt)]
        self.fmt = fmt
        self.post = post

    def raw(self, method, params=()):
        query = urllib.parse.urlencode(self.base + list(params))
        if self.post:
            return self.server.request("POST", "/rest/" + method,
                                       headers=[("Content-Type", "application/x-www-form-urlencoded")],
                                       body=query.encode())
        return self.server.get("/rest/" + method + ".view?" + query)

    def envelope(self, method, params=()):
        r = self.raw(method, params)
        assert r.status == 200, r
        if self.fmt == "json":
            return json.loads(r.body)["subsonic-response"]
        root = ET.fromstring(r.body)
        return root

    def call(self, method, *params):
        env = self.envelope(method, params)
        status = env["status"] if self.fmt == "json" else env.get("status")
        assert status == "ok", (method, params, ET.tostring(env) if self.fmt == "xml" else env)
        return env

    def error(self, method, *params):
        env = self.envelope(method, params)
        if self.fmt == "json":
            assert env["status"] == "failed", env
            return env["error"]["code"]
        assert env.get("status") == "failed", ET.tostring(env)
        return int(env.find(NS + "error").get("code"))


def xml_items(root, *path):
    """The elements at the path of names below the envelope."""
    found = [root]
    for name in path:
        found = [c for e in found for c in e.findall(NS + name)]
    return found


def start(music, data, env=None, **kw):
    e = {"LYRAVALE_SUBSONIC": "compatible", "LYRAVALE_DATA_DIR": native_path(data)}
    e.update(env or {})
    return Server(token=TOKEN, env=e, music=music, **kw)


class StateTest(unittest.TestCase):
    """One library and data folder for the whole class; each test uses its own
    user names so that they stay apart."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-state-")
        cls.music = os.path.join(cls.tmp, "music")
        cls.data = os.path.join(cls.tmp, "data")
        os.makedirs(cls.music)
        for rel, data in FILES.items():
            os.makedirs(os.path.dirname(os.path.join(cls.music, rel)), exist_ok=True)
            with open(os.path.join(cls.music, rel), "wb") as f:
                f.write(data)
        cls.s = start(cls.music, cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def restart(self):
        """Ends the server with SIGKILL, the way a crash would, and starts it again."""
        type(self).s.stop()
        type(self).s = start(self.music, self.data)

    def test_start_lines_name_the_data_folder(self):
        lines = self.s.log().splitlines()
        self.assertIn("Lyravale library on " + self.s.addr, lines[0])
        self.assertTrue(lines[1].endswith("Lyravale state kept in " + native_path(self.data)), lines)
        self.assertTrue(os.path.exists(os.path.join(self.data, "lyravale.db")))

    def test_dsub_like_flow(self):
        dsub = Client(self.s, user="dsub-user", name="DSub")
        self.assertEqual(xml_items(dsub.call("getUser", ("username", "dsub-user")), "user")[0].get(
            "scrobblingEnabled"), "true")
        # Star a song and its album from the folder listing, then unstar the album.
        artist = [a for a in xml_items(dsub.call("getIndexes"), "indexes", "index", "artist")
                  if a.get("name") == "Ada Lovelace"][0]
        albums = xml_items(dsub.call("getMusicDirectory", ("id", artist.get("id"))), "directory", "child")
        engine = [a for a in albums if a.get("title") == "Engine"][0]
        dsub.call("star", ("id", NOTES), ("id", engine.get("id")))
        songs = xml_items(dsub.call("getMusicDirectory", ("id", engine.get("id"))), "directory", "child")
        by_id = {s.get("id"): s for s in songs}
        self.assertRegex(by_id[NOTES].get("starred"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertIsNone(by_id[BERNOULLI].get("starred"))
        albums = xml_items(dsub.call("getMusicDirectory", ("id", artist.get("id"))), "directory", "child")
        self.assertIsNotNone([a for a in albums if a.get("id") == engine.get("id")][0].get("starred"))
        dsub.call("unstar", ("id", engine.get("id")))
        albums = xml_items(dsub.call("getMusicDirectory", ("id", artist.get("id"))), "directory", "child")
        self.assertIsNone([a for a in albums if a.get("id") == engine.get("id")][0].get("starred"))

        dsub.call("setRating", ("id", BERNOULLI), ("rating", "4"))
        dsub.call("setRating", ("id", engine.get("id")), ("rating", "5"))
        # Now playing first, then the play itself.
        dsub.call("scrobble", ("id", NOTES), ("submission", "false"))
        entries = xml_items(dsub.call("getNowPlaying"), "nowPlaying", "entry")
        mine = [e for e in entries if e.get("username") == "dsub-user"]
        self.assertEqual(len(mine), 1)
        self.assertEqual((mine[0].get("id"), mine[0].get("playerName"), mine[0].get("minutesAgo")), (NOTES, "DSub", "0"))
        song = xml_items(dsub.call("getSong", ("id", NOTES)), "song")[0]
        self.assertIsNone(song.get("playCount"))  # now playing is not a play
        dsub.call("scrobble", ("id", NOTES), ("submission", "true"))
        dsub.call("scrobble", ("id", NOTES))
        song = xml_items(dsub.call("getSong", ("id", NOTES)), "song")[0]
        self.assertEqual(song.get("playCount"), "2")
        self.assertIsNotNone(song.get("played"))

        def album_list(kind):
            return [a.get("title") for a in xml_items(dsub.call("getAlbumList", ("type", kind)), "albumList", "album")]
        self.assertEqual(album_list("frequent"), ["Engine"])
        self.assertEqual(album_list("recent"), ["Engine"])
        self.assertEqual(album_list("highest"), ["Engine"])
        self.assertEqual(album_list("starred"), [])  # unstarred again
        rated = xml_items(dsub.call("getSong", ("id", BERNOULLI)), "song")[0]
        self.assertEqual(rated.get("userRating"), "4")
        dsub.call("setRating", ("id", BERNOULLI), ("rating", "0"))
        self.assertIsNone(xml_items(dsub.call("getSong", ("id", BERNOULLI)), "song")[0].get("userRating"))

    def test_dsub_like_playlist_built_with_song_id_to_add_and_trimmed(self):
        dsub = Client(self.s, user="dsub-lists", name="DSub")
        made = xml_items(dsub.call("createPlaylist", ("name", "Road trip"), ("songId", NOTES)), "playlist")[0]
        list_id = made.get("id")
        self.assertEqual((made.get("name"), made.get("owner"), made.get("songCount"), made.get("readonly")),
                         ("Road trip", "dsub-lists", "1", "false"))
        dsub.call("updatePlaylist", ("playlistId", list_id), ("songIdToAdd", LOOM), ("songIdToAdd", NOTES),
                  ("songIdToAdd", BERNOULLI))
        dsub.call("updatePlaylist", ("playlistId", list_id), ("songIndexToRemove", "0"), ("songIndexToRemove", "3"),
                  ("comment", "for the car"), ("public", "true"))
        got = xml_items(dsub.call("getPlaylist", ("id", list_id)), "playlist")[0]
        self.assertEqual([e.get("id") for e in got.findall(NS + "entry")], [LOOM, NOTES])
        self.assertEqual((got.get("songCount"), got.get("comment"), got.get("public")), ("2", "for the car", "true"))
        for field in ("created", "changed", "duration"):
            self.assertIsNotNone(got.get(field))
        # The same song twice.
        dsub.call("createPlaylist", ("playlistId", list_id), ("songId", LOOM), ("songId", LOOM))
        got = xml_items(dsub.call("getPlaylist", ("id", list_id)), "playlist")[0]
        self.assertEqual([e.get("id") for e in got.findall(NS + "entry")], [LOOM, LOOM])
        # Others see it while it is public, and cannot change it.
        other = Client(self.s, user="dsub-other")
        listed = xml_items(other.call("getPlaylists"), "playlists", "playlist")
        self.assertIn(list_id, [p.get("id") for p in listed])
        self.assertEqual(other.error("updatePlaylist", ("playlistId", list_id), ("name", "mine")), 50)
        self.assertEqual(other.error("deletePlaylist", ("id", list_id)), 50)
        dsub.call("updatePlaylist", ("playlistId", list_id), ("public", "false"))
        self.assertNotIn(list_id, [p.get("id") for p in xml_items(other.call("getPlaylists"), "playlists", "playlist")])
        self.assertEqual(other.error("getPlaylist", ("id", list_id)), 50)
        mine = xml_items(dsub.call("getPlaylists", ("username", "dsub-lists")), "playlists", "playlist")
        self.assertEqual([p.get("id") for p in mine], [list_id])
        self.assertEqual(xml_items(other.call("getPlaylists", ("username", "dsub-lists")), "playlists", "playlist"), [])
        dsub.call("deletePlaylist", ("id", list_id))
        self.assertEqual(dsub.error("getPlaylist", ("id", list_id)), 70)

    def test_bookmarks_and_radio_stations(self):
        c = Client(self.s, user="book-user", fmt="json")
        c.call("createBookmark", ("id", NOTES), ("position", "90500"), ("comment", "chapter 2"))
        marks = c.call("getBookmarks")["bookmarks"]["bookmark"]
        self.assertEqual([(b["entry"]["id"], b["position"], b["comment"], b["username"]) for b in marks],
                         [(NOTES, 90500, "chapter 2", "book-user")])
        self.assertEqual(Client(self.s, user="book-other", fmt="json").call("getBookmarks")["bookmarks"]["bookmark"], [])
        c.call("deleteBookmark", ("id", NOTES))
        self.assertEqual(c.call("getBookmarks")["bookmarks"]["bookmark"], [])
        self.assertEqual(c.error("deleteBookmark", ("id", NOTES)), 70)
        c.call("createInternetRadioStation", ("streamUrl", "http://radio.example/live"), ("name", "Example FM"),
               ("homepageUrl", "https://radio.example/"))
        stations = c.call("getInternetRadioStations")["internetRadioStations"]["internetRadioStation"]
        mine = [r for r in stations if r["name"] == "Example FM"]
        self.assertEqual(len(mine), 1)
        self.assertEqual((mine[0]["streamUrl"], mine[0]["homePageUrl"]), ("http://radio.example/live",
                                                                          "https://radio.example/"))
        c.call("updateInternetRadioStation", ("id", mine[0]["id"]), ("streamUrl", "https://radio.example/hq"),
               ("name", "Example FM HQ"))
        stations = c.call("getInternetRadioStations")["internetRadioStations"]["internetRadioStation"]
        self.assertIn(("Example FM HQ", "https://radio.example/hq"), [(r["name"], r["streamUrl"]) for r in stations])
        self.assertEqual(c.error("createInternetRadioStation", ("streamUrl", "file:///etc/passwd"), ("name", "x")), 0)
        c.call("deleteInternetRadioStation", ("id", mine[0]["id"]))
        self.assertEqual(c.error("deleteInternetRadioStation", ("id", mine[0]["id"])), 70)

    def test_a_player_that_reports_playback_gets_now_playing_and_its_plays(self):
        c = Client(self.s, user="reporter", fmt="json", name="Reporter")
        names = [e["name"] for e in c.call("getOpenSubsonicExtensions")["openSubsonicExtensions"]]
        self.assertIn("playbackReport", names)

        def report(state, position, *more):
            return c.call("reportPlayback", ("mediaId", BERNOULLI), ("mediaType", "song"),
                          ("positionMs", str(position)), ("state", state), *more)

        def playing():
            entries = c.call("getNowPlaying")["nowPlaying"].get("entry", [])
            return [(e["id"], e["playerName"]) for e in entries if e["username"] == "reporter"]
        report("starting", 0)
        self.assertEqual(playing(), [(BERNOULLI, "Reporter")])
        # At sixteen times the speed a second of playing is 16 s of the song: all of it.
        report("playing", 0, ("playbackRate", "16"))
        time.sleep(1.2)
        report("paused", 16000, ("playbackRate", "16"))
        self.assertNotIn("playCount", c.call("getSong", ("id", BERNOULLI))["song"])
        report("stopped", 16000)
        self.assertEqual(c.call("getSong", ("id", BERNOULLI))["song"]["playCount"], 1)
        self.assertEqual(playing(), [])
        # With ignoreScrobble the player counts its plays itself.
        report("playing", 0, ("playbackRate", "16"), ("ignoreScrobble", "true"))
        time.sleep(1.2)
        report("stopped", 16000, ("ignoreScrobble", "true"))
        self.assertEqual(c.call("getSong", ("id", BERNOULLI))["song"]["playCount"], 1)

        bad = [("missing mediaId", 10, [("mediaType", "song"), ("positionMs", "0"), ("state", "playing")]),
               ("unknown song", 70, [("mediaId", "0000000000000000"), ("mediaType", "song"), ("positionMs", "0"),
                                     ("state", "playing")]),
               ("a podcast", 0, [("mediaId", NOTES), ("mediaType", "podcast"), ("positionMs", "0"),
                                 ("state", "playing")]),
               ("no such state", 0, [("mediaId", NOTES), ("mediaType", "song"), ("positionMs", "0"),
                                     ("state", "flying")]),
               ("a rate of 0", 0, [("mediaId", NOTES), ("mediaType", "song"), ("positionMs", "0"),
                                   ("state", "playing"), ("playbackRate", "0")]),
               ("a rate of 1e-300", 0, [("mediaId", NOTES), ("mediaType", "song"), ("positionMs", "9"),
                                        ("state", "playing"), ("playbackRate", "1e-300")]),
               ("a position that is no number", 0, [("mediaId", NOTES), ("mediaType", "song"),
                                                    ("positionMs", "-5"), ("state", "playing")]),
               ("a position of years", 0, [("mediaId", NOTES), ("mediaType", "song"),
                                           ("positionMs", "999999999999999999"), ("state", "playing")])]
        for what, code, params in bad:
            with self.subTest(what):
                self.assertEqual(c.error("reportPlayback", *params), code)

    def test_feishin_like_heart_and_play_queue(self):
        feishin = Client(self.s, user="feishin-user", fmt="json", name="Feishin", post=True)
        feishin.call("star", ("id", LOOM))
        starred = feishin.call("getStarred2")["starred2"]
        self.assertEqual([s["id"] for s in starred["song"]], [LOOM])
        self.assertEqual((starred["album"], starred["artist"]), ([], []))
        feishin.call("savePlayQueue", ("id", LOOM), ("id", NOTES), ("id", LOOM), ("current", NOTES),
                     ("position", "61500"))
        # Restored on another device.
        desktop = Client(self.s, user="feishin-user", fmt="json", name="Desktop")
        queue = desktop.call("getPlayQueue")["playQueue"]
        self.assertEqual([e["id"] for e in queue["entry"]], [LOOM, NOTES, LOOM])
        self.assertEqual((queue["current"], queue["position"], queue["username"], queue["changedBy"]),
                         (NOTES, 61500, "feishin-user", "Feishin"))
        self.assertEqual(queue["entry"][0]["starred"], starred["song"][0]["starred"])
        by_index = desktop.call("getPlayQueueByIndex")["playQueueByIndex"]
        self.assertEqual(by_index["currentIndex"], 1)
        desktop.call("savePlayQueueByIndex", ("id", NOTES), ("id", NOTES), ("currentIndex", "1"), ("position", "5"))
        by_index = feishin.call("getPlayQueueByIndex")["playQueueByIndex"]
        self.assertEqual((by_index["currentIndex"], by_index["position"], by_index["changedBy"]), (1, 5, "Desktop"))
        # No id clears it: the envelope without a queue.
        feishin.call("savePlayQueue")
        self.assertNotIn("playQueue", feishin.call("getPlayQueue"))
        extensions = [e["name"] for e in feishin.call("getOpenSubsonicExtensions")["openSubsonicExtensions"]]
        self.assertIn("indexBasedQueue", extensions)

    def test_symfonium_like_sync_sees_stars_and_album_play_counts(self):
        sym = Client(self.s, user="sym-user", fmt="json", name="Symfonium")
        albums = sym.call("getAlbumList2", ("type", "alphabeticalByName"), ("size", "500"))["albumList2"]["album"]
        hits = [a for a in albums if a["name"] == "Greatest Hits" and a["artist"] == "Babbage & Co"][0]
        artists = [a for i in sym.call("getArtists")["artists"]["index"] for a in i["artist"]]
        babbage = [a for a in artists if a["name"] == "Babbage & Co"][0]
        sym.call("star", ("albumId", hits["id"]), ("artistId", babbage["id"]), ("id", DIFFERENCE))
        sym.call("scrobble", ("id", DIFFERENCE))
        starred = sym.call("getStarred2")["starred2"]
        self.assertEqual([a["id"] for a in starred["album"]], [hits["id"]])
        self.assertEqual([a["id"] for a in starred["artist"]], [babbage["id"]])
        self.assertEqual([s["id"] for s in starred["song"]], [DIFFERENCE])
        album = sym.call("getAlbum", ("id", hits["id"]))["album"]
        self.assertEqual(album["playCount"], 1)
        self.assertIn("starred", album)
        self.assertEqual(album["song"][0]["playCount"], 1)
        artist = sym.call("getArtist", ("id", babbage["id"]))["artist"]
        self.assertIn("starred", artist)
        listed = sym.call("getAlbumList2", ("type", "starred"))["albumList2"]["album"]
        self.assertEqual([a["id"] for a in listed], [hits["id"]])
        # The old getStarred lists the same, albums as folders.
        old = sym.call("getStarred")["starred"]
        self.assertEqual([a["id"] for a in old["album"]], [hits["id"]])
        self.assertTrue(old["album"][0]["isDir"])

    def test_substreamer_like_offline_plays_keep_their_times(self):
        sub = Client(self.s, user="sub-user", fmt="json", name="substreamer", post=True)
        base = int(time.time() * 1000) - 50 * 3600 * 1000
        pairs = []
        for i in range(50):
            pairs += [("id", [NOTES, LOOM][i % 2]), ("time", str(base + i * 3600 * 1000))]
        sub.call("scrobble", *pairs, ("submission", "true"))
        notes = sub.call("getSong", ("id", NOTES))["song"]
        loom = sub.call("getSong", ("id", LOOM))["song"]
        self.assertEqual((notes["playCount"], loom["playCount"]), (25, 25))
        latest = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime((base + 49 * 3600 * 1000) / 1000))
        self.assertTrue(loom["played"].startswith(latest), loom["played"])
        recent = sub.call("getAlbumList2", ("type", "recent"))["albumList2"]["album"]
        self.assertEqual([a["name"] for a in recent], ["Greatest Hits", "Engine"])

    def test_two_users_apart_and_the_api_key_user(self):
        ann = Client(self.s, user="apart-ann", fmt="json")
        bob = Client(self.s, user="apart-bob", fmt="json")
        ann.call("star", ("id", BERNOULLI))
        ann.call("setRating", ("id", BERNOULLI), ("rating", "2"))
        self.assertEqual(len(ann.call("getStarred2")["starred2"]["song"]), 1)
        self.assertEqual(bob.call("getStarred2")["starred2"]["song"], [])
        song = bob.call("getSong", ("id", BERNOULLI))["song"]
        self.assertNotIn("starred", song)
        self.assertNotIn("userRating", song)
        key = Client(self.s, user=None, fmt="json")
        self.assertEqual(key.call("getUser")["user"]["username"], "lyravale")
        key.call("star", ("id", DIFFERENCE))
        self.assertEqual([s["id"] for s in key.call("getStarred2")["starred2"]["song"]], [DIFFERENCE])
        self.assertEqual([s["id"] for s in Client(self.s, user="lyravale", fmt="json").call(
            "getStarred2")["starred2"]["song"]], [DIFFERENCE])

    def test_bad_input_stores_nothing(self):
        c = Client(self.s, user="bad-user", fmt="json")
        future = str(int(time.time() * 1000) + 3600 * 1000)
        cases = [
            ("setRating", [("id", NOTES), ("rating", "6")], 0),
            ("setRating", [("id", NOTES), ("rating", "-1")], 0),
            ("setRating", [("id", NOTES), ("rating", "x")], 0),
            ("setRating", [("id", NOTES)], 10),
            ("setRating", [("id", "0123456789abcdef"), ("rating", "3")], 70),
            ("star", [], 10),
            ("star", [("id", NOTES), ("id", "0123456789abcdef")], 70),  # nothing stored half
            ("star", [("albumId", NOTES)], 70),  # a song is not an album
            ("scrobble", [("id", NOTES), ("time", "soon")], 0),
            ("scrobble", [("id", NOTES), ("time", future)], 0),
            ("scrobble", [("id", NOTES), ("id", LOOM), ("time", "1000")], 0),
            ("scrobble", [("id", NOTES), ("submission", "maybe")], 0),
            ("scrobble", [], 10),
            ("savePlayQueue", [("id", NOTES), ("current", LOOM)], 0),
            ("savePlayQueue", [("id", "ffffffffffffffff")], 70),
            ("savePlayQueueByIndex", [("id", NOTES), ("currentIndex", "1")], 0),
            ("createPlaylist", [], 10),
            ("createPlaylist", [("name", "x" * 100000)], 0),
            ("createPlaylist", [("name", "a\x00b")], 0),
            ("createPlaylist", [("name", "half"), ("songId", NOTES), ("songId", "0123456789abcdef")], 70),
            ("updatePlaylist", [("playlistId", "999999")], 70),
            ("getPlaylist", [("id", "pl")], 70),
            ("createBookmark", [("id", NOTES)], 10),
            ("createBookmark", [("id", NOTES), ("position", "soon")], 0),
        ]
        for method, params, code in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(c.error(method, *params), code)
        song = c.call("getSong", ("id", NOTES))["song"]
        for field in ("starred", "userRating", "playCount", "played"):
            self.assertNotIn(field, song)
        self.assertNotIn("playQueue", c.call("getPlayQueue"))
        self.assertEqual([p for p in c.call("getPlaylists")["playlists"]["playlist"] if p["owner"] == "bad-user"], [])
        made = c.call("createPlaylist", ("name", "ok"), ("songId", NOTES))["playlist"]
        self.assertEqual(c.error("updatePlaylist", ("playlistId", made["id"]), ("songIdToAdd", LOOM),
                                 ("songIndexToRemove", "1")), 0)  # past the end: the addition is not kept either
        self.assertEqual([e["id"] for e in c.call("getPlaylist", ("id", made["id"]))["playlist"]["entry"]], [NOTES])
        # Over the form body's limit: a name of 1 MB, 100,000 songs to add. The body,
        # and the f=json in it, go unread: the failure comes in XML.
        post = Client(self.s, user="bad-user", fmt="json", post=True)
        for params in [[("name", "y" * (1 << 20))], [("playlistId", made["id"])] + [("songIdToAdd", LOOM)] * 100000]:
            r = post.raw("createPlaylist" if len(params) == 1 else "updatePlaylist", params)
            self.assertIn(b'status="failed"', r.body)
            self.assertIn(b"larger than 1 MiB", r.body)
        self.assertEqual(len(c.call("getPlaylist", ("id", made["id"]))["playlist"]["entry"]), 1)
        c.call("ping")

    def test_each_kind_of_write_survives_a_kill_right_after_its_ok(self):
        c = Client(self.s, user="crash-user", fmt="json")
        c.call("star", ("id", NOTES))
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        self.assertIn("starred", c.call("getSong", ("id", NOTES))["song"])
        c.call("setRating", ("id", NOTES), ("rating", "3"))
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        self.assertEqual(c.call("getSong", ("id", NOTES))["song"]["userRating"], 3)
        c.call("scrobble", ("id", NOTES))
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        self.assertEqual(c.call("getSong", ("id", NOTES))["song"]["playCount"], 1)
        c.call("savePlayQueue", ("id", LOOM), ("position", "7"))
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        self.assertEqual(c.call("getPlayQueue")["playQueue"]["position"], 7)
        made = c.call("createPlaylist", ("name", "crash list"), ("songId", LOOM))["playlist"]
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        self.assertEqual(c.call("getPlaylist", ("id", made["id"]))["playlist"]["name"], "crash list")
        c.call("updatePlaylist", ("playlistId", made["id"]), ("songIdToAdd", NOTES))
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        self.assertEqual(c.call("getPlaylist", ("id", made["id"]))["playlist"]["songCount"], 2)
        c.call("createBookmark", ("id", LOOM), ("position", "42"))
        c.call("createInternetRadioStation", ("streamUrl", "http://crash.example/"), ("name", "Crash FM"))
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        self.assertEqual(c.call("getBookmarks")["bookmarks"]["bookmark"][0]["position"], 42)
        self.assertIn("Crash FM", [r["name"] for r in c.call("getInternetRadioStations")[
            "internetRadioStations"]["internetRadioStation"]])
        c.call("deletePlaylist", ("id", made["id"]))
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        self.assertEqual(c.error("getPlaylist", ("id", made["id"])), 70)
        c.call("unstar", ("id", NOTES))
        self.restart()
        c = Client(self.s, user="crash-user", fmt="json")
        song = c.call("getSong", ("id", NOTES))["song"]
        self.assertNotIn("starred", song)
        self.assertEqual((song["userRating"], song["playCount"]), (3, 1))

    @unittest.skipIf(IS_WINDOWS, "a file-size limit of a running process is a Linux limit")
    def test_writes_on_a_full_disk_fail_change_nothing_and_the_next_one_works(self):
        c = Client(self.s, user="full-disk", fmt="json")
        c.call("star", ("id", NOTES))
        pid = self.s.proc.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_FSIZE)
        # From now on no file of the server may grow past its first byte: every
        # write of the database fails as on a full disk.
        resource.prlimit(pid, resource.RLIMIT_FSIZE, (1, hard))
        try:
            writes = [("star", ("id", LOOM)), ("setRating", ("id", NOTES), ("rating", "2")),
                      ("scrobble", ("id", NOTES)), ("createPlaylist", ("name", "full"), ("songId", NOTES)),
                      ("savePlayQueue", ("id", NOTES)), ("createBookmark", ("id", NOTES), ("position", "5"))]
            for write in writes:
                with self.subTest(write[0]):
                    env = c.envelope(write[0], write[1:])
                    self.assertEqual(env["status"], "failed", env)
                    self.assertIn("nothing was stored", env["error"]["message"])
            self.assertEqual([x["id"] for x in c.call("getStarred2")["starred2"]["song"]], [NOTES])
            song = c.call("getSong", ("id", NOTES))["song"]
            self.assertNotIn("userRating", song)
            self.assertNotIn("playCount", song)
            self.assertEqual(c.call("getPlaylists")["playlists"].get("playlist", []), [])
            self.assertNotIn("playQueue", c.call("getPlayQueue"))
            self.assertEqual(c.call("getBookmarks")["bookmarks"].get("bookmark", []), [])
        finally:
            resource.prlimit(pid, resource.RLIMIT_FSIZE, (soft, hard))
        # Room again: the next write goes through, and survives a restart.
        c.call("star", ("id", LOOM))
        self.restart()
        c = Client(self.s, user="full-disk", fmt="json")
        self.assertEqual({x["id"] for x in c.call("getStarred2")["starred2"]["song"]}, {NOTES, LOOM})

    def test_a_second_server_on_the_same_data_folder_stops(self):
        status, _, err = run([BIN, "-music", native_path(self.music), "-token", TOKEN, "-listen", "127.0.0.1:0"],
                             env={"LYRAVALE_SUBSONIC": "compatible", "LYRAVALE_DATA_DIR": native_path(self.data)})
        self.assertEqual(status, 1)
        self.assertIn(b"data folder " + native_path(self.data).encode() + b" is in use by another Lyravale server",
                      err)
        self.assertNotIn(b"Lyravale library on", err)
        Client(self.s).call("ping")


def id3v2(title):
    """An ID3v2.3 tag with one title frame and some padding."""
    text = b"\x03" + title.encode("utf-8")
    frame = b"TIT2" + len(text).to_bytes(4, "big") + b"\x00\x00" + text
    body = frame + b"\x00" * 64
    size = len(body)
    syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x03\x00\x00" + syncsafe + body


def ogg_page(number, packets, checksum=0):
    """An Ogg page of stream 7 holding whole packets; the checksum field is
    written as given (the server never checks it)."""
    lacing, body = b"", b""
    for p in packets:
        lacing += b"\xff" * (len(p) // 255) + bytes([len(p) % 255])
        body += p
    return (b"OggS\x00\x00" + b"\x00" * 8 + (7).to_bytes(4, "little") + number.to_bytes(4, "little") +
            checksum.to_bytes(4, "little") + bytes([len(lacing)]) + lacing + body)


def ogg_vorbis(title, audio):
    """An Ogg Vorbis file as a tagger writes it: the tags' page, then the audio
    pages numbered after it. A longer title moves the audio pages' numbers and
    checksums, not their bodies."""
    ident = b"\x01vorbis" + b"\x00" * 23
    comment = b"\x03vorbis" + title.encode() * 4
    setup = b"\x05vorbis" + b"\x00" * 50
    out = ogg_page(0, [ident]) + ogg_page(1, [comment, setup])
    for i, packet in enumerate(audio):
        out += ogg_page(2 + i + len(title), [packet], checksum=len(title) * 1000 + i)
    return out


class FollowTest(unittest.TestCase):
    def test_stars_follow_renamed_moved_and_retagged_files(self):
        tmp = tempfile.mkdtemp(prefix="lyravale-follow-")
        self.addCleanup(shutil.rmtree, tmp, True)
        music, data = os.path.join(tmp, "music"), os.path.join(tmp, "data")
        audio = {name: b"\xff\xfb\x90\x00" + os.urandom(4000) for name in ("ren", "mov", "tag", "both", "same")}
        vorbis = [os.urandom(200) for _ in range(20)]
        files = {
            "A/Album/ren.mp3": id3v2("Renamed") + audio["ren"],
            "A/Album/mov.mp3": id3v2("Moved") + audio["mov"],
            "A/Album/tag.mp3": id3v2("Retagged") + audio["tag"],
            "A/Album/both.mp3": id3v2("Both") + audio["both"],
            "A/Album/same.mp3": id3v2("Unchanged") + audio["same"],
            "A/Album/both.ogg": ogg_vorbis("Both", vorbis),
            "D/Disc/one.mp3": b"\xff\xfb\x90\x00" + os.urandom(3000),
            "D/Disc/two.mp3": b"\xff\xfb\x90\x00" + os.urandom(3100),
        }
        for rel, data_bytes in files.items():
            os.makedirs(os.path.dirname(os.path.join(music, rel)), exist_ok=True)
            with open(os.path.join(music, rel), "wb") as f:
                f.write(data_bytes)
        with start(music, data) as s:
            c = Client(s, user="follow", fmt="json")
            for rel in files:
                if not rel.startswith("D/"):
                    c.call("star", ("id", track_id(rel)))
            # An album starred from the folder listing (DSub), whose artist folder is renamed.
            artist = [a for i in c.call("getIndexes")["indexes"]["index"] for a in i["artist"] if a["name"] == "D"][0]
            disc = c.call("getMusicDirectory", ("id", artist["id"]))["directory"]["child"][0]
            c.call("star", ("id", disc["id"]))
            c.call("setRating", ("id", track_id("A/Album/both.mp3")), ("rating", "5"))
            # The prints are taken in the background, soon after the write.
            time.sleep(3)

            def move(old, new, data_bytes=None):
                os.makedirs(os.path.dirname(os.path.join(music, new)), exist_ok=True)
                os.rename(os.path.join(music, old), os.path.join(music, new))
                if data_bytes is not None:
                    with open(os.path.join(music, new), "wb") as f:
                        f.write(data_bytes)
            move("A/Album/ren.mp3", "A/Album/ren (2).mp3")
            move("A/Album/mov.mp3", "B/Elsewhere/mov.mp3")
            with open(os.path.join(music, "A/Album/tag.mp3"), "wb") as f:
                f.write(id3v2("Retagged with a much longer title than before") + audio["tag"])
            move("A/Album/both.mp3", "C/Other/both.mp3", id3v2("Both, retagged") + audio["both"])
            move("A/Album/both.ogg", "C/Other/both, retagged.ogg", ogg_vorbis("Both, retagged", vorbis))
            os.rename(os.path.join(music, "D"), os.path.join(music, "D renamed"))
            want = {track_id(r) for r in ("A/Album/ren (2).mp3", "B/Elsewhere/mov.mp3", "A/Album/tag.mp3",
                                          "C/Other/both.mp3", "A/Album/same.mp3", "C/Other/both, retagged.ogg")}
            deadline = time.monotonic() + 60  # the next rescan comes within 20 s
            got = set()
            while time.monotonic() < deadline:
                got = {x["id"] for x in c.call("getStarred2")["starred2"]["song"]}
                if got == want:
                    break
                time.sleep(0.5)
            self.assertEqual(got, want)
            self.assertEqual(c.call("getSong", ("id", track_id("C/Other/both.mp3")))["song"]["userRating"], 5)
            # The album follows within a round or two of the rescan.
            starred_albums = []
            while time.monotonic() < deadline and not starred_albums:
                starred_albums = c.call("getStarred")["starred"]["album"]
                time.sleep(0.5)
            self.assertEqual([(a["title"], a["artist"]) for a in starred_albums], [("Disc", "D renamed")])
        # And after a restart.
        with start(music, data) as s:
            c = Client(s, user="follow", fmt="json")
            self.assertEqual({x["id"] for x in c.call("getStarred2")["starred2"]["song"]}, want)


class PlaylistFileTest(unittest.TestCase):
    def test_m3u8_in_the_library_is_a_read_only_public_playlist(self):
        tmp = tempfile.mkdtemp(prefix="lyravale-m3u-")
        self.addCleanup(shutil.rmtree, tmp, True)
        music = os.path.join(tmp, "music")
        for rel, data in FILES.items():
            os.makedirs(os.path.dirname(os.path.join(music, rel)), exist_ok=True)
            with open(os.path.join(music, rel), "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(music, "Lists"))
        outside = os.path.join(tmp, "outside.mp3")
        with open(outside, "wb") as f:
            f.write(b"\xff\xfb" * 100)
        absolute = native_path(os.path.join(music, "Ada Lovelace", "Greatest Hits", "01 - Loom.mp3"))
        with open(os.path.join(music, "Lists", "mix.m3u8"), "wb") as f:
            f.write("\ufeff#EXTM3U\n#PLAYLIST:Sunday Mix\n#EXTINF:1,Notes\n"
                    "../Ada Lovelace/Engine/01 - Notes.mp3\n"  # relative
                    f"{absolute}\n"                              # absolute, inside
                    "../Ada Lovelace/Engine/03 - Missing.mp3\n"  # missing
                    f"{native_path(outside)}\n"                  # outside the library
                    "../../outside.mp3\n"
                    "../Ada Lovelace/Engine/01 - Notes.mp3\n"
                    "../ADA LOVELACE/engine/02 - bernoulli.MP3\n".encode("utf-8"))  # other letters
        with start(music, os.path.join(tmp, "data")) as s:
            c = Client(s, user="m3u-user", fmt="json")
            lists = [p for p in c.call("getPlaylists")["playlists"]["playlist"] if p.get("readonly")]
            # Windows file names ignore letter case, so there the last entry is Bernoulli;
            # elsewhere it names no file.
            want = [NOTES, LOOM, NOTES] + ([BERNOULLI] if IS_WINDOWS else [])
            self.assertEqual([(p["name"], p["songCount"], p["public"]) for p in lists],
                             [("Sunday Mix", len(want), True)])
            got = c.call("getPlaylist", ("id", lists[0]["id"]))["playlist"]
            self.assertEqual([e["id"] for e in got["entry"]], want)
            self.assertEqual(c.error("updatePlaylist", ("playlistId", lists[0]["id"]), ("name", "x")), 50)
            self.assertEqual(c.error("deletePlaylist", ("id", lists[0]["id"])), 50)
            # The scan counts audio only: the playlist file is not a track.
            self.assertIn("(4 tracks)", s.log())
        with open(os.path.join(music, "Lists", "mix.m3u8"), "rb") as f:
            self.assertTrue(f.read().startswith(b"\xef\xbb\xbf#EXTM3U"))


# The tables as the first version of the store made them.
SCHEMA_1 = """
CREATE TABLE marks(
  user TEXT NOT NULL, item TEXT NOT NULL,
  starred INTEGER NOT NULL DEFAULT 0, rating INTEGER NOT NULL DEFAULT 0,
  plays INTEGER NOT NULL DEFAULT 0, played INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(user, item)) WITHOUT ROWID;
CREATE INDEX marks_item ON marks(item);
CREATE TABLE plays(user TEXT NOT NULL, item TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX plays_item ON plays(item);
CREATE TABLE playlists(
  id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT NOT NULL, name TEXT NOT NULL,
  comment TEXT NOT NULL, public INTEGER NOT NULL, created INTEGER NOT NULL,
  changed INTEGER NOT NULL, songs TEXT NOT NULL);
CREATE TABLE queues(
  user TEXT PRIMARY KEY, songs TEXT NOT NULL, current INTEGER NOT NULL,
  position INTEGER NOT NULL, changed INTEGER NOT NULL, changed_by TEXT NOT NULL);
CREATE TABLE bookmarks(
  user TEXT NOT NULL, song TEXT NOT NULL, position INTEGER NOT NULL,
  comment TEXT NOT NULL, created INTEGER NOT NULL, changed INTEGER NOT NULL,
  PRIMARY KEY(user, song)) WITHOUT ROWID;
CREATE TABLE prints(
  song TEXT PRIMARY KEY, bytes INTEGER NOT NULL, digest INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE anchors(
  item TEXT PRIMARY KEY, song TEXT NOT NULL, folders INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE stations(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, stream_url TEXT NOT NULL,
  homepage_url TEXT NOT NULL);
PRAGMA user_version = 1;
"""


class DataFolderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lyravale-data-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.music = os.path.join(self.tmp, "music")
        os.makedirs(self.music)

    def start_fails(self, data, extra=None):
        env = {"LYRAVALE_SUBSONIC": "compatible", "LYRAVALE_DATA_DIR": native_path(data)}
        env.update(extra or {})
        status, _, err = run([BIN, "-music", native_path(self.music), "-token", TOKEN, "-listen", "127.0.0.1:0"],
                             env=env)
        self.assertEqual(status, 1, err)
        return err.decode("utf-8", "replace")

    def test_damaged_or_foreign_databases_stop_start_up_and_are_left_byte_for_byte(self):
        cases = {
            "random bytes": os.urandom(8192),
            "a cut SQLite header": b"SQLite format 3\x00" + b"\x10\x00\x01\x01" + os.urandom(200),
        }
        for what, content in cases.items():
            with self.subTest(what):
                data = os.path.join(self.tmp, what.replace(" ", "-"))
                os.makedirs(data)
                db = os.path.join(data, "lyravale.db")
                with open(db, "wb") as f:
                    f.write(content)
                err = self.start_fails(data)
                self.assertIn(native_path(db), err)
                with open(db, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertFalse(os.path.exists(db + "-wal"))

    def test_a_first_version_database_is_copied_then_brought_up_to_date(self):
        for rel, data_bytes in FILES.items():
            os.makedirs(os.path.dirname(os.path.join(self.music, rel)), exist_ok=True)
            with open(os.path.join(self.music, rel), "wb") as f:
                f.write(data_bytes)
        data = os.path.join(self.tmp, "data")
        os.makedirs(data)
        db = os.path.join(data, "lyravale.db")
        con = sqlite3.connect(db)
        con.executescript(SCHEMA_1)
        con.execute("INSERT INTO marks(user, item, starred, rating) VALUES('old', ?, 1700000000000, 4)", (NOTES,))
        # Prints by the first version's rules, one of a song whose file is gone.
        con.execute("INSERT INTO prints VALUES(?, 1, 2)", (NOTES,))
        con.execute("INSERT INTO prints VALUES(?, 3, 4)", ("0123456789abcdef",))
        con.execute("INSERT INTO marks(user, item, starred) VALUES('old', '0123456789abcdef', 5)")
        con.commit()
        con.close()
        with start(self.music, data) as s:
            c = Client(s, user="old", fmt="json")
            song = c.call("getSong", ("id", NOTES))["song"]
            self.assertEqual((song["starred"], song["userRating"]), ("2023-11-14T22:13:20.000Z", 4))
            c.call("star", ("id", LOOM))
            time.sleep(3)  # a round of the background prints

        def prints():
            con = sqlite3.connect(db)
            try:
                return {song: (size, form) for song, size, form in con.execute("SELECT song, bytes, form FROM prints")}
            finally:
                con.close()
        # A loaded machine may need one more start (each makes a round) for the prints.
        for _ in range(5):
            if prints()[NOTES][1] == 2:
                break
            with start(self.music, data):
                time.sleep(3)
        copy = sqlite3.connect(db + ".v1.bak")
        self.assertEqual(copy.execute("PRAGMA user_version").fetchone()[0], 1)
        self.assertEqual(copy.execute("SELECT item, starred FROM marks ORDER BY item").fetchall(),
                         sorted([(NOTES, 1700000000000), ("0123456789abcdef", 5)]))
        copy.close()
        now = sqlite3.connect(db)
        self.assertEqual(now.execute("PRAGMA user_version").fetchone()[0], 2)
        now.close()
        # Taken again for the file that is there; kept as it was for the one that is not.
        self.assertEqual(prints()[NOTES], (len(FILES["Ada Lovelace/Engine/01 - Notes.mp3"]), 2))
        self.assertEqual(prints()["0123456789abcdef"], (3, 1))

    def test_a_step_up_that_fails_stops_start_up_and_leaves_the_file_as_it_was(self):
        data = os.path.join(self.tmp, "data")
        os.makedirs(data)
        db = os.path.join(data, "lyravale.db")
        con = sqlite3.connect(db)
        # A first-version file that the next step cannot take: the column it adds is there.
        con.executescript(SCHEMA_1.replace("digest INTEGER NOT NULL)", "digest INTEGER NOT NULL, form INTEGER)"))
        con.close()
        with open(db, "rb") as f:
            before = f.read()
        err = self.start_fails(data)
        self.assertIn(native_path(db), err)
        self.assertIn("left as it is", err)
        with open(db, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_data_folder_inside_the_library_is_refused(self):
        err = self.start_fails(os.path.join(self.music, "state"))
        self.assertIn("inside the library folder", err)
        self.assertFalse(os.path.exists(os.path.join(self.music, "state")))

    def test_the_configuration_file_wins_over_the_environment(self):
        chosen = os.path.join(self.tmp, "from-file")
        config = os.path.join(self.tmp, "config.json")
        with open(config, "w") as f:
            json.dump({"data": native_path(chosen)}, f)
        with Server(token=TOKEN, music=self.music, args=["-config", native_path(config)],
                    env={"LYRAVALE_SUBSONIC": "compatible", "LYRAVALE_DATA_DIR": native_path(
                        os.path.join(self.tmp, "from-env"))}) as s:
            self.assertTrue(os.path.exists(os.path.join(chosen, "lyravale.db")))
            self.assertFalse(os.path.exists(os.path.join(self.tmp, "from-env")))
            self.assertIn("Lyravale state kept in " + native_path(chosen), s.log())

    def test_strict_mode_creates_and_opens_nothing(self):
        data = os.path.join(self.tmp, "never")
        with Server(token=TOKEN, music=self.music, env={"LYRAVALE_DATA_DIR": native_path(data)}) as s:
            self.assertEqual(s.get("/rest/ping.view?p=" + urllib.parse.quote(TOKEN)).status, 200)
            self.assertEqual(len(s.log().splitlines()), 1)
            self.assertNotIn("state", s.log())
        self.assertFalse(os.path.exists(data))


if __name__ == "__main__":
    unittest.main()
