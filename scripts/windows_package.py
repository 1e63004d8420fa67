#!/usr/bin/env python3
"""Packs the Windows program into the archive people download.

  python3 scripts/windows_package.py BUILD_DIR [--out ZIP_OR_FOLDER] [--installer]

BUILD_DIR is the Windows build folder (build/windows): it holds pc-library.exe and
generated/pc-library/version.h. The archive is lyravale-library-<version>-windows-x64.zip
in BUILD_DIR, or in the folder that --out names, or the file --out names; it holds
at its top:

  pc-library.exe             the program
  Start Lyravale.cmd         edited once (library folder, passcode, listen address,
                             Subsonic mode), then double-clicked
  README.txt                 the README's introduction, Windows and Subsonic sections
  LICENSE.txt                the program's licence
  THIRD-PARTY-NOTICES.txt    the licence of every library linked into the program

With --installer it also makes the installer beside the archive,
lyravale-library-<version>-windows-x64-setup.exe, with NSIS's makensis from
installer/lyravale-library.nsi: the same program and texts, allow-phones.exe
(installer/allow-phones.nsi, which adds the firewall rule) and the program's icon
(generated/pc-library.ico in BUILD_DIR).

Text files have Windows line ends (CRLF). Every entry carries the program's
modification time, so packing the same build twice gives the same bytes. Fails when
licenses/ holds a text this script does not place in the notices.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The notices, in order: a heading and the files of licenses/ that belong to it.
NOTICES = [
    ("Boost 1.81 (Asio, Beast, JSON): Boost Software License 1.0", ["boost-BSL-1.0.txt"]),
    ("TagLib 1.13: GNU LGPL 2.1 or Mozilla Public License 1.1",
     ["taglib.txt", "taglib-LGPL-2.1.txt", "taglib-MPL-1.1.txt"]),
    ("stb (stb_image, stb_image_resize, stb_image_write): MIT or public domain", ["stb.txt"]),
    ("SQLite 3.40.1: public domain", ["sqlite.txt"]),
    ("zlib 1.2.13: zlib licence", ["zlib.txt"]),
    ("MinGW-w64 runtime and winpthreads", ["mingw-w64.txt"]),
    ("GCC runtime (libstdc++, libgcc): GPL 3 with the GCC Runtime Library Exception", ["gcc-runtime.txt"]),
    ("Unicode Character Database 15.0: Unicode terms of use", ["unicode.txt"]),
]

START_CMD = r"""@echo off
rem Starts the Lyravale library server. Edit the four settings below once, save,
rem then double-click this file. The server runs while this window is open: close
rem it, or press Ctrl+C, to stop the server.
chcp 65001 >nul
setlocal

rem 1. The folder that holds your music (created when missing).
set "LYRAVALE_MUSIC_DIR=%USERPROFILE%\Music\Lyravale"

rem 2. The passcode that apps and the web player must send; the server does not
rem    start without one. Write it after the = sign; a % in it is written %%.
set "LYRAVALE_LIBRARY_TOKEN="

rem 3. Where the server listens: 127.0.0.1:4535 lets only this computer in;
rem    :4535 lets phones and other computers on your network in too (README.txt
rem    tells how to allow that through the Windows firewall).
set "LISTEN=127.0.0.1:4535"

rem 4. compatible lets most Subsonic apps connect; strict is the small subset.
set "LYRAVALE_SUBSONIC=compatible"

"%~dp0pc-library.exe" -listen "%LISTEN%"
rem A server that could not start has said why; keep the window open to read it.
if errorlevel 1 pause
"""


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def read(*parts):
    with open(os.path.join(REPO, *parts), encoding="utf-8") as f:
        return f.read()


def version_of(build_dir):
    header = os.path.join(build_dir, "generated", "pc-library", "version.h")
    with open(header, encoding="utf-8") as f:
        match = re.search(r'#define LYRAVALE_VERSION "([^"]+)"', f.read())
    if not match:
        sys.exit(f"windows_package: no version in {header}")
    return match.group(1)


def sections(markdown, titles):
    """The level-2 sections of `markdown` with these titles, each up to the next
    level-2 heading, in the order given."""
    found = {}
    for block in re.split(r"(?m)^(?=## )", markdown):
        first = block.split("\n", 1)[0]
        if first.startswith("## "):
            found[first[3:].strip()] = block.rstrip() + "\n"
    missing = [t for t in titles if t not in found]
    if missing:
        sys.exit(f"windows_package: README.md has no section {missing}")
    return [found[t] for t in titles]


def readme(version):
    text = read("README.md")
    intro = re.split(r"(?m)^## ", text, maxsplit=1)[0].split("\n", 1)[1].strip()
    title = f"Lyravale library server {version} for Windows"
    parts = [title + "\n" + "=" * len(title) + "\n\n" + intro + "\n"]
    parts += sections(text, ["Windows", "Subsonic apps"])
    return "\n".join(parts)


def notices():
    placed = [name for _, names in NOTICES for name in names]
    present = sorted(n for n in os.listdir(os.path.join(REPO, "licenses")) if n.endswith(".txt"))
    unplaced = sorted(set(present) - set(placed))
    if unplaced:
        sys.exit(f"windows_package: licenses/ holds texts the notices leave out: {unplaced}")
    out = ["Third-party notices for pc-library.exe\n\n"
           "The Lyravale library server links the following libraries into pc-library.exe.\n"
           "Their licence texts follow.\n"]
    for heading, names in NOTICES:
        out.append("\n" + "=" * 78 + "\n" + heading + "\n" + "=" * 78 + "\n")
        for name in names:
            out.append("\n" + read("licenses", name).rstrip() + "\n")
    return "".join(out)


def makensis(script, defines):
    """Runs makensis on installer/SCRIPT with the defines; exits with its output when it fails."""
    args = ["makensis", "-V2", "-INPUTCHARSET", "UTF8"] + [f"-D{k}={v}" for k, v in defines.items()]
    out = subprocess.run(args + [os.path.join(REPO, "installer", script)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"windows_package: makensis {script} failed:\n{out.stdout}{out.stderr}")


def installer(build_dir, version, entries, out):
    """Makes the installer `out` from the archive's entries."""
    if shutil.which("makensis") is None:
        sys.exit("windows_package: makensis is missing (Debian package nsis; scripts/setup.sh --windows installs it)")
    stage = tempfile.mkdtemp(prefix="lyravale-installer-")
    try:
        for name, data in entries:
            if name != "Start Lyravale.cmd":
                with open(os.path.join(stage, name), "wb") as f:
                    f.write(data)
        icon = os.path.join(stage, "pc-library.ico")
        shutil.copyfile(os.path.join(build_dir, "generated", "pc-library.ico"), icon)
        makensis("allow-phones.nsi", {"OUTFILE": os.path.join(stage, "allow-phones.exe"), "ICON": icon})
        tmp = out + ".part"
        makensis("lyravale-library.nsi", {"VERSION": version, "STAGE": stage, "OUTFILE": tmp})
        os.replace(tmp, out)
    finally:
        shutil.rmtree(stage, True)
    print(f"built {out} ({os.path.getsize(out)} bytes)")


def main():
    parser = argparse.ArgumentParser(description="Packs the Windows program into its archive.")
    parser.add_argument("build_dir")
    parser.add_argument("--out")
    parser.add_argument("--installer", action="store_true", help="also make the installer beside the archive")
    args = parser.parse_args()
    exe = os.path.join(args.build_dir, "pc-library.exe")
    version = version_of(args.build_dir)
    out = args.out or args.build_dir
    if os.path.isdir(out):
        out = os.path.join(out, f"lyravale-library-{version}-windows-x64.zip")
    stamp = time.localtime(os.stat(exe).st_mtime)[:6]
    with open(exe, "rb") as f:
        program = f.read()
    entries = [
        ("pc-library.exe", program),
        ("Start Lyravale.cmd", crlf(START_CMD)),
        ("README.txt", crlf(readme(version))),
        ("LICENSE.txt", crlf(read("LICENSE"))),
        ("THIRD-PARTY-NOTICES.txt", crlf(notices())),
    ]
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    os.replace(tmp, out)
    print(f"packed {out} ({os.path.getsize(out)} bytes)")
    if args.installer:
        name = os.path.basename(out)
        setup = name[:-4] if name.endswith(".zip") else name
        installer(args.build_dir, version, entries, os.path.abspath(os.path.join(os.path.dirname(out), setup + "-setup.exe")))


if __name__ == "__main__":
    main()
