"""The Subsonic routes against the running binary: envelope forms, fixed replies,
song listing, search and streaming a song found by search."""

import hashlib
import json
import unittest
import xml.etree.ElementTree as ET

from harness import Server

NS = "http://subsonic.org/restapi"
ROOT = f'<subsonic-response status="ok" version="1.16.1" xmlns="{NS}">'
FILES = {
    "Artist/Album/01 - Song.MP3": b"0123456789" * 100,
    "Quote \"&' <x>.flac": b"flac-bytes",
    "Solo - Tune.ogg": b"ogg",
}


def tid(rel):
    return hashlib.sha1(rel.encode()).hexdigest()[:16]


class SubsonicTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(files=FILES, token="pw")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def get(self, path, query=""):
        sep = "&" if query else ""
        return self.s.get(f"/rest/{path}?u=x&v=1.16.1&c=test&p=pw{sep}{query}")

    def test_ping_in_both_forms(self):
        r = self.get("ping.view")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/xml")
        self.assertEqual(r.body.decode(), ROOT + "</subsonic-response>")
        for f, form in [("json", "json"), ("JSON", "xml"), ("xml", "xml"), ("jsonp", "xml"), ("", "xml"),
                        ("json&f=xml", "json"), ("xml&f=json", "xml")]:
            with self.subTest(f=f):
                r = self.get("ping.view", "f=" + f)
                if form == "json":
                    self.assertEqual(r.header("Content-Type"), "application/json")
                    self.assertEqual(r.body, b'{"subsonic-response":{"status":"ok","version":"1.16.1"}}\n')
                else:
                    self.assertEqual(r.header("Content-Type"), "text/xml")
                    self.assertFalse(r.body.endswith(b"\n"))

    def test_fixed_replies(self):
        self.assertEqual(
            self.get("getMusicFolders.view").body.decode(),
            ROOT + '<musicFolders><musicFolder id="1" name="Lyravale"></musicFolder></musicFolders></subsonic-response>')
        self.assertEqual(
            self.get("getMusicFolders.view", "f=json").body,
            b'{"subsonic-response":{"status":"ok","version":"1.16.1",'
            b'"musicFolders":{"musicFolder":[{"id":1,"name":"Lyravale"}]}}}\n')
        self.assertEqual(
            self.get("getIndexes.view").body.decode(),
            ROOT + '<indexes><index name="M"><artist id="folder" name="Lyravale"></artist></index></indexes>'
                   "</subsonic-response>")
        self.assertEqual(
            self.get("getIndexes.view", "f=json").body,
            b'{"subsonic-response":{"status":"ok","version":"1.16.1","indexes":{"index":[{"name":"M",'
            b'"artist":[{"id":"folder","name":"Lyravale"}]}]}}}\n')

    def test_random_songs_lists_everything_with_escapes(self):
        r = self.get("getRandomSongs.view", "size=1")
        body = r.body.decode()
        rel = "Quote \"&' <x>.flac"
        self.assertIn(
            f'<song id="{tid(rel)}" title="Quote &#34;&amp;&#39; &lt;x&gt;" artist="My Music" album="" suffix="flac" '
            f'contentType="audio/flac" path="Quote &#34;&amp;&#39; &lt;x&gt;.flac" isDir="false"></song>', body)
        songs = ET.fromstring(r.body).find(f"{{{NS}}}randomSongs").findall(f"{{{NS}}}song")
        self.assertEqual([s.get("path") for s in songs], sorted(FILES, key=lambda p: p.encode()))
        first = songs[0]
        self.assertEqual((first.get("suffix"), first.get("contentType")), ("mp3", "audio/mpeg"))
        self.assertEqual(self.get("getRandomSongs.view").body, r.body)  # same index, same list

        j = json.loads(self.get("getRandomSongs.view", "f=json").body)
        song = j["subsonic-response"]["randomSongs"]["song"][0]
        self.assertEqual(list(song), ["id", "title", "artist", "album", "suffix", "contentType", "path", "isDir"])
        self.assertIs(song["isDir"], False)

    def test_search(self):
        cases = [
            ("", 3),
            ("query=", 3),
            ("query=+", 3),           # one blank matches the joining blanks
            ("query=SONG", 1),
            ("query=tune+solo", 1),   # across title and artist
            ("query=+tune", 0),       # a leading blank is kept
            ("query=flac", 0),        # the path is not searched
            ("query=nothing", 0),
        ]
        for query, count in cases:
            with self.subTest(query=query):
                root = ET.fromstring(self.get("search3.view", query).body)
                result = root.find(f"{{{NS}}}searchResult3")
                self.assertIsNotNone(result)
                self.assertEqual(len(result.findall(f"{{{NS}}}song")), count)
        self.assertEqual(self.get("search3.view", "query=nothing").body.decode(),
                         ROOT + "<searchResult3></searchResult3></subsonic-response>")
        self.assertEqual(self.get("search3.view", "query=nothing&f=json").body,
                         b'{"subsonic-response":{"status":"ok","version":"1.16.1","searchResult3":{"song":null}}}\n')

    def test_stream_a_song_found_by_search(self):
        root = ET.fromstring(self.get("search3.view", "query=song").body)
        song = root.find(f"{{{NS}}}searchResult3").find(f"{{{NS}}}song")
        self.assertEqual(song.get("path"), "Artist/Album/01 - Song.MP3")
        for sid in [song.get("id"), "library:" + song.get("id")]:
            with self.subTest(id=sid):
                r = self.get("stream.view", "id=" + sid)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "audio/mpeg")
                self.assertEqual(r.body, FILES["Artist/Album/01 - Song.MP3"])
        r = self.s.get(f"/rest/stream.view?p=pw&id={song.get('id')}", headers=[("Range", "bytes=10-19")])
        self.assertEqual((r.status, r.body), (206, b"0123456789"))
        for bad in ["", "id=", "id=" + song.get("id").upper(), "id=0000000000000000"]:
            with self.subTest(bad=bad):
                r = self.get("stream.view", bad)
                self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))

    def test_hostile_parameters_still_give_well_formed_replies(self):
        for query in ["query=%00%01%FF%FE", "query=" + "%C3" * 5000, "query=%ED%A0%80"]:
            with self.subTest(query=query[:30]):
                r = self.get("search3.view", query)
                self.assertEqual(r.status, 200)
                ET.fromstring(r.body)
                json.loads(self.get("search3.view", query + "&f=json").body)
        ET.fromstring(self.get("search3.view", "f=%00json&f=json").body)  # the first "f" is not "json"

    def test_outside_the_route_table(self):
        for path in ["/rest/ping", "/rest/getSong.view", "/rest/ping.view/"]:
            with self.subTest(path=path):
                r = self.s.get(path + "?p=pw")
                self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
        self.assertEqual(self.s.get("/rest/ping.view?p=wrong").status, 401)


def large_library(count):
    """Names with escapes, non-ASCII letters and capital extensions, spread over
    artists and albums: enough songs that a listing is sent in several pieces."""
    files = {}
    exts = [".mp3", ".FLAC", ".ogg", ".m4a"]
    for i in range(count):
        artist = f"Artist {i % 40:02d}" + (" & Co" if i % 7 == 0 else "") + (" Zoë" if i % 5 == 0 else "")
        files[f"{artist}/Album {i % 90:02d}/{i:05d} - Tïtle <{i}>{exts[i % 4]}"] = b"x"
    return files


class LargeListTest(unittest.TestCase):
    """Listings too long for one piece are sent as they are written: chunked over
    HTTP/1.1, until the connection closes over HTTP/1.0, with the same bytes."""

    COUNT = 3000

    @classmethod
    def setUpClass(cls):
        cls.files = large_library(cls.COUNT)
        cls.rels = sorted(cls.files, key=lambda p: p.encode())
        cls.s = Server(files=cls.files, token="pw")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_listings_are_chunked_and_whole(self):
        for target, form in [("/rest/getRandomSongs.view?p=pw", "xml"), ("/rest/getRandomSongs.view?p=pw&f=json", "json"),
                             ("/rest/search3.view?p=pw&query=", "xml"), ("/rest/search3.view?p=pw&f=json", "json"),
                             ("/api/tracks?token=pw", "native")]:
            with self.subTest(target=target), self.s.connect() as c:
                r = c.request("GET", target)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Transfer-Encoding"), "chunked")
                self.assertIsNone(r.header("Content-Length"))
                if form == "xml":
                    songs = [e for e in ET.fromstring(r.body).iter(f"{{{NS}}}song")]
                    self.assertEqual([e.get("path") for e in songs], self.rels)
                    self.assertEqual([e.get("id") for e in songs], [tid(p) for p in self.rels])
                    self.assertFalse(r.body.endswith(b"\n"))
                elif form == "json":
                    body = json.loads(r.body)["subsonic-response"]
                    songs = (body.get("randomSongs") or body.get("searchResult3"))["song"]
                    self.assertEqual([x["path"] for x in songs], self.rels)
                    self.assertEqual({x["suffix"] for x in songs}, {"mp3", "flac", "ogg", "m4a"})
                    self.assertTrue(r.body.endswith(b"}\n"))
                else:
                    tracks = json.loads(r.body)["tracks"]
                    self.assertEqual([t["id"] for t in tracks], ["library:" + tid(p) for p in self.rels])
                # The connection goes on after the last chunk.
                self.assertEqual(c.request("GET", "/rest/ping.view?p=pw").status, 200)

    def test_http10_gets_the_same_bytes_until_close(self):
        for target in ["/rest/getRandomSongs.view?p=pw", "/api/tracks?token=pw"]:
            with self.subTest(target=target):
                chunked = self.s.get(target).body
                r = self.s.request("GET", target, version="HTTP/1.0")
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.header("Content-Length"))
                self.assertIsNone(r.header("Transfer-Encoding"))
                self.assertEqual(r.header("Connection"), "close")
                self.assertEqual(r.body, chunked)

    def test_head_and_narrow_search_keep_their_framing(self):
        with self.s.connect() as c:
            head = c.request("HEAD", "/rest/getRandomSongs.view?p=pw")
            self.assertEqual((head.status, head.header("Transfer-Encoding"), head.body), (200, "chunked", b""))
            # A short listing still has its length.
            r = c.request("GET", "/rest/search3.view?p=pw&query=T%C3%8FTLE+%3C12")  # <12>, <120>.. and <1200>..
            self.assertEqual(r.header("Content-Length"), str(len(r.body)))
            self.assertEqual(len(ET.fromstring(r.body).find(f"{{{NS}}}searchResult3")), 111)


class EmptyLibraryTest(unittest.TestCase):
    def test_empty_library_lists(self):
        with Server(files={}, token="pw") as s:
            self.assertEqual(s.get("/rest/getRandomSongs.view?p=pw").body.decode(),
                             ROOT + "<randomSongs></randomSongs></subsonic-response>")
            self.assertEqual(s.get("/rest/getRandomSongs.view?p=pw&f=json").body,
                             b'{"subsonic-response":{"status":"ok","version":"1.16.1","randomSongs":{"song":[]}}}\n')
            self.assertEqual(s.get("/rest/search3.view?p=pw&f=json").body,
                             b'{"subsonic-response":{"status":"ok","version":"1.16.1","searchResult3":{"song":null}}}\n')


if __name__ == "__main__":
    unittest.main()
