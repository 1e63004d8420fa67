"""Start-up of the real binary: usage listing, option errors, configuration
failures, the start line, folder creation and a listening failure."""

import json
import os
import re
import socket
import stat
import tempfile
import unittest

from harness import BIN, LOG_PREFIX, Server, free_port, run

USAGE = (
    "Usage of {bin}:\n"
    "  -config string\n"
    "    \toptional config.json with music, listen, token\n"
    "  -listen string\n"
    "    \tlisten address (localhost only) (default \"127.0.0.1:4535\")\n"
    "  -music string\n"
    "    \tmusic folder (default \"{music}\")\n"
    "  -token string\n"
    "    \tpasscode\n"
)


class UsageTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lyravale-home-")
        self.env = {"HOME": self.home}
        self.usage = USAGE.format(bin=BIN, music=os.path.join(self.home, "Music", "Lyravale"))

    def test_help_prints_usage_and_exits_zero(self):
        for flag in ["-h", "-help", "--h", "--help"]:
            with self.subTest(flag=flag):
                code, out, err = run([BIN, flag], env=self.env)
                self.assertEqual(code, 0)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), self.usage)

    def test_token_default_never_shown_music_default_from_environment(self):
        env = dict(self.env, LYRAVALE_LIBRARY_TOKEN="hidden", LYRAVALE_MUSIC_DIR='C:\\My "Music"')
        code, _, err = run([BIN, "-h"], env=env)
        self.assertEqual(code, 0)
        self.assertEqual(err.decode(), USAGE.format(bin=BIN, music='C:\\\\My \\"Music\\"'))
        self.assertNotIn(b"hidden", err)

    def test_option_errors_exit_two_with_message_then_usage(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope\n"),
            (["--nope=1"], "flag provided but not defined: -nope\n"),
            (["-music"], "flag needs an argument: -music\n"),
            (["-token", "x", "-listen"], "flag needs an argument: -listen\n"),
            (["---token=x"], "bad flag syntax: ---token=x\n"),
            (["-=x"], "bad flag syntax: -=x\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run([BIN] + args, env=self.env)
                self.assertEqual(code, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), message + self.usage)


class FatalStartTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lyravale-start-")
        self.music = os.path.join(self.tmp, "a", "b", "music")

    def assert_one_fatal_line(self, err, text=None):
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(lines[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
        if text is not None:
            self.assertEqual(lines[0][20:], text)

    def test_missing_passcode_creates_nothing(self):
        code, out, err = run([BIN, "-music", self.music, "-token="], env={"LYRAVALE_LIBRARY_TOKEN": "env"})
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        self.assert_one_fatal_line(err, "missing passcode: set -token or LYRAVALE_LIBRARY_TOKEN")
        self.assertFalse(os.path.exists(self.music))

    def test_configuration_failures_come_before_the_passcode_check(self):
        def config(text):
            path = os.path.join(self.tmp, "config.json")
            with open(path, "w") as f:
                f.write(text)
            return path

        cases = [
            ("missing", os.path.join(self.tmp, "none.json")),
            ("folder", self.tmp),
            ("syntax", config('{"token": ')),
            ("number", config('{"music": 1}')),
            ("unused number", config('{"other": true, "token": "x"}')),
            ("array", config('["x"]')),
            ("trailing", config('{} {}')),
            ("empty", config("")),
            ("overridden number", config('{"token": 5, "token": "abc"}')),
        ]
        for name, path in cases:
            with self.subTest(name):
                code, _, err = run([BIN, "-music", self.music, "-config", path])
                self.assertEqual(code, 1)
                self.assert_one_fatal_line(err)
                self.assertNotIn(b"missing passcode", err)
                self.assertFalse(os.path.exists(self.music))

    def test_nul_inside_a_setting_is_fatal_and_named(self):
        # Without the check the folder would silently become the text before the NUL.
        lib = os.path.join(self.tmp, "lib")
        path = os.path.join(self.tmp, "nul.json")
        with open(path, "w") as f:
            f.write('{"music": %s, "token": "x"}' % json.dumps(lib + "\0x"))
        code, out, err = run([BIN, "-config", path, "-listen", "no-port-here"])
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        self.assert_one_fatal_line(err)
        self.assertIn(b'"music"', err)
        self.assertFalse(os.path.exists(lib))

    def test_music_path_naming_a_file_is_fatal(self):
        path = os.path.join(self.tmp, "file")
        open(path, "w").close()
        for music in [path, ""]:
            with self.subTest(music=music):
                code, _, err = run([BIN, "-music", music, "-token", "x", "-listen", f"127.0.0.1:{free_port()}"])
                self.assertEqual(code, 1)
                self.assert_one_fatal_line(err)


class StartLineTest(unittest.TestCase):
    def test_start_line_counts_tracks_and_folder_is_created(self):
        tmp = tempfile.mkdtemp(prefix="lyravale-start-")
        music = os.path.join(tmp, "new", "nested", "music")
        old = os.umask(0o022)
        try:
            with Server(music=music) as s:
                self.assertTrue(os.path.isdir(music))
                self.assertEqual(stat.S_IMODE(os.stat(music).st_mode), 0o755)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(music)).st_mode), 0o755)
                line = s.log()
                self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
                self.assertEqual(line[20:], f"Lyravale library on {s.addr} serving {music} (0 tracks)\n")
        finally:
            os.umask(old)

    def test_start_line_with_tracks_and_config_token(self):
        files = {"a.mp3": b"x", "b/c - d.flac": b"y", "cover.jpg": b"z", "e.MP3": b""}
        tmp = tempfile.mkdtemp(prefix="lyravale-cfg-")
        cfg = os.path.join(tmp, "config.json")
        with open(cfg, "w") as f:
            f.write('{"token": "fromfile", "Music": "ignored", "music": null}')
        with Server(files=files, token="", args=["-config", cfg]) as s:
            self.assertTrue(s.log().endswith(f"serving {s.music} (3 tracks)\n"), s.log())
            self.assertEqual(s.get("/api/ping?token=fromfile").status, 200)
            self.assertEqual(s.log().count("\n"), 1)  # requests are not logged

    def test_address_in_use_logs_start_line_then_fatal(self):
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen(1)
            port = blocker.getsockname()[1]
            tmp = tempfile.mkdtemp(prefix="lyravale-busy-")
            code, out, err = run([BIN, "-music", tmp, "-token", "x", "-listen", f"127.0.0.1:{port}"])
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].endswith(f"Lyravale library on 127.0.0.1:{port} serving {tmp} (0 tracks)"))
        self.assertRegex(lines[1], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S")

    def test_malformed_listen_address_is_fatal(self):
        tmp = tempfile.mkdtemp(prefix="lyravale-bad-")
        code, _, err = run([BIN, "-music", tmp, "-token", "x", "-listen", "no-port-here"])
        self.assertEqual(code, 1)
        self.assertEqual(len(err.decode().splitlines()), 2)


if __name__ == "__main__":
    unittest.main()
