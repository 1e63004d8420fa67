"""Transcoding in the compatible mode: `stream` with format, maxBitRate, timeOffset
and estimateContentLength, through the real binary and a real ffmpeg (Debian's),
or a stand-in of our own (tests/fake_ffmpeg.cc, built beside the binary) for the
behaviours a real one does not show on demand: stalling, failing at once, much
on standard error. The stand-in tests also run against the Windows build under
Wine, where they see the job object end the child when the server is killed."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import BIN, IS_WINDOWS, Server, native_path, track_id

TOKEN = "secret"
FFMPEG = None if IS_WINDOWS else shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")
FAKE = os.path.join(os.path.dirname(os.path.abspath(BIN)), "fake_ffmpeg" + (".exe" if IS_WINDOWS else ""))
# A name that a shell or an option parser would misread.
HOSTILE = "-i x; $(touch pwned) | `id` 'q\" \u00fc.flac"
KNOWN = bytes(i % 251 for i in range(262144))


def target(tid, **params):
    query = {"u": "a", "p": TOKEN, "v": "1.16.1", "c": "test", "id": tid}
    query.update(params)
    return "/rest/stream?" + urllib.parse.urlencode(query)


def envelope_error(resp):
    """The (code, message) of an XML error envelope, or None."""
    if b"<subsonic-response" not in resp.body or b'status="failed"' not in resp.body:
        return None
    import xml.etree.ElementTree as ET

    err = ET.fromstring(resp.body).find("{http://subsonic.org/restapi}error")
    return int(err.get("code")), err.get("message")


def procs_holding(token):
    """PIDs of processes whose command line holds `token` (the library folder),
    in its Linux or Windows form."""
    forms = {token.encode(), native_path(token, True).encode()}
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if any(form in cmd for form in forms) and b"pc-library" not in cmd:
            found.append(int(name))
    return found


def children_of(pid):
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            kids.append(int(name))
        elif int(fields[1]) == pid:
            kids.append(-int(name))  # a zombie: waited for by nobody
    return kids


def wait_until(check, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()


def probe(data):
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "format=duration,bit_rate:stream=codec_name",
                              "-of", "json", f.name], capture_output=True, timeout=30).stdout
    info = json.loads(out or b"{}")
    fmt = info.get("format", {})
    codecs = [s.get("codec_name") for s in info.get("streams", [])]
    return float(fmt.get("duration", 0)), float(fmt.get("bit_rate", 0)), codecs


def leave_after(server, path, nbytes):
    """Reads the head and `nbytes` of the body, then closes the connection."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < nbytes:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    return got


@unittest.skipUnless(FFMPEG and FFPROBE, "needs Debian's ffmpeg and ffprobe (not under Wine)")
class FfmpegTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-transcode-")
        music = os.path.join(cls.tmp, "music")
        os.makedirs(os.path.join(music, "Ada", "Tones"))
        cls.flac = os.path.join(music, "Ada", "Tones", "tone.flac")
        subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-ac", "2",
                        "-ar", "44100", cls.flac], check=True, timeout=60)
        # Long enough that its output outgrows every buffer on the way.
        subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=900", "-ac", "1",
                        "-ar", "22050", os.path.join(music, "Ada", "Tones", "long.flac")], check=True, timeout=120)
        shutil.copy(cls.flac, os.path.join(music, "Ada", "Tones", HOSTILE))
        with open(cls.flac, "rb") as f:
            cls.flac_bytes = f.read()
        cls.music = music
        cls.server = Server(music=music, token=TOKEN, env={"LYRAVALE_SUBSONIC": "compatible"})
        cls.tid = track_id("Ada/Tones/tone.flac")
        cls.long = track_id("Ada/Tones/long.flac")
        cls.hostile = track_id("Ada/Tones/" + HOSTILE)
        # maxBitRate alone counts only once the media pass has read the bit rates.
        song = "/rest/getSong?f=json&u=a&p=secret&v=1.16.1&c=t&id="
        ok = wait_until(lambda: all("bitRate" in json.loads(cls.server.get(song + t).body)["subsonic-response"]["song"]
                                    for t in (cls.tid, cls.long, cls.hostile)), 30)
        assert ok, "the media pass did not read the fixtures"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_max_bit_rate_gives_mp3_at_that_rate_and_the_whole_duration(self):
        r = self.server.get(target(self.tid, maxBitRate="96"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "audio/mpeg")
        self.assertEqual(r.header("Accept-Ranges"), "none")
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        duration, bit_rate, codecs = probe(r.body)
        self.assertEqual(codecs, ["mp3"])
        self.assertLess(abs(bit_rate - 96000), 0.15 * 96000, bit_rate)
        self.assertLess(abs(duration - 30), 1, duration)

    def test_formats_and_offset(self):
        cases = [
            ({"format": "opus", "maxBitRate": "64"}, "audio/ogg", "opus", 30),
            ({"format": "aac"}, "audio/aac", "aac", 30),
            ({"format": "mp3", "timeOffset": "10"}, "audio/mpeg", "mp3", 20),
            # A Range header is ignored: the whole stream, 200.
            ({"format": "mp3", "Range": "bytes=100-199"}, "audio/mpeg", "mp3", 30),
        ]
        for params, mime, codec, seconds in cases:
            with self.subTest(params=params):
                params = dict(params)
                headers = [("Range", params.pop("Range"))] if "Range" in params else None
                r = self.server.get(target(self.tid, **params), headers=headers)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), mime)
                duration, _, codecs = probe(r.body)
                self.assertEqual(codecs, [codec])
                self.assertLess(abs(duration - seconds), 1, duration)

    def test_estimated_length_is_met_exactly_on_a_kept_connection(self):
        for params in ({"format": "mp3", "maxBitRate": "128"}, {"format": "opus", "maxBitRate": "48"},
                       {"format": "aac", "maxBitRate": "320"}, {"format": "mp3", "timeOffset": "25"}):
            with self.subTest(params=params), self.server.connect() as c:
                r = c.request("GET", target(self.tid, estimateContentLength="true", **params))
                self.assertEqual(r.status, 200)
                length = int(r.header("Content-Length"))
                seconds = 30 - int(params.get("timeOffset", 0))
                self.assertEqual(length, seconds * 1000 * int(params.get("maxBitRate", 192)) // 8)
                self.assertEqual(len(r.body), length)
                # The connection stays in step: the next reply is read whole after it.
                self.assertEqual(c.request("GET", "/rest/ping?u=a&p=secret&v=1.16.1&c=t").status, 200)
                _, _, codecs = probe(r.body)
                self.assertTrue(codecs, "the body still reads as audio")

    def test_head_starts_nothing(self):
        for params, length in (({"format": "mp3"}, None), ({"format": "mp3", "estimateContentLength": "true"},
                                                          str(900 * 192000 // 8))):
            r = self.server.request("HEAD", target(self.long, **params))
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "audio/mpeg")
            self.assertEqual(r.header("Content-Length"), length if length else None)
            self.assertEqual(children_of(self.server.proc.pid), [])

    def test_client_that_leaves_ends_ffmpeg(self):
        for params in ({"format": "mp3"}, {"maxBitRate": "64", "estimateContentLength": "true"}):
            got = leave_after(self.server, target(self.long, **params), 10000)
            self.assertIn(b" 200 ", got.split(b"\r\n", 1)[0])
            self.assertTrue(wait_until(lambda: children_of(self.server.proc.pid) == [], 2),
                            children_of(self.server.proc.pid))

    def test_hostile_file_name_is_only_a_name(self):
        r = self.server.get(target(self.hostile, format="mp3"))
        self.assertEqual(r.status, 200)
        duration, _, codecs = probe(r.body)
        self.assertEqual(codecs, ["mp3"])
        self.assertLess(abs(duration - 30), 1)
        for where in (self.music, os.getcwd(), "/"):
            self.assertFalse(os.path.exists(os.path.join(where, "pwned")))

    def test_raw_and_download_are_the_file_with_ranges(self):
        for path in (target(self.tid, format="raw", maxBitRate="64"),
                     target(self.tid).replace("/stream?", "/download?") + "&format=mp3&maxBitRate=64"):
            with self.subTest(path=path):
                r = self.server.get(path)
                self.assertEqual(r.body, self.flac_bytes)
                r = self.server.get(path, headers=[("Range", "bytes=100-199")])
                self.assertEqual(r.status, 206)
                self.assertEqual(r.body, self.flac_bytes[100:200])

    def test_bad_parameters_get_an_envelope(self):
        cases = [
            {"format": "flac"},
            {"format": "wav", "maxBitRate": "96"},
            {"maxBitRate": "-1"},
            {"maxBitRate": "99999999999999999999"},
            {"maxBitRate": "fast"},
            {"format": "mp3", "timeOffset": "-5"},
            {"format": "mp3", "timeOffset": "abc"},
            {"format": "mp3", "timeOffset": "31"},  # past the end of a 30 s song
        ]
        for params in cases:
            with self.subTest(params=params):
                r = self.server.get(target(self.tid, **params))
                self.assertEqual(r.status, 200)
                error = envelope_error(r)
                self.assertIsNotNone(error, r)
                self.assertEqual(error[0], 0)
                self.assertTrue(any(name in error[1] for name in params), error)
        self.assertEqual(children_of(self.server.proc.pid), [])

    def test_extensions_list_transcode_offset(self):
        r = self.server.get("/rest/getOpenSubsonicExtensions?f=json")
        names = [e["name"] for e in json.loads(r.body)["subsonic-response"]["openSubsonicExtensions"]]
        self.assertIn("transcodeOffset", names)


class WithoutFfmpegTest(unittest.TestCase):
    def test_a_name_that_is_not_a_program_means_no_transcoding_and_says_so(self):
        tmp = tempfile.mkdtemp(prefix="lyravale-noff-")
        try:
            music = os.path.join(tmp, "music")
            os.makedirs(music)
            data = b"fLaC" + bytes(range(256)) * 40
            with open(os.path.join(music, "tone.flac"), "wb") as f:
                f.write(data)
            # Scripts that would leave a mark if they ran: on Windows a .cmd or
            # .bat goes through cmd.exe, which reads the file name in the
            # arguments as commands; elsewhere a file without its execute bit.
            marker = os.path.join(tmp, "ran")
            scripts = {"ffmpeg.cmd": f'@echo x> "{native_path(marker, True)}"\r\n',
                       "ffmpeg.BAT": f'@echo x> "{native_path(marker, True)}"\r\n',
                       "ffmpeg.sh": f"#!/bin/sh\ntouch '{marker}'\n"}
            for name, text in scripts.items():
                with open(os.path.join(tmp, name), "w", newline="") as f:
                    f.write(text)
                os.chmod(os.path.join(tmp, name), 0o644)
            os.makedirs(os.path.join(tmp, "folder.exe"))
            names = ["no-such-ffmpeg", "folder.exe", "ffmpeg.sh"] + (["ffmpeg.cmd", "ffmpeg.BAT"] if IS_WINDOWS else [])
            for name in names:
                with self.subTest(ffmpeg=name):
                    program = native_path(os.path.join(tmp, name))
                    env = {"LYRAVALE_SUBSONIC": "compatible", "LYRAVALE_FFMPEG": program}
                    with Server(music=music, token=TOKEN, env=env) as server:
                        tid = track_id("tone.flac")
                        for params in ({"maxBitRate": "64"}, {"format": "opus"}, {"format": "flac"}):
                            r = server.get(target(tid, **params))
                            self.assertEqual((r.status, r.body), (200, data))
                        r = server.get(target(tid, format="mp3"), headers=[("Range", "bytes=10-19")])
                        self.assertEqual((r.status, r.body), (206, data[10:20]))
                        r = server.get("/rest/getOpenSubsonicExtensions?f=json")
                        self.assertNotIn(b"transcodeOffset", r.body)
                        lines = server.log().splitlines()
                        # The refusal, the start line and the line that names the data folder.
                        self.assertEqual(len(lines), 3, lines)
                        self.assertIn(f'ffmpeg "{program}" (LYRAVALE_FFMPEG or config member "ffmpeg") is not ', lines[0])
                        self.assertTrue(lines[0].endswith(": transcoding is off"), lines[0])
                        self.assertIn("Lyravale library on", lines[1])
                        self.assertIn("Lyravale state kept in", lines[2])
                    self.assertFalse(os.path.exists(marker))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


@unittest.skipUnless(os.path.isfile(FAKE), "the stand-in program is built beside the binary")
class StandInTest(unittest.TestCase):
    """The server with the stand-in as its ffmpeg, one server per mode."""

    def start(self, mode, nbytes=len(KNOWN)):
        env = {"LYRAVALE_SUBSONIC": "compatible", "LYRAVALE_FFMPEG": native_path(FAKE),
               "FAKE_FFMPEG_MODE": mode, "FAKE_FFMPEG_BYTES": str(nbytes)}
        server = Server(files={"Ada/Tones/tone.flac": b"fLaC" + b"\0" * 100}, token=TOKEN, env=env)
        self.addCleanup(server.stop)
        return server, target(track_id("Ada/Tones/tone.flac"), format="mp3")

    def test_known_stream_arrives_whole_and_the_child_is_gone(self):
        for mode in ("slow", "noisy"):
            with self.subTest(mode=mode):
                server, path = self.start(mode)
                r = server.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "audio/mpeg")
                self.assertEqual(r.body, KNOWN)
                self.assertTrue(wait_until(lambda: procs_holding(server.music) == [], 3))
                self.assertNotIn("transcoding is off", server.log())

    def test_failing_or_stalled_program_gives_an_honest_end(self):
        server, path = self.start("exit")
        with server.connect() as c:
            with self.assertRaises((EOFError, ConnectionResetError)):
                c.request("GET", path)  # the chunked body never ends as complete
        # The server goes on serving.
        self.assertEqual(server.get("/rest/ping?u=a&p=secret&v=1.16.1&c=t").status, 200)

    def test_client_that_leaves_ends_the_program(self):
        for mode in ("slow", "hang"):
            with self.subTest(mode=mode):
                server, path = self.start(mode, nbytes=50 << 20)
                s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                if mode == "slow":
                    got = b""
                    while len(got) < 20000:
                        got += s.recv(65536)
                self.assertTrue(wait_until(lambda: len(procs_holding(server.music)) == 1, 10))
                s.close()
                self.assertTrue(wait_until(lambda: procs_holding(server.music) == [], 2), procs_holding(server.music))
                if not IS_WINDOWS:
                    self.assertEqual(children_of(server.proc.pid), [])

    def test_killed_server_leaves_no_program(self):
        server, path = self.start("hang")
        s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertTrue(wait_until(lambda: len(procs_holding(server.music)) == 1, 10))
        pids = procs_holding(server.music)
        server.proc.kill()
        server.proc.wait(timeout=10)
        s.close()
        if IS_WINDOWS:
            # The job object ends the child with the server.
            self.assertTrue(wait_until(lambda: procs_holding(server.music) == [], 5), procs_holding(server.music))
        else:
            # Without the server the stand-in is nobody's; end it here.
            for pid in pids:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass

    def test_paused_clients_do_not_hold_the_slots(self):
        # As many paused players as there are slots (half the processors): each
        # takes the head and stops reading. Once their buffers are full for the
        # stall time (10 s), their programs wait on a full pipe and count no more,
        # so another player gets its stream rather than "too many transcodes".
        # The server counts the processors it may use, which under Wine follow
        # this process's affinity and on Linux may not: the slots are found by
        # taking them until the server says there are no more.
        server, path = self.start("fast", nbytes=1 << 40)
        paused = []
        self.addCleanup(lambda: [s.close() for s in paused])
        for _ in range((os.cpu_count() or 2) + 1):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.settimeout(20)
            s.connect(("127.0.0.1", server.port))
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                got = s.recv(4096)
                self.assertTrue(got, head)
                head += got
            self.assertIn(b"200 OK", head)
            if b"audio/mpeg" not in head:
                s.close()  # "too many transcodes": every slot is taken
                break
            paused.append(s)
        slots = len(paused)
        self.assertGreaterEqual(slots, 1)
        self.assertTrue(wait_until(lambda: len(procs_holding(server.music)) == slots, 20))
        deadline = time.monotonic() + 60
        while True:
            with server.connect() as c:
                c.send(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                r = c.read_response(head_only=True)
                audio = r.header("Content-Type") == "audio/mpeg"
                while audio and len(c.buf) < 300000:
                    c._fill()
                body = c.buf
            if audio or time.monotonic() > deadline:
                break
        self.assertEqual(r.header("Content-Type"), "audio/mpeg")
        self.assertIn(KNOWN[:1000], body[:2000])  # after the first chunk's size line
        for s in paused:
            s.close()
        self.assertTrue(wait_until(lambda: procs_holding(server.music) == [], 10), procs_holding(server.music))

    def test_twenty_clients_at_once_get_the_stream_or_an_envelope(self):
        server, path = self.start("slow", nbytes=100000)
        results = [None] * 20

        def fetch(i):
            try:
                results[i] = server.get(path)
            except Exception as e:  # noqa: BLE001 - reported below
                results[i] = e

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        streamed = 0
        for r in results:
            self.assertNotIsInstance(r, Exception, r)
            if r.header("Content-Type") == "audio/mpeg":
                self.assertEqual(r.body, KNOWN[:100000])
                streamed += 1
            else:
                error = envelope_error(r)
                self.assertIsNotNone(error, r)
                self.assertIn("too many transcodes", error[1])
        self.assertGreaterEqual(streamed, 1)
        self.assertTrue(wait_until(lambda: procs_holding(server.music) == [], 3))


if __name__ == "__main__":
    unittest.main()
