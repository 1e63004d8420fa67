"""What the compatible Subsonic mode learns from the files themselves, against the
running binary: a small library of real audio files made here with ffmpeg (known
tags, lengths and pictures), read by the media pass in the background; then the
browse flows of the players see durations, tag names, track order, cover art and
lyrics. Files that are not audio keep the path's names. Strict mode never reads
the files."""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from harness import IS_WINDOWS, Server, track_id

NS = "{http://subsonic.org/restapi}"
TOKEN = "media pass"
COMPAT = {"LYRAVALE_SUBSONIC": "compatible"}
FFMPEG = shutil.which("ffmpeg")

LRC = "[ar:Ada Lovelace]\n[ti:Notes]\n[00:01.50]First line\n[00:03.00][00:04.25]Twice\nno stamp here\n"
EMBEDDED_LYRICS = "Woven line one\nWoven line two"


def tone(seconds, freq=440):
    return ["-f", "lavfi", "-i", f"sine=frequency={freq}:duration={seconds}"]


def tags(**values):
    out = []
    for k, v in values.items():
        out += ["-metadata", f"{k}={v}"]
    return out


# Relative path -> (ffmpeg arguments before the output, expected fields). The Engine
# album's file names are in another order than its track numbers; the Difference
# album lies in disc folders below a folder with cover.jpg.
def fixtures(cover):
    pic = ["-i", cover, "-map", "0:a", "-map", "1:v", "-c:v", "copy"]
    engine = dict(album="Engine", album_artist="Ada Lovelace", date="1843", genre="Baroque Pop")
    diff = dict(album="Difference Engine", album_artist="Charles Babbage", date="1822", genre="Mechanical")
    return {
        "Ada/Engine/01 - Notes.mp3": (
            tone(5) + pic + ["-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)"]
            + tags(title="Notes", artist="Ada Lovelace", track="2/3", disc="1/1", **engine),
            dict(title="Notes", duration=5, track=2)),
        "Ada/Engine/02 - Bernoulli.flac": (
            tone(3, 550) + tags(title="Bernoulli Numbers", artist="Ada Lovelace", track="1/3", **engine),
            dict(title="Bernoulli Numbers", duration=3, track=1)),
        "Ada/Engine/03 - Loom.ogg": (
            tone(4, 660) + ["-c:a", "libvorbis"]
            + tags(title="Loom", artist="Ada & Charles", track="3/3", LYRICS=EMBEDDED_LYRICS, **engine),
            dict(title="Loom", duration=4, track=3)),
        "Babbage/Difference/CD1/01 - Gears.m4a": (
            tone(2) + ["-c:a", "aac"] + tags(title="Gears", artist="Charles Babbage", track="1", disc="1/2", **diff),
            dict(title="Gears", duration=2, track=1)),
        "Babbage/Difference/CD2/01 - Cogs.ogg": (
            tone(3) + ["-c:a", "libopus"] + tags(title="Cogs", artist="Charles Babbage", track="1", disc="2/2", **diff),
            dict(title="Cogs", duration=3, track=1)),
        "Solo/Take.wav": (tone(2) + tags(title="Take One", artist="Solo Artist"), dict(title="Take One", duration=2)),
        "Solo/Raw.aac": (tone(6) + ["-c:a", "aac", "-f", "adts"], dict(title="Raw", duration=6)),
        **fraction_fixtures(),
        **two_disc_fixtures(),
        **lyrics_fixtures(),
    }


# Songs whose lengths are not whole seconds, in formats that store them exactly.
# Each rounds to the nearest second, and the album's 12.2 s to 12: whole seconds
# per song would give 2 and 4, and 10 for the album; rounding each song first, 13.
def fraction_fixtures():
    album = dict(album="Fractions", artist="Fraction Band")
    songs = [("Short", "wav", 2.6, 3), ("Longer", "flac", 4.4, 4), ("Again", "wav", 2.6, 3), ("Last", "flac", 2.6, 3)]
    out = {}
    for k, (title, ext, length, seconds) in enumerate(songs, 1):
        out[f"More/Fractions/{k} - {title}.{ext}"] = (tone(length) + tags(title=title, track=str(k), **album),
                                                      dict(title=title, duration=seconds, track=k))
    return out


# An album in one folder whose first disc has a track number above the first
# track of the second, and whose second disc's song comes first by path: it
# plays by disc, then track, whatever the paths and track numbers alone say.
def two_disc_fixtures():
    album = dict(album="Two Discs", artist="Disc Jockey")
    songs = [("a.flac", "Second Disc Opens", "2/2", "1"), ("b.flac", "First Disc Closes", "1/2", "2"),
             ("c.flac", "First Disc Opens", "1/2", "1")]
    return {f"More/Two Discs/{name}": (tone(1) + tags(title=title, disc=disc, track=track, **album),
                                       dict(title=title, duration=1, track=int(track)))
            for name, title, disc, track in songs}


# Songs with an .lrc beside them that holds no lines (only ID tags, or blank
# lines): the .txt beside one and the lyrics embedded in the other are found.
SUNG_TXT = "Plain line one\nPlain line two\n"
WOVEN_LYRICS = "Embedded line one\nEmbedded line two"
EMPTY_LRC = {"More/Words/Sung.lrc": "[ar:Lyric Writer]\n[ti:Sung]\n\n", "More/Words/Sung.txt": SUNG_TXT,
             "More/Words/Woven.lrc": "\n   \n\r\n\n"}


def lyrics_fixtures():
    who = dict(album="Words", artist="Lyric Writer")
    return {
        "More/Words/Sung.wav": (tone(1) + tags(title="Sung", **who), dict(title="Sung", duration=1)),
        "More/Words/Woven.flac": (tone(1) + tags(title="Woven", LYRICS=WOVEN_LYRICS, **who),
                                  dict(title="Woven", duration=1)),
    }


def jpeg_size(data):
    """(width, height) from a JPEG's SOF marker."""
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xC3:
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise ValueError("no SOF")


@unittest.skipIf(FFMPEG is None, "ffmpeg is needed to make the fixtures")
class MediaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-media-")
        music = os.path.join(cls.tmp, "music")
        cover = os.path.join(cls.tmp, "cover.jpg")
        subprocess.run([FFMPEG, "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=120x90", "-frames:v", "1",
                        cover], check=True, timeout=60)
        big = os.path.join(cls.tmp, "big.jpg")
        subprocess.run([FFMPEG, "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=s=600x400", "-frames:v", "1", big],
                       check=True, timeout=60)
        cls.fixtures = fixtures(cover)
        procs = []
        for rel, (args, _) in cls.fixtures.items():
            out = os.path.join(music, rel)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            procs.append(subprocess.Popen([FFMPEG, "-loglevel", "error", "-y"] + args + [out],
                                          stdin=subprocess.DEVNULL))
        for p in procs:
            if p.wait(timeout=120) != 0:
                raise RuntimeError("ffmpeg failed")
        with open(cover, "rb") as f:
            cls.embedded = f.read()
        shutil.copy(big, os.path.join(music, "Babbage/Difference/Cover.JPG"))
        with open(big, "rb") as f:
            cls.folder_cover = f.read()
        with open(os.path.join(music, "Ada/Engine/01 - Notes.lrc"), "w") as f:
            f.write(LRC)
        for rel, text in EMPTY_LRC.items():
            with open(os.path.join(music, rel), "wb") as f:
                f.write(text.encode())
        # Not audio, whatever the names say.
        bad = {"Bad/Text.mp3": b"just some words, not audio at all\n" * 20, "Bad/Empty.flac": b"",
               "Bad/Noise.m4a": os.urandom(5000)}
        for rel, data in bad.items():
            os.makedirs(os.path.join(music, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(music, rel), "wb") as f:
                f.write(data)
        cls.music = music
        cls.s = Server(music=music, token=TOKEN, env=COMPAT)
        cls.wait_for_pass(cls.s)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def wait_for_pass(cls, server):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status = cls.json(server, "getScanStatus")["scanStatus"]
            if not status["scanning"]:
                # Done once every file was looked at: the first song has its duration.
                songs = cls.json(server, "search3", query="", songCount="100")["searchResult3"]["song"]
                if all("created" in s for s in songs):
                    return
            time.sleep(0.1)
        raise AssertionError("the media pass did not finish")

    @staticmethod
    def json(server, method, **params):
        query = urllib.parse.urlencode({"u": "x", "p": TOKEN, "v": "1.16.1", "c": "t", "f": "json", **params})
        r = server.get(f"/rest/{method}?{query}")
        assert r.status == 200, r
        env = json.loads(r.body)["subsonic-response"]
        assert env["status"] == "ok", env
        return env

    def xml(self, method, **params):
        query = urllib.parse.urlencode({"u": "x", "p": TOKEN, "v": "1.16.1", "c": "t", **params})
        r = self.s.get(f"/rest/{method}.view?{query}")
        self.assertEqual(r.status, 200)
        root = ET.fromstring(r.body)
        self.assertEqual(root.get("status"), "ok", r.body)
        return root

    def raw(self, method, headers=None, **params):
        query = urllib.parse.urlencode({"u": "x", "p": TOKEN, **params})
        return self.s.get(f"/rest/{method}?{query}", headers=headers)

    def songs_by_path(self):
        songs = self.json(self.s, "search3", query="", songCount="100")["searchResult3"]["song"]
        return {s["path"]: s for s in songs}

    def test_songs_carry_durations_and_tags_of_every_format(self):
        songs = self.songs_by_path()
        for rel, (_, want) in self.fixtures.items():
            with self.subTest(rel):
                song = songs[rel]
                self.assertLessEqual(abs(song["duration"] - want["duration"]), 1, song)
                self.assertEqual(song["title"], want["title"])
                self.assertEqual(song.get("track"), want.get("track"))
                self.assertGreater(song["bitRate"], 0)
                self.assertGreater(song["samplingRate"], 0)
                self.assertEqual(song["size"], os.path.getsize(os.path.join(self.music, rel)))
                self.assertRegex(song["created"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        notes = songs["Ada/Engine/01 - Notes.mp3"]
        self.assertEqual((notes["year"], notes["genre"], notes["discNumber"]), (1843, "Baroque Pop", 1))
        self.assertEqual(notes["genres"], [{"name": "Baroque Pop"}])
        self.assertEqual(notes["displayAlbumArtist"], "Ada Lovelace")
        self.assertEqual(songs["Ada/Engine/02 - Bernoulli.flac"]["bitDepth"], 16)
        self.assertEqual(songs["Ada/Engine/03 - Loom.ogg"]["artist"], "Ada & Charles")

    def test_files_that_are_not_audio_keep_the_names_of_their_paths(self):
        songs = self.songs_by_path()
        for rel, title in [("Bad/Text.mp3", "Text"), ("Bad/Empty.flac", "Empty"), ("Bad/Noise.m4a", "Noise")]:
            with self.subTest(rel):
                song = songs[rel]
                self.assertEqual((song["title"], song["artist"], song["album"]), (title, "My Music", "Bad"))
                self.assertNotIn("duration", song)
                self.assertNotIn("coverArt", song)
                self.assertEqual(song["size"], os.path.getsize(os.path.join(self.music, rel)))

    def test_feishin_like_flow_sees_albums_by_tags_in_track_order(self):
        artists = self.json(self.s, "getArtists")["artists"]["index"]
        by_name = {a["name"]: a for i in artists for a in i["artist"]}
        self.assertIn("Ada Lovelace", by_name)
        self.assertIn("Charles Babbage", by_name)  # the album artist, not the folder
        ada = self.json(self.s, "getArtist", id=by_name["Ada Lovelace"]["id"])["artist"]
        self.assertIn("coverArt", ada)
        engine = next(a for a in ada["album"] if a["name"] == "Engine")
        self.assertEqual((engine["songCount"], engine["year"], engine["genre"]), (3, 1843, "Baroque Pop"))
        album = self.json(self.s, "getAlbum", id=engine["id"])["album"]
        self.assertEqual([s["title"] for s in album["song"]], ["Bernoulli Numbers", "Notes", "Loom"])
        self.assertLessEqual(abs(album["duration"] - 12), 1)
        self.assertTrue(all(s["albumId"] == engine["id"] for s in album["song"]))

        babbage = self.json(self.s, "getArtist", id=by_name["Charles Babbage"]["id"])["artist"]
        diff = self.json(self.s, "getAlbum", id=babbage["album"][0]["id"])["album"]
        # One album across two disc folders, by disc then track.
        self.assertEqual([(s["discNumber"], s["title"]) for s in diff["song"]], [(1, "Gears"), (2, "Cogs")])

        r = self.raw("stream", id=album["song"][0]["id"], headers=[("Range", "bytes=0-9")])
        self.assertEqual(r.status, 206)

    def test_dsub_like_folder_browse_sees_durations_and_art(self):
        indexes = self.xml("getIndexes").find(NS + "indexes")
        artists = {a.get("name"): a.get("id") for i in indexes.findall(NS + "index") for a in i.findall(NS + "artist")}
        self.assertEqual(set(artists), {"Ada", "Babbage", "More", "My Music"})  # folders, not tags
        folder = self.xml("getMusicDirectory", id=artists["Ada"]).find(NS + "directory")
        engine = folder.findall(NS + "child")[0]
        self.assertIsNotNone(engine.get("coverArt"))
        inner = self.xml("getMusicDirectory", id=engine.get("id")).find(NS + "directory")
        songs = inner.findall(NS + "child")
        self.assertEqual([s.get("path").rsplit("/", 1)[1] for s in songs],
                         ["01 - Notes.mp3", "02 - Bernoulli.flac", "03 - Loom.ogg"])  # by path in folders
        self.assertEqual(songs[0].get("duration"), "5")
        self.assertEqual(songs[0].get("coverArt"), engine.get("coverArt"))

    def test_every_id_a_reply_hands_out_opens_with_the_method_an_app_uses_for_it(self):
        # The tag artists ("Charles Babbage") differ from the folders ("Babbage"):
        # a folder app opens search2's artists and the albums' parents as folders.
        # A crawl from every list, opening each ID as an app does and collecting
        # the IDs of what it opens in turn.
        todo, seen = [], set()

        def want(method, id_):
            if (method, id_) not in seen:
                seen.add((method, id_))
                todo.append((method, id_))

        def child(item, folder_method):
            """A song, or an album as a folder (isDir) or by its tags."""
            want("getSong" if item.get("isDir") is False else folder_method, item["id"])
            for key, method in (("parent", "getMusicDirectory"), ("albumId", "getAlbum"), ("artistId", "getArtist"),
                                ("coverArt", "getCoverArt")):
                if key in item:
                    want(method, item[key])

        def artists(items, method):
            for artist in items:
                want(method, artist["id"])
                if "coverArt" in artist:
                    want("getCoverArt", artist["coverArt"])

        for index in self.json(self.s, "getIndexes")["indexes"]["index"]:
            artists(index["artist"], "getMusicDirectory")
        for index in self.json(self.s, "getArtists")["artists"]["index"]:
            artists(index["artist"], "getArtist")
        everything = dict(query="", artistCount="100", albumCount="100", songCount="100")
        for method, artist_method, folder_method in (("search2", "getMusicDirectory", "getMusicDirectory"),
                                                     ("search3", "getArtist", "getAlbum")):
            found = self.json(self.s, method, **everything)["searchResult" + method[-1]]
            artists(found["artist"], artist_method)
            for item in found["album"] + found["song"]:
                child(item, folder_method)
        for method, folder_method in (("getAlbumList", "getMusicDirectory"), ("getAlbumList2", "getAlbum")):
            key = "albumList" + ("2" if method.endswith("2") else "")
            for item in self.json(self.s, method, type="alphabeticalByName", size="100")[key]["album"]:
                child(item, folder_method)
        for song in self.json(self.s, "getRandomSongs", size="100")["randomSongs"]["song"]:
            child(song, "getSong")

        babbage = "ar-" + hashlib.sha1(b"Charles Babbage").hexdigest()[:16]
        self.assertIn(("getMusicDirectory", babbage), seen)
        while todo:
            method, id_ = todo.pop()
            with self.subTest(method=method, id=id_):
                r = self.raw(method, id=id_, f="json", v="1.16.1", c="t")
                self.assertEqual(r.status, 200)
                if method == "getCoverArt":
                    self.assertTrue(r.header("Content-Type").startswith("image/"), r)
                    continue
                env = json.loads(r.body)["subsonic-response"]
                self.assertEqual(env["status"], "ok", env)
                if method == "getMusicDirectory":
                    for item in env["directory"].get("child", []):
                        child(item, "getMusicDirectory")
                    if "parent" in env["directory"]:
                        want("getMusicDirectory", env["directory"]["parent"])
                elif method == "getArtist":
                    for item in env["artist"].get("album", []):
                        child(item, "getAlbum")
                elif method == "getAlbum":
                    for item in env["album"].get("song", []):
                        child(item, "getAlbum")
                    want("getArtist", env["album"]["artistId"])
                else:
                    child(env["song"], "getSong")
        self.assertGreater(len(seen), 40)
        folder = self.json(self.s, "getMusicDirectory", id=babbage)["directory"]
        self.assertEqual((folder["name"], [c["title"] for c in folder["child"]]), ("Charles Babbage", ["Difference Engine"]))
        self.assertEqual(folder["child"][0]["parent"], babbage)

    def test_cover_art_embedded_and_from_the_folder_scaled_and_not(self):
        songs = self.songs_by_path()
        embedded = songs["Ada/Engine/01 - Notes.mp3"]["coverArt"]
        folder = songs["Babbage/Difference/CD1/01 - Gears.m4a"]["coverArt"]
        self.assertEqual(songs["Babbage/Difference/CD2/01 - Cogs.ogg"]["coverArt"], folder)
        self.assertNotIn("coverArt", songs["Solo/Take.wav"])

        r = self.raw("getCoverArt", id=embedded)
        self.assertEqual((r.status, r.header("Content-Type")), (200, "image/jpeg"))
        self.assertEqual(r.body, self.embedded)
        r = self.raw("getCoverArt", id=folder)
        self.assertEqual(r.body, self.folder_cover)

        r = self.raw("getCoverArt", id=folder, size="150")
        self.assertEqual(r.header("Content-Type"), "image/jpeg")
        self.assertEqual(jpeg_size(r.body), (256, 171))  # 150 is served at the step 256; 600 x 400 fitted
        etag = r.header("ETag")
        self.assertTrue(etag)
        self.assertIn("max-age", r.header("Cache-Control"))
        for size in ["150", "129", "256"]:  # one step, one cache entry, one ETag
            again = self.raw("getCoverArt", id=folder, size=size)
            self.assertEqual((again.body, again.header("ETag")), (r.body, etag))
        self.assertEqual(self.s.get(f"/rest/getCoverArt?p={urllib.parse.quote(TOKEN)}&id={folder}&size=150",
                                    headers=[("If-None-Match", etag)]).status, 304)
        self.assertEqual(jpeg_size(self.raw("getCoverArt", id=folder, size="300").body), (300, 200))
        r = self.raw("getCoverArt", id=embedded, size="1000")
        self.assertEqual(jpeg_size(r.body), (120, 90))  # never enlarged
        r = self.raw("getCoverArt", id=folder, size="5000")  # beyond the largest step: the picture as it is
        self.assertEqual(r.body, self.folder_cover)

        for bad in ["co-0000000000000000", "nothing", ""]:
            r = self.raw("getCoverArt", id=bad)
            self.assertEqual(r.header("Content-Type"), "text/xml")
            self.assertIn(b'code="70"' if bad else b'code="10"', r.body)

    def test_lengths_with_fractions_round_to_the_nearest_second(self):
        album = self.album("Fraction Band", "Fractions")
        self.assertEqual([s["duration"] for s in album["song"]], [3, 4, 3, 3])
        self.assertEqual(album["duration"], 12)

    def test_an_album_plays_by_disc_then_track_whatever_the_paths(self):
        album = self.album("Disc Jockey", "Two Discs")
        self.assertEqual([(s["discNumber"], s["track"], s["title"]) for s in album["song"]],
                         [(1, 1, "First Disc Opens"), (1, 2, "First Disc Closes"), (2, 1, "Second Disc Opens")])

    def test_one_cover_at_two_sizes_in_a_row(self):
        # Each size is scaled and kept apart: the second reply of each size comes
        # from the cache (600 x 400 fitted, aspect kept).
        folder = self.songs_by_path()["Babbage/Difference/CD1/01 - Gears.m4a"]["coverArt"]
        for size, dims in [("128", (128, 85)), ("300", (300, 200)), ("128", (128, 85)), ("300", (300, 200))]:
            with self.subTest(size=size):
                r = self.raw("getCoverArt", id=folder, size=size)
                self.assertEqual((r.status, r.header("Content-Type")), (200, "image/jpeg"))
                self.assertEqual(jpeg_size(r.body), dims)

    def test_an_lrc_without_lines_leaves_the_txt_and_embedded_lyrics(self):
        songs = self.songs_by_path()
        for rel, title, lines in [("More/Words/Sung.wav", "Sung", SUNG_TXT.splitlines()),
                                  ("More/Words/Woven.flac", "Woven", WOVEN_LYRICS.splitlines())]:
            with self.subTest(rel):
                lyrics = self.json(self.s, "getLyricsBySongId", id=songs[rel]["id"])["lyricsList"]
                [plain] = lyrics["structuredLyrics"]
                self.assertFalse(plain["synced"])
                self.assertEqual([l["value"] for l in plain["line"]], lines)
                old = self.json(self.s, "getLyrics", artist="Lyric Writer", title=title)["lyrics"]
                self.assertEqual((old.get("title"), old.get("value")), (title, "\n".join(lines)))

    def album(self, artist, name):
        """getAlbum of the album `name` by `artist`, by tags."""
        artists = {a["name"]: a["id"] for i in self.json(self.s, "getArtists")["artists"]["index"] for a in i["artist"]}
        found = self.json(self.s, "getArtist", id=artists[artist])["artist"]
        album_id = next(a["id"] for a in found["album"] if a["name"] == name)
        return self.json(self.s, "getAlbum", id=album_id)["album"]

    def test_lyrics_from_lrc_and_embedded(self):
        songs = self.songs_by_path()
        lyrics = self.json(self.s, "getLyricsBySongId", id=songs["Ada/Engine/01 - Notes.mp3"]["id"])
        [synced] = lyrics["lyricsList"]["structuredLyrics"]
        self.assertTrue(synced["synced"])
        self.assertEqual([(l["start"], l["value"]) for l in synced["line"]],
                         [(1500, "First line"), (3000, "Twice"), (4250, "Twice")])
        lyrics = self.json(self.s, "getLyricsBySongId", id=songs["Ada/Engine/03 - Loom.ogg"]["id"])
        [plain] = lyrics["lyricsList"]["structuredLyrics"]
        self.assertFalse(plain["synced"])
        self.assertEqual([l["value"] for l in plain["line"]], EMBEDDED_LYRICS.split("\n"))
        self.assertEqual(self.json(self.s, "getLyricsBySongId", id=songs["Solo/Take.wav"]["id"])["lyricsList"],
                         {"structuredLyrics": []})
        old = self.json(self.s, "getLyrics", artist="ada & charles", title="LOOM")["lyrics"]
        self.assertEqual((old["title"], old["value"]), ("Loom", EMBEDDED_LYRICS))
        ext = self.json(self.s, "getOpenSubsonicExtensions")["openSubsonicExtensions"]
        self.assertIn("songLyrics", [e["name"] for e in ext])

    def test_genres_years_and_lists_that_need_tags(self):
        genres = {g["value"]: g for g in self.json(self.s, "getGenres")["genres"]["genre"]}
        self.assertEqual((genres["Baroque Pop"]["songCount"], genres["Baroque Pop"]["albumCount"]), (3, 1))
        by_genre = self.json(self.s, "getSongsByGenre", genre="Mechanical")["songsByGenre"]["song"]
        self.assertEqual(sorted(s["title"] for s in by_genre), ["Cogs", "Gears"])
        years = self.json(self.s, "getAlbumList2", type="byYear", fromYear="1850", toYear="1800")["albumList2"]
        self.assertEqual([(a["name"], a["year"]) for a in years["album"]], [("Engine", 1843), ("Difference Engine", 1822)])
        listed = self.json(self.s, "getAlbumList2", type="byGenre", genre="Baroque Pop")["albumList2"]["album"]
        self.assertEqual([a["name"] for a in listed], ["Engine"])
        songs = self.json(self.s, "getRandomSongs", size="50", fromYear="1800", toYear="1830")["randomSongs"]["song"]
        self.assertEqual(sorted(s["title"] for s in songs), ["Cogs", "Gears"])
        found = self.json(self.s, "search3", query="bernoulli num")["searchResult3"]
        self.assertEqual([s["title"] for s in found["song"]], ["Bernoulli Numbers"])
        self.assertFalse(self.json(self.s, "getScanStatus")["scanStatus"]["scanning"])

    def test_a_changed_file_is_read_again(self):
        # A new picture beside an album changes its cover-art ID, so apps fetch it anew.
        with tempfile.TemporaryDirectory() as tmp:
            music = os.path.join(tmp, "music")
            shutil.copytree(os.path.join(self.music, "Solo"), os.path.join(music, "Solo"))
            with Server(music=music, token=TOKEN, env=COMPAT) as s:
                self.wait_for_pass(s)
                before = self.json(s, "search3", query="take one")["searchResult3"]["song"][0]
                self.assertNotIn("coverArt", before)
                shutil.copy(os.path.join(self.music, "Babbage/Difference/Cover.JPG"), os.path.join(music, "Solo/folder.jpg"))
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    song = self.json(s, "search3", query="take one")["searchResult3"]["song"][0]
                    if "coverArt" in song:
                        break
                    time.sleep(0.5)
                self.assertIn("coverArt", song)


class StrictModeTest(unittest.TestCase):
    def test_strict_mode_lists_path_names_only(self):
        files = {"Artist/Album/01 - Song.mp3": b"\xff\xfb" + b"\0" * 400}
        with Server(files=files, token=TOKEN) as s:
            r = s.get(f"/rest/getRandomSongs.view?p={urllib.parse.quote(TOKEN)}")
            self.assertIn(b'title="01 - Song"', r.body)
            self.assertNotIn(b"duration", r.body)


class PictureAndLyricsFilesTest(unittest.TestCase):
    """Cover art and lyrics come only from files of the album folder itself, and
    only bytes of a picture type go out as cover art. Needs no real audio: the
    folder's picture is used whatever the tracks hold."""

    SECRET = b"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n"
    JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\x00" * 64 + b"\xff\xd9"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lyravale-links-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        for name, data in {"id_rsa": self.SECRET, "picture.jpg": self.JPEG,
                           "words.lrc": b"[00:01.00]a line from elsewhere\n"}.items():
            with open(os.path.join(outside, name), "wb") as f:
                f.write(data)
        self.music = os.path.join(self.tmp, "music")
        files = {"Text/Album/01.mp3": b"\xff\xfb" + b"\0" * 400, "Text/Album/cover.jpg": self.SECRET}
        # Windows: Wine shows this machine's symbolic links to programs as the
        # files they name, so links are made only here (the Windows side of links
        # is checked by the unit tests of the file seam).
        self.links = {} if IS_WINDOWS else {
            "Linked/Secret/cover.jpg": os.path.join(outside, "id_rsa"),
            "Linked/Picture/folder.jpg": os.path.join(outside, "picture.jpg"),
            "Linked/Lyrics/01.lrc": os.path.join(outside, "words.lrc"),
        }
        for rel in self.links:
            files[os.path.dirname(rel) + "/01.mp3"] = b"\xff\xfb" + b"\0" * 400
        for rel, data in files.items():
            os.makedirs(os.path.join(self.music, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(self.music, rel), "wb") as f:
                f.write(data)
        for rel, to in self.links.items():
            os.symlink(to, os.path.join(self.music, rel))
        self.s = Server(music=self.music, token=TOKEN, env=COMPAT)
        self.addCleanup(self.s.stop)
        MediaTest.wait_for_pass(self.s)

    def test_a_cover_that_is_not_a_picture_is_refused(self):
        songs = {s["path"]: s for s in MediaTest.json(self.s, "search3", query="")["searchResult3"]["song"]}
        cover = songs["Text/Album/01.mp3"]["coverArt"]
        for size in ({}, {"size": "300"}):
            query = urllib.parse.urlencode({"u": "x", "p": TOKEN, "id": cover, **size})
            r = self.s.get(f"/rest/getCoverArt?{query}")
            self.assertEqual(r.header("Content-Type"), "text/xml", r)
            self.assertIn(b'code="0"', r.body)
            self.assertNotIn(b"PRIVATE KEY", r.body)

    @unittest.skipIf(IS_WINDOWS, "links are made on the Linux side only")
    def test_links_in_the_album_folder_are_never_followed(self):
        songs = {s["path"]: s for s in MediaTest.json(self.s, "search3", query="")["searchResult3"]["song"]}
        # A link to a secret and a link to a real picture alike: no cover.
        for rel in ("Linked/Secret/01.mp3", "Linked/Picture/01.mp3"):
            self.assertNotIn("coverArt", songs[rel], rel)
        album = songs["Linked/Secret/01.mp3"]["albumId"]
        self.assertNotIn("coverArt", MediaTest.json(self.s, "getAlbum", id=album)["album"])
        lyrics = MediaTest.json(self.s, "getLyricsBySongId", id=track_id("Linked/Lyrics/01.mp3"))
        self.assertEqual(lyrics["lyricsList"], {"structuredLyrics": []})


if __name__ == "__main__":
    unittest.main()
