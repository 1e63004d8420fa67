#!/usr/bin/env python3
"""Memory of the media pass: resident memory (VmRSS) of a strict server after
start-up beside a compatible server after its media pass (and one getArtists and
one getAlbumList2, so both browse tables are built), over one tree, in bytes per
track of the difference.

With --baseline-bin, a third server: a compatible build whose media pass never
starts (a build made only for this figure), that is the compatible mode as it was
before the pass existed: strict plus the browse tables by folders. The media
fields' cost is then the compatible figure minus that one.

Not a test: it prints figures. Every wait is bounded, everything runs on loopback
and every process it starts is stopped by its PID.

Usage: media_memory.py --bin BUILD/pc-library --tree build/bench/media-tree-100000
       [--baseline-bin OTHER/pc-library --baseline-env NAME=VALUE]
"""

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_bench  # noqa: E402  ports, stopping by PID

TOKEN = "t"


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) * 1024
    return 0


def get(base, target):
    with urllib.request.urlopen(base + target, timeout=60) as r:
        return r.read()


def measure(binary, tree, compatible, extra_env=None, limit=600.0):
    """The server's VmRSS once it is quiet, and how long it took to get there."""
    port = api_bench.free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("LYRAVALE_")}
    if compatible:
        env["LYRAVALE_SUBSONIC"] = "compatible"
    env.update(extra_env or {})
    proc = subprocess.Popen([binary, "-music", tree, "-listen", f"127.0.0.1:{port}", "-token", TOKEN], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        base = f"http://127.0.0.1:{port}"
        start = time.time()
        while True:
            try:
                get(base, f"/api/ping?token={TOKEN}")
                break
            except OSError:
                if time.time() - start > limit or proc.poll() is not None:
                    raise RuntimeError("the server did not start")
                time.sleep(0.05)
        t0 = time.time()
        if compatible:
            while time.time() - t0 < limit:
                status = json.loads(get(base, f"/rest/getScanStatus?p={TOKEN}&f=json"))
                if not status["subsonic-response"]["scanStatus"]["scanning"] and time.time() - t0 > 1:
                    break
                time.sleep(0.05)
            get(base, f"/rest/getArtists?p={TOKEN}&f=json")
            get(base, f"/rest/getAlbumList2?type=newest&p={TOKEN}&f=json")
        time.sleep(1)
        return rss(proc.pid), time.time() - t0
    finally:
        api_bench.stop(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--baseline-bin")
    ap.add_argument("--baseline-env", default="", help="NAME=VALUE for the baseline server")
    args = ap.parse_args()
    with open(args.tree.rstrip("/") + ".json") as f:
        tracks = json.load(f)["files"]
    strict, _ = measure(args.bin, args.tree, False)
    compat, took = measure(args.bin, args.tree, True)
    print(f"{tracks:,} tracks: strict {strict / 1e6:.1f} MB, compatible after the pass {compat / 1e6:.1f} MB "
          f"({took:.1f} s): {(compat - strict) / tracks:.0f} B a track over strict")
    if args.baseline_bin:
        name, _, value = args.baseline_env.partition("=")
        base, _ = measure(args.baseline_bin, args.tree, True, {name: value} if name else None)
        print(f"compatible without the pass {base / 1e6:.1f} MB ({(base - strict) / tracks:.0f} B a track over "
              f"strict): the media fields {(compat - base) / tracks:.0f} B a track")


if __name__ == "__main__":
    main()
