"""Searching for names that are not valid UTF-8. The listing writes each byte that
does not begin a valid UTF-8 sequence as U+FFFD, and both searches lower such a byte
to U+FFFD in the query and in the track's text alike, so searching for what the
listing shows finds the track.

Under Wine the Windows program never sees the raw bytes: Wine hands it each byte
of a Linux name that is not valid UTF-8 as U+FFFD already, so the listing and
both searches must give the same answers there."""

import json
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from harness import Server

NS = "{http://subsonic.org/restapi}"
FFFD = "\ufffd"
# Python writes a str's lone surrogates U+DC80..U+DCFF as the bytes 80..FF of a name.
FILES = {
    "\udcff\udcfe/Song.mp3": b"song",  # folder of the bytes FF FE: the album
    "Caf\udce9/Other.mp3": b"other",  # Latin-1 e-acute, a lone byte E9
    "Plain/Tune.mp3": b"tune",
}


class SearchBytesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(files=FILES, token="pw")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def native(self, q):
        r = self.s.get("/api/tracks?token=pw&q=" + q)
        self.assertEqual(r.status, 200)
        return json.loads(r.body)["tracks"]

    def search3(self, query, form="xml"):
        r = self.s.get(f"/rest/search3.view?u=x&v=1.16.1&c=test&p=pw&f={form}&query={query}")
        self.assertEqual(r.status, 200)
        if form == "json":
            return [s["title"] for s in json.loads(r.body)["subsonic-response"]["searchResult3"]["song"] or []]
        return [s.get("title") for s in ET.fromstring(r.body).iter(NS + "song")]

    def test_listing_shows_replacement_characters(self):
        albums = {t["title"]: t["album"] for t in self.native("")}
        self.assertEqual(albums, {"Song": FFFD * 2, "Other": "Caf" + FFFD, "Tune": "Plain"})

    def test_search_for_what_the_listing_shows(self):
        for t in self.native(""):
            with self.subTest(album=t["album"]):
                q = urllib.parse.quote(t["album"])
                self.assertEqual([m["title"] for m in self.native(q)], [t["title"]])
                self.assertEqual(self.search3(q), [t["title"]])

    def test_native_search(self):
        cases = [
            ("%EF%BF%BD", ["Other", "Song"]),
            ("%EF%BF%BD%EF%BF%BD", ["Song"]),
            ("%FF", ["Other", "Song"]),  # an invalid byte in the query is U+FFFD as well
            ("%FE%FF", ["Song"]),
            ("caf%EF%BF%BD%2Fother", ["Other"]),  # the relative path is searched too
            ("%C3%A9", []),  # a valid e-acute is not the byte E9
        ]
        for q, want in cases:
            with self.subTest(q=q):
                self.assertEqual([t["title"] for t in self.native(q)], want)

    def test_subsonic_search_in_both_forms(self):
        cases = [
            ("%EF%BF%BD", ["Other", "Song"]),
            ("%EF%BF%BD%EF%BF%BD", ["Song"]),
            ("song+my+music+%FF%FE", ["Song"]),  # title, artist and album joined
            ("CAF%EF%BF%BD", ["Other"]),
            ("%EF%BF%BD%2Fsong", []),  # the path is not searched
        ]
        for query, want in cases:
            for form in ("xml", "json"):
                with self.subTest(query=query, form=form):
                    self.assertEqual(self.search3(query, form), want)


if __name__ == "__main__":
    unittest.main()
