"""The request gate and the native API against the running binary, byte for byte."""

import json
import re
import socket
import time
import unittest

from harness import Conn, Server

FILES = {
    "Rock Band/Live/01 - Loud.mp3": b"a" * 10,
    "Monday - Blue.flac": b"b",
    "Monday Blue.ogg": b"c",
    "caf\u00e9/\u00c9t\u00e9 <&>.wav": b"d",
    "notes.txt": b"not audio",
}
ORIGIN = "https://player.lyravale.app"
DATE = re.compile(r"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")


class GateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(files=FILES, token="p w&1")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def auth(self):
        return [("X-Lyravale-Token", "p w&1")]

    def test_redirect_bytes(self):
        r = self.s.get("//api//ping?x=1&y=%41")
        self.assertEqual(r.status, 307)
        self.assertEqual(r.reason, "Temporary Redirect")
        self.assertEqual(r.header("Location"), "/api/ping?x=1&y=%41")
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.body, b'<a href="/api/ping?x=1&amp;y=%41">Temporary Redirect</a>.\n\n')
        self.assertRegex(r.header("Date"), DATE)
        self.assertEqual(r.header("Content-Length"), str(len(r.body)))
        self.assertIsNone(r.header("Access-Control-Allow-Origin"))

        r = self.s.request("OPTIONS", "/api/stream")
        self.assertEqual((r.status, r.header("Location")), (307, "/api/stream/"))
        self.assertIsNone(r.header("Content-Type"))
        self.assertIsNone(r.header("Vary"))

    def test_preflight_is_204_without_passcode(self):
        r = self.s.request("OPTIONS", "/api/tracks", headers=[("Origin", ORIGIN)])
        self.assertEqual(r.status, 204)
        self.assertEqual(r.body, b"")
        self.assertEqual(r.header("Access-Control-Allow-Origin"), ORIGIN)
        self.assertEqual(r.header("Access-Control-Allow-Headers"), "x-lyravale-token, content-type, accept")
        self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET, OPTIONS")
        self.assertEqual(r.header("Vary"), "Origin")
        self.assertIsNone(r.header("Content-Length"))

    def test_unauthorized(self):
        for target, headers in [("/api/ping", []), ("/api/ping?token=nope", []), ("/rest/ping.view?t=bad", [])]:
            with self.subTest(target=target):
                r = self.s.get(target, headers=headers)
                self.assertEqual(r.status, 401)
                self.assertEqual(r.body, b'{"error":"unauthorized"}\n')
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                self.assertEqual(r.header("Access-Control-Allow-Origin"), ORIGIN)
                self.assertIsNone(r.header("WWW-Authenticate"))

    def test_not_found_needs_no_passcode(self):
        for target in ["/api/ping/", "/rest/ping", "/API/ping", "/favicon.ico", "/api/stream/", "/api/stream/abc"]:
            with self.subTest(target=target):
                r = self.s.get(target, headers=self.auth() if "stream" in target else [])
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b"404 page not found\n")
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")

    def test_root_page_and_head(self):
        r = self.s.get("/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"Lyravale library server. Connect this URL in the Lyravale My Music tab.")
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("Content-Length"), "71")
        h = self.s.request("HEAD", "/")
        self.assertEqual(h.status, 200)
        self.assertEqual(h.header("Content-Length"), "71")
        self.assertEqual(h.header("Content-Type"), "text/plain; charset=utf-8")

    def test_ping_bytes(self):
        for method in ["GET", "POST"]:
            with self.subTest(method=method):
                r = self.s.request(method, "/api/ping", headers=self.auth(), body=b"ignored" if method == "POST" else b"")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b'{"app":"lyravale-library","ok":true,"tracks":4}\n')
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        r = self.s.get("/api/ping?token=p+w%261")
        self.assertEqual(r.status, 200)

    def tracks(self, query="", headers=None):
        r = self.s.get("/api/tracks" + query, headers=(headers or []) + self.auth())
        self.assertEqual(r.status, 200)
        self.assertTrue(r.body.endswith(b"}\n"))
        return json.loads(r.body)["tracks"]

    def test_listing_order_and_track_objects(self):
        tracks = self.tracks(headers=[("Host", "music.local:4535")])
        self.assertEqual([t["title"] for t in tracks], ["Blue", "Monday Blue", "01 - Loud", "\u00c9t\u00e9 <&>"])
        t = tracks[0]
        self.assertEqual(list(t), ["album", "artist", "id", "stream", "title"])
        self.assertEqual((t["artist"], t["album"]), ("Monday", ""))
        self.assertRegex(t["id"], r"^library:[0-9a-f]{16}$")
        self.assertEqual(t["stream"], f"http://music.local:4535/api/stream/{t['id'][8:]}?token=p+w%261")
        raw = self.s.get("/api/tracks?q=%C3%A9t", headers=self.auth()).body
        self.assertIn(b"\\u003c\\u0026\\u003e", raw)

    def test_search_rules(self):
        cases = [
            ("", 4),
            ("?q=%20&mood=%C2%A0", 4),  # blanks only: everything
            ("?q=ROCK", 1),
            ("?q=blue&mood=monday", 1),  # title Blue, artist Monday: matched across the joining blank
            ("?mood=%20BLUE%20", 2),
            ("?q=mp3", 1),
            ("?q=/", 2),
            ("?q=%C3%89T%C3%89", 1),  # upper-case accented letters find lower-case ones
            ("?q=nothing", 0),
        ]
        for query, count in cases:
            with self.subTest(query=query):
                self.assertEqual(len(self.tracks(query)), count)
        self.assertEqual(self.tracks("?q=blue&mood=monday")[0]["title"], "Blue")

    def test_random_is_a_rotation_of_the_list(self):
        all_ids = [t["id"] for t in self.tracks()]
        r = self.s.get("/api/random", headers=self.auth())
        ids = [t["id"] for t in json.loads(r.body)["tracks"]]
        self.assertEqual(sorted(ids), sorted(all_ids))
        k = all_ids.index(ids[0])
        self.assertEqual(ids, all_ids[k:] + all_ids[:k])

    def test_forwarded_and_missing_host(self):
        t = self.tracks(headers=[("X-Forwarded-Proto", "https"), ("X-Forwarded-Host", "proxy.example")])[0]
        self.assertTrue(t["stream"].startswith("https://proxy.example/api/stream/"))
        with self.s.connect() as c:
            c.send(b"GET /api/tracks?q=rock HTTP/1.0\r\nX-Lyravale-Token: p w&1\r\n\r\n")
            r = c.read_response()
            self.assertTrue(json.loads(r.body)["tracks"][0]["stream"].startswith("http:///api/stream/"))
        with self.s.connect() as c:
            c.send(b"GET /api/ping HTTP/1.1\r\nConnection: close\r\n\r\n")
            self.assertEqual(c.read_response().status, 400)  # HTTP/1.1 must name a host

    def test_asterisk_target(self):
        with self.s.connect() as c:
            c.send(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
            r = c.read_response()
            self.assertEqual(r.status, 400)
            self.assertEqual(r.header("Connection"), "close")
            self.assertEqual(r.body, b"")
            self.assertEqual(c.read_until_close(), b"")

    def test_pipelined_requests_answered_in_order_and_bodies_discarded(self):
        with self.s.connect() as c:
            c.send(b"POST /api/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                   b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                   b"GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: p w&1\r\n\r\n")
            self.assertEqual([c.read_response().status for _ in range(4)], [401, 200, 404, 200])

    def test_http10_closes_unless_kept_alive(self):
        with self.s.connect() as c:
            c.send(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            r = c.read_response()
            self.assertEqual(r.header("Connection"), "keep-alive")
            c.send(b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual(c.read_response().status, 200)
            self.assertEqual(c.read_until_close(), b"")

    def test_oversized_header_block_is_431(self):
        with self.s.connect() as c:
            c.send(b"GET / HTTP/1.1\r\nHost: x\r\n")
            filler = b"X-Filler: " + b"a" * 1000 + b"\r\n"
            try:
                for _ in range(1100):
                    c.send(filler)
            except (BrokenPipeError, ConnectionResetError):
                pass
            r = c.read_response()
            self.assertEqual(r.status, 431)
            self.assertEqual(r.header("Connection"), "close")
        # A big header block under the limit is fine.
        r = self.s.get("/", headers=[("X-Filler", "a" * 900_000)])
        self.assertEqual(r.status, 200)
        self.assertEqual(self.s.get("/").status, 200)


if __name__ == "__main__":
    unittest.main()
