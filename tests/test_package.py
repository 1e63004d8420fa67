"""The archive people download, packed by scripts/windows_package.py from the
Windows build: its five files with Windows line ends, the version of CMakeLists.txt
in its name, its README.txt and the program's version resource, the manifest and
the icon inside the program, every licence text of licenses/ in its notices, and
"Start Lyravale.cmd", edited the way its comments say, starting the program under
Wine (and, left as shipped, refusing to start without a passcode).

Runs only with the Windows program (LYRAVALE_BIN ending in .exe) in a build folder
that holds the generated version header; skipped otherwise."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zipfile

from harness import BIN, IS_WINDOWS, WINE, Conn, free_port, native_path, system_env

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.dirname(os.path.abspath(BIN))
HAS_BUILD = IS_WINDOWS and os.path.exists(os.path.join(BUILD, "generated", "pc-library", "version.h"))
with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
    VERSION = re.search(r"project\(lyravale VERSION ([0-9.]+)", f.read()).group(1)
TEXTS = ["Start Lyravale.cmd", "README.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"]

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def pe_resources(image):
    """{type id: {name id: bytes}} of a PE file's resources (first language of each)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0"
    sections, opt_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    opt = pe + 24
    assert struct.unpack_from("<H", image, opt)[0] == 0x20B  # PE32+
    rsrc_rva = struct.unpack_from("<I", image, opt + 112 + 2 * 8)[0]  # data directory 2
    table = opt + opt_size
    spans = [struct.unpack_from("<IIII", image, table + 40 * i + 8) for i in range(sections)]

    def offset(rva):
        for vsize, vaddr, rawsize, rawptr in spans:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rva - vaddr + rawptr
        raise AssertionError(f"RVA {rva:#x} in no section")

    base = offset(rsrc_rva)

    def entries(at):
        names, ids = struct.unpack_from("<HH", image, base + at + 12)
        for i in range(names + ids):
            ident, target = struct.unpack_from("<II", image, base + at + 16 + 8 * i)
            yield ident, target

    out = {}
    for kind, to_names in entries(0):
        for name, to_langs in entries(to_names & 0x7FFFFFFF):
            _, leaf = next(entries(to_langs & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", image, base + leaf)
            out.setdefault(kind, {})[name] = image[offset(rva):offset(rva) + size]
    return out


def version_blocks(data, at=0):
    """One VS_VERSIONINFO-style block at `at`: (key, value, children, end)."""
    length, value_len, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    size = value_len * 2 if kind == 1 else value_len
    value = data[pos:pos + size]
    if kind == 1:
        value = value.decode("utf-16-le").rstrip("\0")
    pos = (pos + size + 3) & ~3
    children = []
    while pos < end:
        child = version_blocks(data, pos)
        children.append(child)
        pos = (child[3] + 3) & ~3
    return key, value, children, end


def strings_of(version_resource):
    """The StringFileInfo texts of a version resource, and its fixed file version."""
    key, fixed, children, _ = version_blocks(version_resource)
    assert key == "VS_VERSION_INFO"
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD
    texts = {}
    for child in children:
        if child[0] == "StringFileInfo":
            for table in child[2]:
                texts.update({k: v for k, v, _, _ in table[2]})
    return texts, (file_ms, file_ls, product_ms, product_ls)


def set_value(script, name, value):
    """`script` with the value of its `set "NAME=..."` line replaced, as a user edits it."""
    pattern = re.compile(r'^(set "' + re.escape(name) + r'=)[^"\r\n]*(")', re.M)
    edited, count = pattern.subn(lambda m: m.group(1) + value + m.group(2), script)
    assert count == 1, f"{name}: {count} lines"
    return edited


def process_running(path_part):
    """PIDs of processes whose command line holds `path_part` (under Wine the
    command line is the Windows one)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                line = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if path_part in line and "pc-library.exe" in line:
            pids.append(int(entry))
    return pids


@unittest.skipUnless(HAS_BUILD, "needs the Windows program in its build folder")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-package-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        # Packed into a folder, the archive takes its own name there.
        out = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "windows_package.py"), BUILD,
                              "--out", cls.tmp], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        cls.zip = os.path.join(cls.tmp, f"lyravale-library-{VERSION}-windows-x64.zip")
        with zipfile.ZipFile(cls.zip) as z:
            cls.files = {info.filename: z.read(info) for info in z.infolist()}

    def test_archive_holds_the_program_and_its_texts_with_windows_line_ends(self):
        self.assertEqual(sorted(self.files), sorted(["pc-library.exe"] + TEXTS))
        with open(BIN, "rb") as f:
            self.assertEqual(self.files["pc-library.exe"], f.read())
        for name in TEXTS:
            with self.subTest(name):
                data = self.files[name]
                self.assertNotIn(b"\r\r", data)
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "a line feed without a carriage return")
                self.assertTrue(data.endswith(b"\r\n"))
        with open(os.path.join(REPO, "LICENSE"), "rb") as f:
            self.assertEqual(self.files["LICENSE.txt"], f.read().replace(b"\n", b"\r\n"))
        self.assertIn(b"2027 the Lyravale authors", self.files["LICENSE.txt"])

    def test_readme_is_the_windows_and_subsonic_sections_under_the_version(self):
        readme = self.files["README.txt"].decode("utf-8").replace("\r\n", "\n")
        self.assertTrue(readme.startswith(f"Lyravale library server {VERSION} for Windows\n"), readme[:80])
        headings = re.findall(r"(?m)^## (.*)$", readme)
        self.assertEqual(headings, ["Windows", "Subsonic apps"])
        # Every line of those sections of README.md, in order.
        with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
            source = f.read()
        for title in headings:
            section = re.search(r"(?ms)^## " + re.escape(title) + r"\n.*?(?=^## |\Z)", source).group(0).rstrip()
            self.assertIn(section, readme)
        self.assertIn("schtasks /Create", readme)
        self.assertIn("New-NetFirewallRule", readme)

    def test_notices_hold_every_licence_text(self):
        notices = self.files["THIRD-PARTY-NOTICES.txt"].decode("utf-8")
        names = sorted(os.listdir(os.path.join(REPO, "licenses")))
        self.assertGreaterEqual(len(names), 7)
        for name in names:
            with self.subTest(name):
                with open(os.path.join(REPO, "licenses", name), encoding="utf-8") as f:
                    self.assertIn(f.read().rstrip().replace("\n", "\r\n"), notices)
        for library in ["Boost", "TagLib", "stb", "zlib", "MinGW-w64", "winpthreads", "GCC Runtime Library Exception"]:
            self.assertIn(library, notices)

    def test_program_carries_its_version_manifest_and_icon(self):
        resources = pe_resources(self.files["pc-library.exe"])
        texts, fixed = strings_of(resources[RT_VERSION][1])
        major, minor, patch = (int(p) for p in VERSION.split("."))
        self.assertEqual(fixed, ((major << 16) | minor, patch << 16) * 2)
        self.assertEqual({k: texts.get(k) for k in ["FileDescription", "ProductName", "CompanyName",
                                                      "OriginalFilename", "FileVersion", "ProductVersion"]},
                         {"FileDescription": "Lyravale library server", "ProductName": "Lyravale library server",
                          "CompanyName": "Lyravale", "OriginalFilename": "pc-library.exe",
                          "FileVersion": VERSION, "ProductVersion": VERSION})
        self.assertIn("the Lyravale authors", texts["LegalCopyright"])

        manifest = ET.fromstring(resources[RT_MANIFEST][1])
        found = {el.tag.split("}")[-1]: el for el in manifest.iter()}
        self.assertEqual(found["requestedExecutionLevel"].get("level"), "asInvoker")
        self.assertEqual(found["supportedOS"].get("Id"), "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")  # 10 and 11
        self.assertEqual(found["longPathAware"].text, "true")
        self.assertEqual(found["activeCodePage"].text, "UTF-8")

        (group,) = resources[RT_GROUP_ICON].values()
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind), (0, 1))
        sizes = []
        for i in range(count):
            width, height, _, _, _, bits, length, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            size = width or 256
            image = resources[RT_ICON][ident]
            self.assertEqual((height or 256, bits, len(image)), (size, 32, length))
            if size == 256:
                self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack_from(">II", image, 16), (256, 256))
            else:  # a BITMAPINFOHEADER, image and mask stacked
                self.assertEqual(struct.unpack_from("<Iii", image), (40, size, 2 * size))
            sizes.append(size)
        self.assertEqual(sorted(sizes), [16, 32, 48, 256])


@unittest.skipUnless(HAS_BUILD, "needs the Windows program in its build folder")
class StartScriptTest(unittest.TestCase):
    """Start Lyravale.cmd run by Wine's cmd, from an unpacked archive."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lyravale-start-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.folder = os.path.join(self.tmp, "Lyravale")
        out = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "windows_package.py"), BUILD,
                              "--out", os.path.join(self.tmp, "archive.zip")], capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        with zipfile.ZipFile(os.path.join(self.tmp, "archive.zip")) as z:
            z.extractall(self.folder)
        self.script = os.path.join(self.folder, "Start Lyravale.cmd")
        self.log = os.path.join(self.tmp, "console")

    def start(self):
        """Starts the script as a double-click would, through cmd, with no console input."""
        env = system_env(windows=True)
        # The compatible mode's state goes to a folder of this test's own, not to the
        # Wine user's, which other tests and earlier runs share.
        env["LYRAVALE_DATA_DIR"] = native_path(os.path.join(self.tmp, "data"), True)
        with open(self.log, "wb") as log:
            return subprocess.Popen([WINE, "cmd", "/c", native_path(self.script, True)], stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT, env=env)

    def console(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_edited_script_serves_the_library_with_its_settings(self):
        # An ASCII name: Wine's cmd reads a batch file in its OEM code page and has no
        # "chcp 65001", by which the script reads the UTF-8 that Notepad saves.
        music = os.path.join(self.tmp, "My Music")
        os.makedirs(os.path.join(music, "Artist", "Album"))
        with open(os.path.join(music, "Artist", "Album", "Song.mp3"), "wb") as f:
            f.write(b"\xff\xfb" * 100)
        port = free_port()
        with open(self.script, "rb") as f:
            script = f.read().decode("utf-8")
        script = set_value(script, "LYRAVALE_MUSIC_DIR", native_path(music, True))
        script = set_value(script, "LYRAVALE_LIBRARY_TOKEN", "50%% off")  # a % is written %%
        script = set_value(script, "LISTEN", f"127.0.0.1:{port}")
        script = set_value(script, "LYRAVALE_SUBSONIC", "compatible")
        with open(self.script, "wb") as f:
            f.write(script.encode("utf-8"))

        proc = self.start()
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                self.assertIsNone(proc.poll(), self.console())
                try:
                    conn = Conn(port)
                    break
                except OSError:
                    time.sleep(0.1)
            else:
                self.fail("no server: " + self.console())
            token = urllib.parse.quote("50% off")
            with conn:
                ping = conn.request("GET", "/api/ping?token=" + token)
                self.assertEqual((ping.status, ping.body), (200, b'{"app":"lyravale-library","ok":true,"tracks":1}\n'))
                # Without ".view" only the compatible mode answers.
                subsonic = conn.request("GET", f"/rest/ping?u=me&p={token}&f=json", close=True)
                self.assertIn(b'"status":"ok"', subsonic.body)
            self.assertRegex(self.console(), r"Lyravale library on 127\.0\.0\.1:%d serving .*My Music \(1 tracks\)" % port)
        finally:
            # cmd waits for the program, which it started as a process of its own.
            for pid in process_running(native_path(self.folder, True)):
                os.kill(pid, 9)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def test_script_as_shipped_refuses_to_start_without_a_passcode(self):
        proc = self.start()
        try:
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        console = self.console()
        self.assertIn("missing passcode", console)
        # The script keeps the window open so the reason can be read.
        self.assertIn("Press any key", console)
        self.assertEqual(process_running(native_path(self.folder, True)), [])


if __name__ == "__main__":
    unittest.main()
