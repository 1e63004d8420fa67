"""The demo library (scripts/make_demo_library.py) served in the compatible mode, as
scripts/demo.sh serves it: the songs carry the titles, numbers and lengths of their
tags, albums group by album artist across disc folders, both kinds of picture come
back as cover art, and the synced lyrics of the .lrc file are served."""

import importlib.util
import json
import os
import shutil
import tempfile
import time
import unittest
import urllib.parse

from harness import Server

TOKEN = "demo"
FFMPEG = shutil.which("ffmpeg")
MAKER = os.path.join(os.path.dirname(__file__), "..", "scripts", "make_demo_library.py")

maker = importlib.util.spec_from_file_location("make_demo_library", MAKER)
demo = importlib.util.module_from_spec(maker)
maker.loader.exec_module(demo)


@unittest.skipIf(FFMPEG is None, "ffmpeg makes the demo library")
class DemoLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-demo-")
        cls.music = os.path.join(cls.tmp, "demo-library")
        demo.make(cls.music)
        cls.s = Server(music=cls.music, token=TOKEN, env={"LYRAVALE_SUBSONIC": "compatible"})
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if not cls.call("getScanStatus")["scanStatus"]["scanning"]:
                songs = cls.call("search3", query="", songCount="100")["searchResult3"].get("song", [])
                if songs and all("duration" in s for s in songs):
                    break
            time.sleep(0.1)
        else:
            raise AssertionError("the media pass did not finish")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def raw(cls, method, **params):
        query = urllib.parse.urlencode({"u": "anyone", "p": TOKEN, "v": "1.16.1", "c": "t", "f": "json", **params})
        return cls.s.get(f"/rest/{method}?{query}")

    @classmethod
    def call(cls, method, **params):
        r = cls.raw(method, **params)
        assert r.status == 200, r
        env = json.loads(r.body)["subsonic-response"]
        assert env["status"] == "ok", env
        return env

    def songs_by_path(self):
        songs = self.call("search3", query="", songCount="100")["searchResult3"]["song"]
        return {s["path"]: s for s in songs}

    def test_every_song_shows_its_tags_and_length(self):
        songs = self.songs_by_path()
        expected = 0
        for album in demo.ALBUMS:
            for name, title, artist, track, disc, seconds, _ in album["tracks"]:
                rel = album["folder"] + "/" + name
                expected += 1
                with self.subTest(rel):
                    song = songs[rel]
                    self.assertEqual((song["title"], song["artist"], song["album"]), (title, artist, album["album"]))
                    self.assertEqual((song["track"], song["discNumber"]), (int(track.split("/")[0]),
                                                                            int(disc.split("/")[0])))
                    self.assertEqual((song["year"], song["genre"]), (int(album["date"]), album["genre"]))
                    self.assertEqual(song["displayAlbumArtist"], album["album_artist"])
                    self.assertLessEqual(abs(song["duration"] - seconds), 1)
        self.assertEqual(len(songs), expected)  # the pictures and the .lrc file are not songs

    def test_albums_by_album_artist_in_disc_and_track_order(self):
        artists = {a["name"]: a["id"] for i in self.call("getArtists")["artists"]["index"] for a in i["artist"]}
        self.assertEqual(set(artists), {a["album_artist"] for a in demo.ALBUMS})  # no "feat." artist of its own
        for album in demo.ALBUMS:
            with self.subTest(album["album"]):
                [listed] = self.call("getArtist", id=artists[album["album_artist"]])["artist"]["album"]
                songs = self.call("getAlbum", id=listed["id"])["album"]["song"]
                want = sorted(album["tracks"], key=lambda t: (t[4], int(t[3].split("/")[0])))
                self.assertEqual([s["title"] for s in songs], [t[1] for t in want])
                self.assertEqual("coverArt" in listed, album["picture"] is not None)

    def test_folder_and_embedded_pictures_are_cover_art(self):
        songs = self.songs_by_path()
        for album in demo.ALBUMS:
            if album["picture"] is None:
                continue
            with self.subTest(album["album"]):
                song = songs[album["folder"] + "/" + album["tracks"][0][0]]
                r = self.raw("getCoverArt", id=song["coverArt"])
                self.assertEqual((r.status, r.header("Content-Type")), (200, "image/jpeg"))
                if album["picture"] == "folder":
                    with open(os.path.join(self.music, album["folder"], "cover.jpg"), "rb") as f:
                        self.assertEqual(r.body, f.read())
                else:
                    self.assertTrue(r.body.startswith(b"\xff\xd8\xff"), r.body[:8])
                    self.assertFalse(os.path.exists(os.path.join(self.music, album["folder"], "cover.jpg")))

    def test_the_lrc_file_gives_synced_lyrics(self):
        song = self.songs_by_path()[demo.LYRICS_TRACK]
        [lyrics] = self.call("getLyricsBySongId", id=song["id"])["lyricsList"]["structuredLyrics"]
        self.assertTrue(lyrics["synced"])
        self.assertEqual([(l["start"], l["value"]) for l in lyrics["line"]], demo.LYRICS)


if __name__ == "__main__":
    unittest.main()
