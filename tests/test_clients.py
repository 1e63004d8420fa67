"""Real clients against the running binary: curl with byte ranges, and ffprobe and
ffmpeg reading and seeking in audio files that the test generates itself."""

import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Server, parse_byteranges, track_id

TOKEN = "secret"
CURL = shutil.which("curl")
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")
WAV_RATE = 44100 * 2  # bytes per second: mono, 16-bit


def wav_data_offset(path):
    """The offset of the first sample: just after the "data" chunk header."""
    with open(path, "rb") as f:
        head = f.read(4096)
    return head.index(b"data") + 8


def run(cmd, timeout=60):
    return subprocess.run(cmd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


@unittest.skipIf(CURL is None, "curl is not installed (scripts/setup.sh installs it)")
class CurlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = random.Random(7).randbytes(5000)
        cls.s = Server(files={"Band - Take.mp3": cls.data}, token=TOKEN)
        cls.url = "http://127.0.0.1:%d/api/stream/%s?token=%s" % (cls.s.port, track_id("Band - Take.mp3"), TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def curl(self, *args):
        p = run([CURL, "-sS", "--max-time", "20", "-D", "-", *args, self.url])
        self.assertEqual(p.returncode, 0, p.stderr)
        head, body = p.stdout.split(b"\r\n\r\n", 1)
        return head.decode("latin-1"), body

    def test_ranges(self):
        cases = [
            (["-r", "0-99"], 0, 99),
            (["-r", "-100"], 4900, 4999),
            (["-r", "4990-"], 4990, 4999),
            (["-r", "100-199"], 100, 199),
        ]
        for args, first, last in cases:
            with self.subTest(args=args):
                head, body = self.curl(*args)
                self.assertIn("HTTP/1.1 206 Partial Content\r\n", head)
                self.assertIn("\r\nContent-Range: bytes %d-%d/5000\r\n" % (first, last), head)
                self.assertEqual(body, self.data[first : last + 1])

    def test_multiple_ranges(self):
        head, body = self.curl("-r", "0-9,20-29")
        self.assertIn("HTTP/1.1 206 Partial Content\r\n", head)
        boundary = re.search(r"\r\nContent-Type: multipart/byteranges; boundary=([0-9a-f]{60})\r\n", head).group(1)
        self.assertIn("\r\nContent-Length: %d\r\n" % len(body), head)
        parts = parse_byteranges(body, boundary.encode())
        self.assertEqual(
            parts,
            [
                ([("Content-Range", "bytes 0-9/5000"), ("Content-Type", "audio/mpeg")], self.data[0:10]),
                ([("Content-Range", "bytes 20-29/5000"), ("Content-Type", "audio/mpeg")], self.data[20:30]),
            ],
        )

    def test_whole_head_and_resume(self):
        head, body = self.curl()
        self.assertIn("HTTP/1.1 200 OK\r\n", head)
        self.assertEqual(body, self.data)
        p = run([CURL, "-sS", "--max-time", "20", "-I", self.url])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"\r\nContent-Length: 5000\r\n", p.stdout)
        self.assertIn(b"\r\nAccept-Ranges: bytes\r\n", p.stdout)
        # Resuming a partial download: curl asks for the rest with a Range.
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "partial.mp3")
            with open(out, "wb") as f:
                f.write(self.data[:1234])
            p = run([CURL, "-sS", "--max-time", "20", "-C", "-", "-o", out, self.url])
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), self.data)

    def test_conditional(self):
        head, _ = self.curl()
        last_modified = re.search(r"\r\nLast-Modified: ([^\r]+)\r\n", head).group(1)
        head, body = self.curl("-H", "If-Modified-Since: " + last_modified)
        self.assertIn("HTTP/1.1 304 Not Modified\r\n", head)
        self.assertEqual(body, b"")
        # curl's -z sends If-Modified-Since from a date.
        p = run([CURL, "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-z", last_modified,
                 self.url])
        self.assertEqual(p.stdout, b"304")

    def test_keep_alive_reuse(self):
        # Two URLs in one invocation reuse the connection; both replies arrive whole.
        p = run([CURL, "-sS", "--max-time", "20", "-v", "-r", "0-9", self.url, self.url])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, self.data[:10] * 2)
        self.assertIn(b"Re-using existing connection", p.stderr)


@unittest.skipIf(FFMPEG is None or FFPROBE is None, "ffmpeg/ffprobe are not installed (scripts/setup.sh installs them)")
class FFmpegTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-ff-")
        cls.music = os.path.join(cls.tmp, "music")
        os.makedirs(cls.music)
        for name in ["tone.wav", "tone.mp3"]:
            p = run([FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
                     os.path.join(cls.music, name)])
            if p.returncode != 0:
                raise unittest.SkipTest("ffmpeg cannot make test audio: " + p.stderr.decode(errors="replace"))
        cls.s = Server(music=cls.music, token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def url(self, name, subsonic=False):
        if subsonic:
            return "http://127.0.0.1:%d/rest/stream.view?id=%s&u=x&p=%s" % (self.s.port, track_id(name), TOKEN)
        return "http://127.0.0.1:%d/api/stream/%s?token=%s" % (self.s.port, track_id(name), TOKEN)

    def probe(self, url):
        p = run([FFPROBE, "-v", "error", "-show_entries", "format=duration,format_name:stream=codec_name,sample_rate",
                 "-of", "json", url])
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def test_ffprobe_reads_duration_and_codec(self):
        cases = [("tone.wav", "pcm_s16le", "wav"), ("tone.mp3", "mp3", "mp3")]
        for name, codec, fmt in cases:
            for subsonic in [False, True]:
                with self.subTest(name=name, subsonic=subsonic):
                    info = self.probe(self.url(name, subsonic))
                    self.assertEqual(info["streams"][0]["codec_name"], codec)
                    self.assertEqual(info["streams"][0]["sample_rate"], "44100")
                    self.assertEqual(info["format"]["format_name"], fmt)
                    self.assertAlmostEqual(float(info["format"]["duration"]), 6.0, delta=0.1)

    def test_ffmpeg_seeks(self):
        for name in ["tone.wav", "tone.mp3"]:
            with self.subTest(name=name):
                p = run([FFMPEG, "-nostdin", "-ss", "3", "-i", self.url(name), "-t", "1", "-f", "null", "-"])
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                self.assertRegex(p.stderr, rb"time=00:00:01\.0\d")

    def test_ffmpeg_seek_is_a_range_request(self):
        """With read-ahead disabled and little probing, the seek to 5 s lies beyond
        what was read and becomes a Range request at the sample offset; decoding
        goes on from the 206 reply."""
        p = run([FFMPEG, "-nostdin", "-v", "debug", "-short_seek_size", "1", "-probesize", "32768",
                 "-ss", "5", "-i", self.url("tone.wav"), "-t", "1", "-f", "null", "-"])
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        offset = wav_data_offset(os.path.join(self.music, "tone.wav")) + 5 * WAV_RATE
        self.assertIn(b"Range: bytes=%d-" % offset, p.stderr)
        self.assertRegex(p.stderr, rb"time=00:00:01\.0\d")

    def test_decoded_audio_matches_the_file(self):
        for name in ["tone.wav", "tone.mp3"]:
            with self.subTest(name=name):
                local = run([FFMPEG, "-nostdin", "-v", "error", "-i", os.path.join(self.music, name), "-f", "md5", "-"])
                remote = run([FFMPEG, "-nostdin", "-v", "error", "-i", self.url(name), "-f", "md5", "-"])
                self.assertEqual(local.returncode, 0, local.stderr)
                self.assertEqual(remote.returncode, 0, remote.stderr)
                self.assertTrue(local.stdout.startswith(b"MD5="))
                self.assertEqual(remote.stdout, local.stdout)


if __name__ == "__main__":
    unittest.main()
