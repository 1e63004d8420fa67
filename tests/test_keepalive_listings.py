"""Long listings back to back on one keep-alive connection. A listing longer than
one piece (64 KiB) is sent while it is written, chunked for HTTP/1.1 and until
the connection closes for HTTP/1.0; the connection then reads the next request.
Each reply of a sequence must arrive whole, complete with its last chunk, and in
order, whatever came before it on the connection: another long listing, a short
reply, a stream with a range. Both Subsonic modes and both forms, and the native
track list."""

import json
import socket
import unittest
import xml.etree.ElementTree as ET

from harness import Conn, Server, track_id

NS = "{http://subsonic.org/restapi}"
TOKEN = "pw"
COUNT = 3000
# A body over the first piece and one later piece (256 KiB) has at least three.
SEVERAL_PIECES = (64 << 10) + (256 << 10)
SONG = "Band/Album/Long Song.mp3"
SONG_DATA = bytes((i * 7 + i // 251) & 0xFF for i in range(300_000))


def library():
    files = {SONG: SONG_DATA}
    for i in range(COUNT):
        artist = f"Artist {i % 40:02d}" + (" & Zo\u00eb" if i % 5 == 0 else "")
        files[f"{artist}/Album {i % 90:02d}/{i:05d} - Title <{i}>.mp3"] = b"x"
    return files


FILES = library()
RELS = sorted(FILES, key=lambda p: p.encode())
IDS = [track_id(p) for p in RELS]


def xml_paths(body, element):
    root = ET.fromstring(body)
    assert root.get("status") == "ok", body[:300]
    return [e.get("path") for e in root.find(NS + element).iter(NS + "song")]


def json_paths(body, element):
    reply = json.loads(body)["subsonic-response"]
    assert reply["status"] == "ok", body[:300]
    return [s["path"] for s in reply[element]["song"]]


def native_ids(body):
    return [t["id"].removeprefix("library:") for t in json.loads(body)["tracks"]]


# A request of a sequence: what it is, its target and HTTP version; for a long
# listing, `read` turns the body into its list of songs, which must be `want`.
def listing(what, target, read, want, version="HTTP/1.1"):
    return {"what": what, "target": target, "version": version, "read": read, "want": want, "long": True}


STRICT = {
    "xml": listing("strict getRandomSongs XML", f"/rest/getRandomSongs.view?p={TOKEN}",
                   lambda b: xml_paths(b, "randomSongs"), RELS),
    "json": listing("strict getRandomSongs JSON", f"/rest/getRandomSongs.view?p={TOKEN}&f=json",
                    lambda b: json_paths(b, "randomSongs"), RELS),
    "search": listing("strict search3 XML", f"/rest/search3.view?p={TOKEN}&query=",
                      lambda b: xml_paths(b, "searchResult3"), RELS),
    "tracks": listing("native track list", f"/api/tracks?token={TOKEN}", native_ids, IDS),
}
COMPAT = {
    "xml": listing("compatible search3 XML", f"/rest/search3?u=a&p={TOKEN}&query=&songCount=100000",
                   lambda b: xml_paths(b, "searchResult3"), RELS),
    "json": listing("compatible search3 JSON", f"/rest/search3.view?u=a&p={TOKEN}&f=json&query=%22%22&songCount=100000",
                    lambda b: json_paths(b, "searchResult3"), RELS),
    "search2": listing("compatible search2 XML", f"/rest/search2?u=a&p={TOKEN}&query=''&songCount=100000",
                       lambda b: xml_paths(b, "searchResult2"), RELS),
    "tracks": STRICT["tracks"],
}
RANGE = {"what": "stream with a range", "target": f"/api/stream/{track_id(SONG)}?token={TOKEN}", "version": "HTTP/1.1",
         "headers": [("Range", "bytes=1000-70999")], "long": False}
PING = {"what": "short reply", "target": f"/api/ping?token={TOKEN}", "version": "HTTP/1.1", "long": False}


def ten(item):
    """The same listing asked for with HTTP/1.0 (kept alive until then)."""
    return dict(item, what=item["what"] + " for HTTP/1.0", version="HTTP/1.0")


# Sequences sent on one connection, one request after the reply to the one before.
def sequences(kinds):
    return [
        ("two listings of one kind", [kinds["tracks"], kinds["tracks"]]),
        ("two XML listings", [kinds["xml"], kinds["xml"]]),
        ("three listings of three kinds", [kinds["xml"], kinds["json"], kinds["tracks"]]),
        ("three JSON listings", [kinds["json"], kinds["json"], kinds["json"]]),
        ("a short reply between two listings", [kinds["json"], PING, kinds["xml"]]),
        ("a listing, then a range of a track, then a listing", [kinds["tracks"], RANGE, kinds["json"]]),
        # HTTP/1.0 has no chunks: its listing ends when the connection closes.
        ("two chunked listings, then one for HTTP/1.0", [kinds["xml"], kinds["json"], ten(kinds["tracks"])]),
    ]


class BackToBackListingsMixin:
    ENV = None
    KINDS = None

    @classmethod
    def setUpClass(cls):
        cls.s = Server(files=FILES, token=TOKEN, env=cls.ENV)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def assertReply(self, r, item, where):
        if item is RANGE:
            self.assertEqual(r.status, 206, where)
            self.assertEqual(r.header("Content-Range"), f"bytes 1000-70999/{len(SONG_DATA)}", where)
            self.assertEqual(r.body, SONG_DATA[1000:71000], where)
            return
        self.assertEqual(r.status, 200, f"{where}: {r}")
        if not item["long"]:
            self.assertEqual(r.header("Content-Length"), str(len(r.body)), where)
            return
        self.assertIsNone(r.header("Content-Length"), where)
        if item["version"] == "HTTP/1.1":
            self.assertEqual(r.header("Transfer-Encoding"), "chunked", where)
        else:
            self.assertEqual(r.header("Connection"), "close", where)
        self.assertGreater(len(r.body), SEVERAL_PIECES, where)
        self.assertEqual(item["read"](r.body), item["want"], where)

    def read(self, c, item, where):
        """The reply to `item` on `c`; a failure when it does not arrive whole."""
        try:
            return c.read_response()
        except (socket.timeout, EOFError, ConnectionResetError) as e:
            self.fail(f"{where}: the reply never arrived whole ({e!r})")

    def test_sequences_on_one_connection(self):
        for name, items in sequences(self.KINDS):
            with self.subTest(name), Conn(self.s.port, timeout=10) as c:
                for k, item in enumerate(items):
                    where = f"{k + 1}: {item['what']}"
                    headers = [("Host", "x")] + list(item.get("headers", []))
                    if item["version"] == "HTTP/1.0":
                        headers.append(("Connection", "keep-alive"))
                    c.send(f"GET {item['target']} {item['version']}\r\n".encode() +
                           "".join(f"{n}: {v}\r\n" for n, v in headers).encode() + b"\r\n")
                    self.assertReply(self.read(c, item, where), item, where)
                if items[-1]["version"] == "HTTP/1.0":
                    self.assertEqual(c.buf, b"")  # read to the close
                else:
                    # Still in step: the connection answers one more request, and
                    # nothing was sent that no request asked for.
                    r = c.request("GET", PING["target"])
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(c.buf, b"")

    def test_pipelined_listings(self):
        # All requests at once: the replies come one after the other, each whole.
        items = [self.KINDS["tracks"], self.KINDS["xml"], RANGE, self.KINDS["json"], self.KINDS["tracks"]]
        raw = b""
        for item in items:
            head = f"GET {item['target']} HTTP/1.1\r\nHost: x\r\n"
            head += "".join(f"{n}: {v}\r\n" for n, v in item.get("headers", []))
            raw += (head + "\r\n").encode()
        with Conn(self.s.port, timeout=10) as c:
            c.send(raw)
            for k, item in enumerate(items):
                where = f"pipelined {k + 1}: {item['what']}"
                self.assertReply(self.read(c, item, where), item, where)


class StrictModeTest(BackToBackListingsMixin, unittest.TestCase):
    KINDS = STRICT


class CompatibleModeTest(BackToBackListingsMixin, unittest.TestCase):
    ENV = {"LYRAVALE_SUBSONIC": "compatible"}
    KINDS = COMPAT

    def test_random_songs_and_search_back_to_back(self):
        # getRandomSongs is at most 500 songs, built whole with its length; the
        # searches for everything around it are sent in pieces.
        with Conn(self.s.port, timeout=10) as c:
            for k in range(3):
                r = c.request("GET", f"/rest/getRandomSongs?u=a&p={TOKEN}&size=500" + ("&f=json" if k % 2 else ""))
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.header("Content-Length"), str(len(r.body)))
                paths = json_paths(r.body, "randomSongs") if k % 2 else xml_paths(r.body, "randomSongs")
                self.assertEqual(len(paths), 500)
                self.assertEqual(len(set(paths)), 500)
                self.assertLessEqual(set(paths), set(RELS))
                item = COMPAT["json" if k % 2 else "search2"]
                c.send(f"GET {item['target']} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                self.assertReply(self.read(c, item, item["what"]), item, f"after getRandomSongs {k + 1}")


if __name__ == "__main__":
    unittest.main()
