"""Start-up of the real binary: usage listing, option errors, configuration
failures, the start line, folder creation and a listening failure.

Runs against the Linux binary and against pc-library.exe under Wine. Paths given
to the Windows program are in its own form (drive Z: is the Linux root under
Wine); the program prints them back unchanged."""

import json
import os
import re
import socket
import stat
import tempfile
import unittest

from harness import BIN, IS_WINDOWS, Server, free_port, native_path as native, run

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

# A folder name outside ASCII and outside every ANSI code page.
WIDE_NAME = "Zo\u00eb \u97f3\u697d"


def quoted(text):
    """The usage listing's %q form of a default, without the quotes."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def listing_program(err):
    """The program name the usage listing starts with. Wine hands a Windows program
    its absolute Windows path, not the command word as typed."""
    m = re.match(r"(?:[^\n]*\n)?Usage of (.*):\n", err)
    return m.group(1) if m else None


class UsageTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lyravale-home-")
        self.env = {"HOME": self.home}

    def expected_usage(self, err):
        program = listing_program(err)
        if IS_WINDOWS:
            self.assertTrue(program and program.lower().endswith("pc-library.exe"), err)
            # The home folder is USERPROFILE, which Wine sets for its own user: check
            # its shape and that HOME had no part in it.
            m = re.search(r'music folder \(default "(.*)"\)\n', err)
            self.assertIsNotNone(m, err)
            self.assertRegex(m.group(1), r"^[A-Za-z]:(\\\\[^\\]+)+\\\\Music\\\\Lyravale$")
            self.assertNotIn(os.path.basename(self.home), m.group(1))
            return USAGE.format(bin=program, music=m.group(1))
        self.assertEqual(program, BIN)
        return USAGE.format(bin=BIN, music=quoted(os.path.join(self.home, "Music", "Lyravale")))

    def test_help_prints_usage_and_exits_zero(self):
        for flag in ["-h", "-help", "--h", "--help"]:
            with self.subTest(flag=flag):
                code, out, err = run([BIN, flag], env=self.env)
                self.assertEqual(code, 0)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), self.expected_usage(err.decode()))

    def test_token_default_never_shown_music_default_from_environment(self):
        env = dict(self.env, LYRAVALE_LIBRARY_TOKEN="hidden", LYRAVALE_MUSIC_DIR='C:\\My "Music"')
        code, _, err = run([BIN, "-h"], env=env)
        self.assertEqual(code, 0)
        program = listing_program(err.decode()) if IS_WINDOWS else BIN
        self.assertEqual(err.decode(), USAGE.format(bin=program, music='C:\\\\My \\"Music\\"'))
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
                self.assertEqual(err.decode(), message + self.expected_usage(err.decode()))


class FatalStartTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lyravale-start-")
        self.music = os.path.join(self.tmp, "a", "b", "music")

    def assert_one_fatal_line(self, err, text=None):
        # Exactly one line: with standard error redirected there is no prompt to
        # press Enter either, and the process ends without reading its input.
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(lines[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
        if text is not None:
            self.assertEqual(lines[0][20:], text)

    def test_missing_passcode_creates_nothing(self):
        code, out, err = run([BIN, "-music", native(self.music), "-token="], env={"LYRAVALE_LIBRARY_TOKEN": "env"})
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        self.assert_one_fatal_line(err, "missing passcode: set -token or LYRAVALE_LIBRARY_TOKEN")
        self.assertFalse(os.path.exists(self.music))

    def test_configuration_failures_come_before_the_passcode_check(self):
        written = []

        def config(text):
            # One file per case: the list is built before any case runs.
            written.append(text)
            path = os.path.join(self.tmp, f"config{len(written)}.json")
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
                # A malformed address makes a wrongly accepted file end at once.
                args = ["-music", native(self.music), "-config", native(path), "-listen", "no-port-here"]
                code, _, err = run([BIN] + args)
                self.assertEqual(code, 1)
                self.assert_one_fatal_line(err)
                self.assertNotIn(b"missing passcode", err)
                self.assertFalse(os.path.exists(self.music))

    def test_nul_inside_a_setting_is_fatal_and_named(self):
        # Without the check the folder would silently become the text before the NUL.
        lib = os.path.join(self.tmp, "lib")
        path = os.path.join(self.tmp, "with-nul.json")  # "nul.json" is a device on Windows
        with open(path, "w") as f:
            f.write('{"music": %s, "token": "x"}' % json.dumps(native(lib) + "\0x"))
        code, out, err = run([BIN, "-config", native(path), "-listen", "no-port-here"])
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        self.assert_one_fatal_line(err)
        self.assertIn(b'"music"', err)
        self.assertFalse(os.path.exists(lib))

    def test_music_path_naming_a_file_is_fatal(self):
        path = os.path.join(self.tmp, "file")
        open(path, "w").close()
        for music in [native(path), native(path) + ("\\" if IS_WINDOWS else "/") + "below", ""]:
            with self.subTest(music=music):
                code, _, err = run([BIN, "-music", music, "-token", "x", "-listen", f"127.0.0.1:{free_port()}"])
                self.assertEqual(code, 1)
                self.assert_one_fatal_line(err)
                self.assertTrue(os.path.isfile(path))


class StartLineTest(unittest.TestCase):
    def assert_log_line(self, line):
        self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

    def test_start_line_counts_tracks_and_folder_is_created(self):
        tmp = tempfile.mkdtemp(prefix="lyravale-start-")
        music = os.path.join(tmp, "new", "nested", "music")
        with Server(music=music) as s:
            self.assertTrue(os.path.isdir(music))
            line = s.log()
            self.assert_log_line(line)
            self.assertEqual(line[20:], f"Lyravale library on {s.addr} serving {native(music)} (0 tracks)\n")

    @unittest.skipIf(IS_WINDOWS, "POSIX permission bits: a Windows folder has no mode, its access comes from "
                                 "the parent folder's access control list")
    def test_new_folders_get_mode_0755(self):
        tmp = tempfile.mkdtemp(prefix="lyravale-mode-")
        music = os.path.join(tmp, "new", "music")
        old = os.umask(0o022)
        try:
            with Server(music=music):
                self.assertEqual(stat.S_IMODE(os.stat(music).st_mode), 0o755)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(music)).st_mode), 0o755)
        finally:
            os.umask(old)

    def test_start_line_with_tracks_and_config_token(self):
        files = {"a.mp3": b"x", "b/c - d.flac": b"y", "cover.jpg": b"z", "e.MP3": b""}
        tmp = tempfile.mkdtemp(prefix="lyravale-cfg-")
        cfg = os.path.join(tmp, "config.json")
        with open(cfg, "w") as f:
            f.write('{"token": "fromfile", "Music": "ignored", "music": null}')
        with Server(files=files, token="", args=["-config", native(cfg)]) as s:
            self.assertTrue(s.log().endswith(f"serving {native(s.music)} (3 tracks)\n"), s.log())
            self.assertEqual(s.get("/api/ping?token=fromfile").status, 200)
            self.assertEqual(s.log().count("\n"), 1)  # requests are not logged

    def test_wide_folder_name_from_every_source(self):
        # The name must reach the system whole (on Windows: the wide command line,
        # environment and file calls) and come back whole in the start line, which
        # a pipe receives as UTF-8.
        tmp = tempfile.mkdtemp(prefix="lyravale-wide-")
        for source in ["option", "environment", "file"]:
            with self.subTest(source):
                music = os.path.join(tmp, source, WIDE_NAME, "Music")
                args, env = ["-token", "x", "-listen", "no-port-here"], {}
                if source == "option":
                    args += ["-music", native(music)]
                elif source == "environment":
                    env["LYRAVALE_MUSIC_DIR"] = native(music)
                else:
                    cfg = os.path.join(tmp, WIDE_NAME + ".json")
                    with open(cfg, "w", encoding="utf-8") as f:
                        json.dump({"music": native(music)}, f, ensure_ascii=False)
                    args += ["-config", native(cfg)]
                code, out, err = run([BIN] + args, env=env)
                self.assertEqual(code, 1)  # the address is malformed, after the start line
                self.assertEqual(out, b"")
                lines = err.decode("utf-8").splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertTrue(lines[0].endswith(f" serving {native(music)} (0 tracks)"), lines[0])
                self.assertTrue(os.path.isdir(music))

    def test_address_in_use_logs_start_line_then_fatal(self):
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen(1)
            port = blocker.getsockname()[1]
            tmp = tempfile.mkdtemp(prefix="lyravale-busy-")
            code, out, err = run([BIN, "-music", native(tmp), "-token", "x", "-listen", f"127.0.0.1:{port}"])
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].endswith(f"Lyravale library on 127.0.0.1:{port} serving {native(tmp)} (0 tracks)"))
        self.assert_log_line(lines[1])
        self.assertRegex(lines[1][20:], r"^\S")

    def test_malformed_listen_address_is_fatal(self):
        tmp = tempfile.mkdtemp(prefix="lyravale-bad-")
        code, _, err = run([BIN, "-music", native(tmp), "-token", "x", "-listen", "no-port-here"])
        self.assertEqual(code, 1)
        self.assertEqual(len(err.decode().splitlines()), 2)


if __name__ == "__main__":
    unittest.main()
