"""The Windows installer, made by scripts/windows_package.py --installer with makensis
and run under Wine in a prefix of its own: a silent install with every setting (a
passcode with ", \\, % and a non-ASCII letter, a library folder with non-ASCII
letters and blanks), what it leaves behind (the program, the configuration file as
JSON with exactly those values, the shortcuts, the uninstall entry), the Start
menu's shortcut starting a server that answers with that passcode, an upgrade over
the running server that keeps the configuration, a silent uninstall that keeps
the settings and the data (or removes them when asked), and bad values that end a
silent install with status 2 and nothing installed.

Runs only with the Windows program (LYRAVALE_BIN ending in .exe) in its build
folder and with makensis; skipped otherwise."""

import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from harness import BIN, IS_WINDOWS, WINE, Conn, free_port, native_path, system_env

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.dirname(os.path.abspath(BIN))
HAS_BUILD = (IS_WINDOWS and os.path.exists(os.path.join(BUILD, "generated", "pc-library.ico"))
             and shutil.which("makensis") is not None)
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Lyravale"
# Every character the configuration file must keep: a quote, backslashes (one at
# the end), a percent sign around a variable's name, blanks and a non-ASCII letter.
PASSCODE = 'pa"ss\\w\u00fcrd %PATH% 50%\\'
MENU_LINKS = ["Lyravale library.lnk", "Lyravale settings.lnk", "Allow phones to connect.lnk",
              "Uninstall Lyravale.lnk"]
PROGRAM_FILES = ["pc-library.exe", "allow-phones.exe", "uninstall.exe", "README.txt", "LICENSE.txt",
                 "THIRD-PARTY-NOTICES.txt"]
SW_SHOWNORMAL, SW_SHOWMINIMIZED = 1, 7


def shortcut(path):
    """(show command, arguments, every text of the link) of a .lnk file (MS-SHLLINK)."""
    with open(path, "rb") as f:
        data = f.read()
    assert struct.unpack_from("<I", data, 0)[0] == 0x4C, "not a shell link"
    flags = struct.unpack_from("<I", data, 0x14)[0]
    show = struct.unpack_from("<I", data, 0x3C)[0]
    at = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if flags & 0x2:  # HasLinkInfo
        at += struct.unpack_from("<I", data, at)[0]
    strings = {}
    unicode = bool(flags & 0x80)
    for bit, name in [(0x4, "name"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments"), (0x40, "icon")]:
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            size = count * 2 if unicode else count
            raw = data[at + 2:at + 2 + size]
            # Wine counts the terminating NUL that the format leaves out.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += 2 + size
    return show, strings.get("arguments", ""), data


def windows_args(line):
    """The words of a Windows command line, as CommandLineToArgvW splits them (for
    the plain quoting a shortcut's arguments use)."""
    words, word, quoted, pending = [], "", False, False
    for ch in line:
        if ch == '"':
            quoted, pending = not quoted, True
        elif ch == " " and not quoted:
            if word or pending:
                words.append(word)
            word, pending = "", False
        else:
            word += ch
    if word or pending:
        words.append(word)
    return words


@unittest.skipUnless(HAS_BUILD, "needs the Windows program in its build folder and makensis")
class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-installer-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        out = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "windows_package.py"), BUILD,
                              "--out", cls.tmp, "--installer"], capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stdout + out.stderr
        (cls.setup,) = glob.glob(os.path.join(cls.tmp, "lyravale-library-*-windows-x64-setup.exe"))
        # A prefix of our own, so that the installs see a clean user profile and
        # its wineserver can be ended here.
        cls.prefix = os.path.join(BUILD, "installer-wineprefix")
        shutil.rmtree(cls.prefix, True)
        cls.env = system_env({"WINEPREFIX": cls.prefix}, windows=True)
        cls.addClassCleanup(cls.end_wine)
        subprocess.run([WINE, "wineboot", "--init"], env=cls.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        # One wineserver for the whole class keeps each later start quick.
        subprocess.run(["wineserver", "-p"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        (cls.user,) = [p for p in glob.glob(os.path.join(cls.prefix, "drive_c", "users", "*"))
                       if os.path.basename(p) != "Public"]
        cls.windows_user = "C:\\users\\" + os.path.basename(cls.user)
        cls.program = os.path.join(cls.user, "AppData", "Local", "Programs", "Lyravale")
        cls.settings = os.path.join(cls.user, "AppData", "Roaming", "Lyravale")
        cls.config = os.path.join(cls.settings, "config.json")
        cls.data = os.path.join(cls.user, "AppData", "Local", "Lyravale")
        start_menu = os.path.join(cls.user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs")
        cls.menu = os.path.join(start_menu, "Lyravale")
        cls.startup = os.path.join(start_menu, "StartUp", "Lyravale library.lnk")

    @classmethod
    def end_wine(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        shutil.rmtree(cls.prefix, True)

    def setUp(self):
        # Each test starts from a user who never installed the program.
        self.wine("reg", "delete", UNINSTALL_KEY, "/f")
        for path in [self.program, self.settings, self.data, self.menu]:
            shutil.rmtree(path, True)
        if os.path.exists(self.startup):
            os.remove(self.startup)
        self.root = tempfile.mkdtemp(prefix="lyravale-setup-", dir=self.tmp)

    def tearDown(self):
        for pid in self.servers():
            os.kill(pid, 9)

    def wine(self, *args, timeout=120):
        """Runs a program under Wine: its exit status and output. The output goes
        through a file, not a pipe, since a Wine service that the program starts
        keeps the pipes it inherited open after the program ends."""
        with tempfile.TemporaryFile() as out:
            status = subprocess.run([WINE] + list(args), env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL, timeout=timeout).returncode
            out.seek(0)
            return status, out.read().decode("utf-8", "replace")

    def install(self, *args):
        """Runs the installer silently; its exit status."""
        return self.wine(self.setup, "/S", *args)[0]

    def uninstall(self, *args, gone=()):
        """Runs the uninstaller silently and waits for it: it copies itself to a
        temporary folder and returns at once, and that copy does the work, ending
        with the uninstall entry (then the paths `gone`, when asked for them)."""
        self.assertEqual(self.wine(os.path.join(self.program, "uninstall.exe"), "/S", *args)[0], 0)
        deadline = time.monotonic() + 60
        while self.uninstall_entry() or any(os.path.exists(p) for p in gone):
            self.assertLess(time.monotonic(), deadline, "the uninstaller did not finish")
            time.sleep(0.2)

    def uninstall_entry(self):
        """The values of the uninstall entry, {} when it does not exist."""
        status, out = self.wine("reg", "query", UNINSTALL_KEY)
        values = {}
        for line in out.splitlines():
            parts = line.strip().split("    ")
            if len(parts) == 3:
                values[parts[0]] = parts[2]
        return values if status == 0 else {}

    def servers(self):
        """PIDs of the installed program running under Wine."""
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as f:
                        line = f.read().decode("utf-8", "replace")
                except OSError:
                    continue
                if "Programs\\Lyravale\\pc-library.exe" in line:
                    pids.append(int(entry))
        return pids

    def read_config(self):
        with open(self.config, "rb") as f:
            raw = f.read()
        return raw, json.loads(raw.decode("utf-8"))

    def assert_nothing_installed(self):
        self.assertFalse(os.path.exists(self.program), "program folder")
        self.assertFalse(os.path.exists(self.config), "configuration file")
        self.assertFalse(os.path.exists(self.menu), "Start menu folder")
        self.assertFalse(os.path.exists(self.startup), "Startup shortcut")
        self.assertEqual(self.uninstall_entry(), {})

    def wait_for_server(self, port, passcode):
        """The ping reply of the server on `port`, once it answers."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with Conn(port) as conn:
                    return conn.request("GET", "/api/ping?token=" + urllib.parse.quote(passcode), close=True)
            except OSError:
                time.sleep(0.2)
        self.fail(f"no server on port {port}")

    def test_install_start_upgrade_and_uninstall(self):
        music = os.path.join(self.root, "M\u00fcsik und H\u00f6rb\u00fccher", "Bibliot\u00e8que de No\u00ebl")
        port = free_port()
        self.assertEqual(self.install("/MUSIC=" + native_path(music, True), "/PASSCODE=" + PASSCODE,
                                      "/NETWORK=no", "/STARTUP=yes", "/SUBSONIC=compatible", f"/PORT={port}"), 0)

        for name in PROGRAM_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.program, name)), name)
        with open(os.path.join(self.program, "pc-library.exe"), "rb") as f, open(BIN, "rb") as g:
            self.assertEqual(f.read(), g.read())
        raw, config = self.read_config()
        self.assertEqual(config, {"music": native_path(music, True), "listen": f"127.0.0.1:{port}",
                                  "token": PASSCODE, "subsonic": "compatible"})
        self.assertIn(b"\r\n", raw)  # readable in Notepad
        self.assertTrue(os.path.isdir(music), "the missing library folder is created")
        self.assertEqual(os.listdir(music), [])

        self.assertEqual(sorted(os.listdir(self.menu)), sorted(MENU_LINKS))
        config_arg = self.windows_user + "\\AppData\\Roaming\\Lyravale\\config.json"
        for link, show in [(os.path.join(self.menu, "Lyravale library.lnk"), SW_SHOWNORMAL),
                           (self.startup, SW_SHOWMINIMIZED)]:
            with self.subTest(link):
                shown, arguments, data = shortcut(link)
                self.assertEqual(shown, show)
                self.assertEqual(windows_args(arguments), ["-config", config_arg])
                self.assertIn("pc-library.exe", data.decode("latin-1") + data.decode("utf-16-le", "replace"))
        shown, arguments, data = shortcut(os.path.join(self.menu, "Lyravale settings.lnk"))
        self.assertEqual(windows_args(arguments), [config_arg])
        self.assertIn("notepad.exe", (data.decode("latin-1") + data.decode("utf-16-le", "replace")).lower())

        entry = self.uninstall_entry()
        version = os.path.basename(self.setup).split("-")[2]
        program_dir = self.windows_user + "\\AppData\\Local\\Programs\\Lyravale"
        self.assertEqual({k: entry.get(k) for k in ["DisplayName", "DisplayVersion", "Publisher", "DisplayIcon",
                                                      "UninstallString", "InstallLocation"]},
                         {"DisplayName": "Lyravale library server", "DisplayVersion": version,
                          "Publisher": "Lyravale", "DisplayIcon": program_dir + "\\pc-library.exe,0",
                          "UninstallString": f'"{program_dir}\\uninstall.exe"', "InstallLocation": program_dir})
        self.assertGreater(int(entry["EstimatedSize"], 16), 1000)  # KiB

        # The Start menu's shortcut, opened as Explorer opens it, starts the server
        # with the configuration file.
        os.makedirs(os.path.join(music, "Artist", "Album"))
        with open(os.path.join(music, "Artist", "Album", "Song.mp3"), "wb") as f:
            f.write(b"\xff\xfb" * 100)
        # The server keeps what start hands it, so start gets no pipes to wait on.
        subprocess.run([WINE, "start", "/unix", os.path.join(self.menu, "Lyravale library.lnk")], env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        ping = self.wait_for_server(port, PASSCODE)
        self.assertEqual((ping.status, ping.body), (200, b'{"app":"lyravale-library","ok":true,"tracks":1}\n'))
        with Conn(port) as conn:  # without ".view" only the compatible mode answers
            reply = conn.request("GET", "/rest/ping?u=me&f=json&p=" + urllib.parse.quote(PASSCODE), close=True)
            self.assertIn(b'"status":"ok"', reply.body)
        self.assertTrue(self.servers())

        # An upgrade over the running server closes it and keeps the configuration,
        # members it does not know included.
        with open(self.config, "r+b") as f:
            kept = f.read().replace(b'"subsonic"', b'"data": "D:\\\\Lyravale",\r\n  "subsonic"')
            f.seek(0)
            f.write(kept)
        # The running server in the compatible mode has made its data folder already.
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "state.db"), "wb") as f:
            f.write(b"state")
        self.assertEqual(self.install(), 0)
        self.assertEqual(self.servers(), [])
        self.assertEqual(self.read_config()[0], kept)
        self.assertTrue(os.path.isfile(os.path.join(self.startup)), "the Startup entry stays")

        # A bad value on an upgrade changes nothing; good ones change only themselves.
        self.assertEqual(self.install("/SUBSONIC=Strict"), 2)
        self.assertEqual(self.read_config()[0], kept)
        long_music = os.path.join(self.root, *["Ordner mit einem sehr langen Namen \u00e4\u00f6\u00fc"] * 9)
        self.assertGreater(len(native_path(long_music, True)), 260)
        self.assertEqual(self.install("/SUBSONIC=strict", "/MUSIC=" + native_path(long_music, True),
                                      "/STARTUP=no"), 0)
        self.assertEqual(self.read_config()[1],
                         {"music": native_path(long_music, True), "listen": f"127.0.0.1:{port}", "token": PASSCODE,
                          "data": "D:\\Lyravale", "subsonic": "strict"})
        self.assertTrue(os.path.isdir(long_music))
        self.assertFalse(os.path.exists(self.startup))

        # A silent uninstall removes the program and its shortcuts, and keeps the
        # settings, the data and the library.
        _, config_before = self.read_config()
        self.uninstall()
        self.assertFalse(os.path.exists(self.program))
        self.assertFalse(os.path.exists(self.menu))
        self.assertEqual(self.uninstall_entry(), {})
        self.assertEqual(self.read_config()[1], config_before)
        self.assertTrue(os.path.isfile(os.path.join(self.data, "state.db")))
        self.assertTrue(os.path.isfile(os.path.join(music, "Artist", "Album", "Song.mp3")))

    def test_uninstall_removes_settings_and_data_when_asked(self):
        music = os.path.join(self.root, "Music")
        os.makedirs(music)
        with open(os.path.join(music, "Song.mp3"), "wb") as f:
            f.write(b"\xff\xfb" * 100)
        self.assertEqual(self.install("/MUSIC=" + native_path(music, True), "/PASSCODE=x", "/NETWORK=yes"), 0)
        self.assertEqual(self.read_config()[1]["listen"], "0.0.0.0:4535")  # the defaults fill in the rest
        self.assertEqual(self.read_config()[1]["subsonic"], "compatible")
        self.assertTrue(os.path.isfile(self.startup))
        os.makedirs(self.data, exist_ok=True)
        self.uninstall("/REMOVEDATA=yes", gone=[self.settings, self.data])
        self.assertFalse(os.path.exists(self.program))
        self.assertFalse(os.path.exists(self.settings))
        self.assertFalse(os.path.exists(self.data))
        self.assertFalse(os.path.exists(self.startup))
        self.assertEqual(os.listdir(music), ["Song.mp3"])

    def test_library_inside_the_data_folder_survives_removing_the_data(self):
        music = os.path.join(self.data, "Music")
        os.makedirs(os.path.join(music, "Album"))
        with open(os.path.join(music, "Album", "Song.mp3"), "wb") as f:
            f.write(b"\xff\xfb" * 100)
        with open(os.path.join(self.data, "state.db"), "wb") as f:
            f.write(b"state")
        # Named below C:, as the data folder is (Z: reaches the same files another way).
        windows_music = self.windows_user + "\\AppData\\Local\\Lyravale\\Music"
        self.assertEqual(self.install("/MUSIC=" + windows_music, "/PASSCODE=x"), 0)
        self.assertEqual(self.read_config()[1]["music"], windows_music)
        self.uninstall("/REMOVEDATA=yes", gone=[self.config])
        self.assertFalse(os.path.exists(self.program))
        self.assertEqual(os.listdir(os.path.join(music, "Album")), ["Song.mp3"])
        self.assertTrue(os.path.isfile(os.path.join(self.data, "state.db")))  # kept whole, with the library

    def test_bad_values_end_a_silent_install_with_nothing_installed(self):
        a_file = os.path.join(self.root, "a file")
        with open(a_file, "wb") as f:
            f.write(b"not a folder")
        music = "/MUSIC=" + native_path(os.path.join(self.root, "Music"), True)
        cases = [
            ("no passcode", [music]),
            ("empty passcode", [music, "/PASSCODE="]),
            ("library folder is a file", ["/MUSIC=" + native_path(a_file, True), "/PASSCODE=x"]),
            ("library folder below a file", ["/MUSIC=" + native_path(os.path.join(a_file, "x"), True),
                                             "/PASSCODE=x"]),
            ("network not yes or no", [music, "/PASSCODE=x", "/NETWORK=maybe"]),
            ("startup not yes or no", [music, "/PASSCODE=x", "/STARTUP=1"]),
            ("subsonic mode in other letter case", [music, "/PASSCODE=x", "/SUBSONIC=Compatible"]),
            ("port out of range", [music, "/PASSCODE=x", "/PORT=65536"]),
            ("port not a number", [music, "/PASSCODE=x", "/PORT=45x"]),
            ("unknown option", [music, "/PASSWORD=x"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                self.assertEqual(self.install(*args), 2)
                self.assert_nothing_installed()
        self.assertFalse(os.path.exists(os.path.join(self.root, "Music")))


if __name__ == "__main__":
    unittest.main()
