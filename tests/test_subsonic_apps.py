"""The compatible Subsonic mode against the running binary: the login, browse and
play flows of the common Subsonic players replayed over raw HTTP, each in the form
(XML or JSON, GET or POST, passcode, enc: or token) that the player uses; the
bad inputs of those flows; the setting that turns the mode on; and the strict mode,
which stays as it is when the setting is absent."""

import hashlib
import json
import os
import re
import tempfile
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from harness import Server, run, BIN, track_id

NS = "{http://subsonic.org/restapi}"
TOKEN = "open sesame"
COMPAT = {"LYRAVALE_SUBSONIC": "compatible"}
# The program's version, as project(lyravale VERSION ...) in CMakeLists.txt sets it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(lyravale VERSION ([0-9.]+)", f.read()).group(1).encode()

# A small library in the usual layout: artist folder, album folder, numbered songs;
# one album name under two artists, a file straight in the library folder, and
# names with characters that need escaping.
FILES = {
    "Ada Lovelace/Engine/01 - Notes.mp3": os.urandom(3000),
    "Ada Lovelace/Engine/02 - Bernoulli.flac": os.urandom(2000),
    "Ada Lovelace/Greatest Hits/01 - Loom.ogg": b"ogg" * 10,
    "Babbage & Co/Greatest Hits/01 - Difference.m4a": b"m4a" * 20,
    "Babbage & Co/Greatest Hits/02 - 'Analytical' & One.wav": b"wav" * 30,
    "Solo - Tune.MP3": b"mp3" * 40,
}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def enc(text):
    return "enc:" + text.encode().hex()


class Client:
    """One player: its fixed parameters, and calls that return the parsed reply."""

    def __init__(self, server, auth, fmt="xml", view=True, post=False, name="test"):
        self.server = server
        self.base = {"u": "someone", "v": "1.16.1", "c": name, "f": fmt}
        self.base.update(auth)
        self.view = view
        self.post = post

    def raw(self, method, headers=None, **params):
        query = urllib.parse.urlencode({**self.base, **params})
        path = "/rest/" + method + (".view" if self.view else "")
        if self.post:
            return self.server.request("POST", path, headers=[("Content-Type", "application/x-www-form-urlencoded")]
                                       + list(headers or []), body=query.encode())
        return self.server.get(path + "?" + query, headers=headers)

    def call(self, method, **params):
        """The envelope's content: an Element (XML) or a dict (JSON); fails unless ok."""
        r = self.raw(method, **params)
        assert r.status == 200, r
        if self.base["f"] == "json":
            assert r.header("Content-Type") == "application/json", r
            env = json.loads(r.body)["subsonic-response"]
            assert env["status"] == "ok", env
            return env
        assert r.header("Content-Type") == "text/xml", r
        root = ET.fromstring(r.body)
        assert root.get("status") == "ok", r.body
        return root

    def error(self, method, **params):
        """The (code, message) of a failed envelope."""
        r = self.raw(method, **params)
        assert r.status == 200, r
        if self.base["f"] == "json":
            env = json.loads(r.body)["subsonic-response"]
            assert env["status"] == "failed", env
            return env["error"]["code"], env["error"]["message"]
        root = ET.fromstring(r.body)
        assert root.get("status") == "failed", r.body
        err = root.find(NS + "error")
        return int(err.get("code")), err.get("message")


class AppsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(files=FILES, token=TOKEN, env=COMPAT)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_envelope_carries_the_open_subsonic_attributes(self):
        r = Client(self.s, {"p": TOKEN}).raw("ping")
        self.assertEqual(
            r.body, b'<subsonic-response status="ok" version="1.16.1" xmlns="http://subsonic.org/restapi" '
                    b'type="lyravale" serverVersion="' + VERSION + b'" openSubsonic="true"></subsonic-response>')
        r = Client(self.s, {"p": TOKEN}, fmt="json").raw("ping")
        self.assertEqual(r.body, b'{"subsonic-response":{"status":"ok","version":"1.16.1","type":"lyravale",'
                                 b'"serverVersion":"' + VERSION + b'","openSubsonic":true}}\n')

    def test_dsub_like_login_and_folder_browse_with_enc(self):
        dsub = Client(self.s, {"p": enc(TOKEN)}, name="DSub")
        dsub.call("ping")
        self.assertEqual(dsub.call("getLicense").find(NS + "license").get("valid"), "true")
        folders = dsub.call("getMusicFolders").find(NS + "musicFolders").findall(NS + "musicFolder")
        self.assertEqual([(f.get("id"), f.get("name")) for f in folders], [("1", "Lyravale")])

        indexes = dsub.call("getIndexes", musicFolderId="1").find(NS + "indexes")
        artists = {a.get("name"): a.get("id") for i in indexes.findall(NS + "index") for a in i.findall(NS + "artist")}
        self.assertEqual(set(artists), {"Ada Lovelace", "Babbage & Co", "Solo"})

        songs = {}
        for artist_id in artists.values():
            folder = dsub.call("getMusicDirectory", id=artist_id).find(NS + "directory")
            self.assertEqual(folder.get("id"), artist_id)
            for album in folder.findall(NS + "child"):
                self.assertEqual((album.get("isDir"), album.get("parent")), ("true", artist_id))
                inner = dsub.call("getMusicDirectory", id=album.get("id")).find(NS + "directory")
                for song in inner.findall(NS + "child"):
                    self.assertEqual((song.get("isDir"), song.get("parent")), ("false", album.get("id")))
                    songs[song.get("path")] = song
        self.assertEqual(set(songs), set(FILES))
        notes = songs["Ada Lovelace/Engine/01 - Notes.mp3"]
        self.assertEqual(notes.get("size"), "3000")
        self.assertEqual(notes.get("type"), "music")

        r = dsub.raw("stream", id=notes.get("id"), maxBitRate="128", headers=[("Range", "bytes=100-199")])
        self.assertEqual(r.status, 206)
        self.assertEqual(r.header("Content-Range"), "bytes 100-199/3000")
        self.assertEqual(r.body, FILES["Ada Lovelace/Engine/01 - Notes.mp3"][100:200])

    def test_feishin_like_json_login_with_one_reused_salt(self):
        salt = "a1b2c3d4e5"
        feishin = Client(self.s, {"t": md5(TOKEN + salt), "s": salt}, fmt="json", name="Feishin")
        env = feishin.call("ping")
        self.assertEqual((env["type"], env["openSubsonic"]), ("lyravale", True))
        names = [e["name"] for e in feishin.call("getOpenSubsonicExtensions")["openSubsonicExtensions"]]
        self.assertIn("formPost", names)
        self.assertIn("apiKeyAuthentication", names)

        artists = [a for i in feishin.call("getArtists")["artists"]["index"] for a in i["artist"]]
        self.assertEqual([a["name"] for a in artists], ["Ada Lovelace", "Babbage & Co", "Solo"])
        ada = feishin.call("getArtist", id=artists[0]["id"])["artist"]
        self.assertEqual([a["name"] for a in ada["album"]], ["Engine", "Greatest Hits"])
        self.assertEqual(ada["albumCount"], 2)
        engine = feishin.call("getAlbum", id=ada["album"][0]["id"])["album"]
        self.assertEqual([s["title"] for s in engine["song"]], ["01 - Notes", "02 - Bernoulli"])
        song = engine["song"][1]
        self.assertEqual((song["albumId"], song["artistId"], song["size"]), (engine["id"], ada["id"], 2000))
        # Once the media pass has looked at the file (these are not audio), the song
        # also tells its modification time, after its path.
        fields = ["id", "parent", "isDir", "title", "album", "artist", "size", "contentType", "suffix", "path",
                  "albumId", "artistId", "type"]
        if "created" in song:
            fields.insert(fields.index("path") + 1, "created")
        self.assertEqual(list(song), fields)
        # The same album name under another artist is another album.
        babbage = feishin.call("getArtist", id=artists[1]["id"])["artist"]
        self.assertNotEqual(babbage["album"][0]["id"], ada["album"][1]["id"])

        r = feishin.raw("stream", id=song["id"])
        self.assertEqual((r.status, r.header("Content-Type")), (200, "audio/flac"))
        self.assertEqual(r.body, FILES["Ada Lovelace/Engine/02 - Bernoulli.flac"])

    def test_symfonium_like_sync_pages_everything_once(self):
        with Server(files=self.big_library(), token=TOKEN, env=COMPAT) as s:
            sym = Client(s, {"t": md5(TOKEN + "x9"), "s": "x9"}, fmt="json", name="Symfonium")
            seen = {"artist": [], "album": [], "song": []}
            for kind in seen:
                counts = {"artistCount": 0, "albumCount": 0, "songCount": 0}
                offset = 0
                while True:
                    page = sym.call("search3", query='""', **{**counts, kind + "Count": 500, kind + "Offset": offset})
                    items = page["searchResult3"][kind]
                    self.assertTrue(all(not page["searchResult3"][k] for k in seen if k != kind))
                    if not items:
                        break
                    self.assertLessEqual(len(items), 500)
                    seen[kind] += [i["id"] for i in items]
                    offset += len(items)
                    self.assertLess(offset, 5000, "paging never ended")
            rels = self.big_library()
            self.assertEqual(sorted(seen["song"]), sorted(track_id(r) for r in rels))
            self.assertEqual(len(set(seen["song"])), len(rels))
            self.assertEqual(len(set(seen["album"])), len(seen["album"]))
            self.assertEqual(len(seen["album"]), 61)  # 60 albums and the songs without one
            self.assertEqual(len(set(seen["artist"])), 31)

    @staticmethod
    def big_library():
        """1,204 tracks: 30 artists of 2 albums with 20 songs, and 4 loose ones."""
        files = {f"Artist {a:02d}/Album {b}/{n:02d} - Song.mp3": b"x" for a in range(30) for b in range(2)
                 for n in range(20)}
        files.update({f"Loose - {n}.mp3": b"y" for n in range(4)})
        return files

    def test_amperfy_like_xml_sync(self):
        r = self.s.get("/")
        self.assertEqual(r.status, 200)
        amperfy = Client(self.s, {"t": md5(TOKEN + "s1"), "s": "s1"}, name="Amperfy")
        amperfy.call("ping")
        self.assertEqual(amperfy.call("getGenres").find(NS + "genres").findall(NS + "genre"), [])
        artists = amperfy.call("getArtists").find(NS + "artists")
        self.assertEqual(len([a for i in artists for a in i.findall(NS + "artist")]), 3)
        albums = []
        for offset in range(0, 10, 2):
            page = amperfy.call("getAlbumList2", type="alphabeticalByName", size="2", offset=str(offset))
            albums += [a.get("name") for a in page.find(NS + "albumList2").findall(NS + "album")]
        self.assertEqual(albums, ["[no album]", "Engine", "Greatest Hits", "Greatest Hits"])
        self.assertEqual(amperfy.call("getPlaylists").find(NS + "playlists").findall(NS + "playlist"), [])

    def test_playsub_like_post_form_login(self):
        playsub = Client(self.s, {"p": TOKEN}, post=True, name="play:Sub")
        playsub.call("ping")
        playsub.call("getMusicFolders")
        song = playsub.call("search3", query="bernoulli").find(NS + "searchResult3").find(NS + "song")
        self.assertEqual(song.get("title"), "02 - Bernoulli")
        r = playsub.raw("stream", id=song.get("id"), headers=[("Range", "bytes=-10")])
        self.assertEqual(r.status, 206)
        self.assertEqual(r.body, FILES["Ada Lovelace/Engine/02 - Bernoulli.flac"][-10:])
        self.assertEqual(Client(self.s, {"p": "wrong"}, post=True).error("ping")[0], 40)

    def test_tempo_like_calls_without_view_and_api_key(self):
        tempo = Client(self.s, {"p": TOKEN}, fmt="json", view=False, name="Tempo")
        self.assertEqual(len(tempo.call("getRandomSongs", size="3")["randomSongs"]["song"]), 3)
        keyed = Client(self.s, {"apiKey": TOKEN}, fmt="json", view=False)
        del keyed.base["u"]
        keyed.call("getScanStatus")
        self.assertEqual(Client(self.s, {"apiKey": TOKEN}, fmt="json").error("ping")[0], 43)  # u beside apiKey

    def test_bad_input_gets_clear_error_envelopes(self):
        ok = Client(self.s, {"p": TOKEN})
        ada = artist_id = None
        for i in ok.call("getArtists").find(NS + "artists"):
            for a in i.findall(NS + "artist"):
                if a.get("name") == "Ada Lovelace":
                    artist_id = a.get("id")
        ada = ok.call("getArtist", id=artist_id).find(NS + "artist")
        album_id = ada.find(NS + "album").get("id")
        song_id = track_id("Solo - Tune.MP3")
        cases = [
            (Client(self.s, {"p": "enc:6f7"}), "ping", {}, 40),                   # odd number of hex digits
            (Client(self.s, {"p": "enc:zz"}), "ping", {}, 40),                    # not hex
            (Client(self.s, {"t": md5(TOKEN + "s")[:31], "s": "s"}), "ping", {}, 40),  # token one digit short
            (Client(self.s, {"t": md5(TOKEN + "\u00e9 &"), "s": "\u00e9 &"}), "ping", {}, -1),  # odd salt, right token
            (Client(self.s, {}), "ping", {}, 10),
            (ok, "getAlbum", {"id": song_id}, 70),                                # a track ID given to getAlbum
            (ok, "getArtist", {"id": album_id}, 70),
            (ok, "getSong", {"id": artist_id}, 70),
            (ok, "getAlbumList2", {"type": "newest", "size": "-3"}, 0),
            (ok, "getAlbumList2", {"type": "newest", "size": "1" * 30}, 0),
            (ok, "getAlbumList2", {"type": "newest", "offset": "many"}, 0),
            (ok, "getAlbumList2", {"type": "newest", "offset": "100"}, -1),       # past the end: an empty page
            (ok, "getAlbumList2", {"type": "bestOf"}, 0),
            (ok, "search3", {"query": "x", "songCount": "2.5"}, 0),
            (ok, "getNothing", {}, 70),
            (ok, "setRating", {"id": song_id, "rating": "6"}, 0),
            (ok, "stream", {}, 10),
            (ok, "stream", {"id": "ffffffffffffffff"}, 70),
        ]
        for client, method, params, code in cases:
            with self.subTest(method=method, params=params, auth=client.base):
                if code < 0:
                    client.call(method, **params)
                else:
                    self.assertEqual(client.error(method, **params)[0], code)
        self.assertIn("not supported", ok.error("getNothing")[1])
        self.assertIn("keeps no", ok.error("createShare", id=song_id)[1])
        # A parameter repeated with another value.
        r = self.s.get(f"/rest/getSong?p={urllib.parse.quote(TOKEN)}&id={song_id}&id={album_id}")
        self.assertIn(b'code="0"', r.body)
        # Another type of body, and one over the header limit.
        for headers, body in [([("Content-Type", "application/json")], b'{"p":"open sesame"}'),
                              ([("Content-Type", "application/x-www-form-urlencoded")],
                               b"p=open+sesame&x=" + b"x" * (1 << 20))]:
            r = self.s.request("POST", "/rest/ping.view", headers=headers, body=body)
            self.assertEqual(r.status, 200)
            self.assertIn(b'status="failed"', r.body)
        # Cover art needs the passcode; these files carry no picture.
        r = self.s.get("/rest/getCoverArt?id=" + album_id)
        self.assertEqual(r.status, 200)
        self.assertIn(b'code="10"', r.body)
        r = self.s.get(f"/rest/getCoverArt?p={urllib.parse.quote(TOKEN)}&id={album_id}")
        self.assertIn(b'code="70"', r.body)

    def test_other_routes_stay_as_they_are(self):
        r = self.s.get("/api/ping", headers=[("X-Lyravale-Token", TOKEN)])
        self.assertEqual(r.body, b'{"app":"lyravale-library","ok":true,"tracks":6}\n')
        self.assertEqual(self.s.get("/api/ping").status, 401)
        r = self.s.request("OPTIONS", "/rest/ping")
        self.assertEqual(r.status, 204)
        self.assertEqual(r.header("Access-Control-Allow-Headers"), "x-lyravale-token, content-type, accept")
        self.assertEqual(self.s.get("/rest").status, 404)
        self.assertEqual(self.s.get("/restful/ping").status, 404)
        self.assertEqual(self.s.get("//rest/ping").status, 307)


class SettingTest(unittest.TestCase):
    def test_config_file_overrides_the_environment(self):
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "config.json")
            with open(config, "w") as f:
                json.dump({"subsonic": "compatible"}, f)
            with Server(files={"A - B.mp3": b"x"}, token="pw", env={"LYRAVALE_SUBSONIC": "strict"},
                        args=["-config", config]) as s:
                self.assertIn(b'openSubsonic="true"', s.get("/rest/ping?p=pw").body)
            with open(config, "w") as f:
                json.dump({"subsonic": "strict"}, f)
            with Server(files={}, token="pw", env=COMPAT, args=["-config", config]) as s:
                self.assertEqual(s.get("/rest/ping?p=pw").status, 404)

    def test_other_values_are_fatal_and_name_the_setting(self):
        for value in ["Compatible", " compatible", "compatible ", "on", "STRICT"]:
            with self.subTest(value=value), tempfile.TemporaryDirectory() as tmp:
                status, out, err = run([BIN, "-music", tmp, "-token", "pw", "-listen", "127.0.0.1:0"],
                                       env={"LYRAVALE_SUBSONIC": value})
                self.assertEqual(status, 1)
                self.assertEqual(out, b"")
                line = err.decode()
                self.assertIn("LYRAVALE_SUBSONIC", line)
                self.assertIn('"strict" and "compatible"', line)
                self.assertEqual(line.count("\n"), 1, line)

    def test_strict_is_the_default_and_unchanged(self):
        with Server(files=FILES, token=TOKEN) as s:
            self.assertEqual(s.get("/rest/ping?p=" + urllib.parse.quote(TOKEN)).status, 404)
            self.assertEqual(s.get("/rest/ping.view?p=" + enc(TOKEN)).status, 401)
            r = s.get("/rest/ping.view?p=" + urllib.parse.quote(TOKEN))
            self.assertEqual(r.body, b'<subsonic-response status="ok" version="1.16.1" '
                                     b'xmlns="http://subsonic.org/restapi"></subsonic-response>')


if __name__ == "__main__":
    unittest.main()
