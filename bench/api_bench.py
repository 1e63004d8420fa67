#!/usr/bin/env python3
"""Benchmarks of the native JSON API, run against the real binary on loopback.

(a) "/api/ping" requests per second under wrk with 64 keep-alive connections,
    beside nginx serving a static file of about the same size in the same run.
(b) "/api/tracks?q=..." latency (median and p99) over a generated library of
    100,000 tracks, for a rare word, a common word and a text that matches
    nothing, plus the time of the whole list for information.

Every reply that is measured is first checked against the result of
lower-casing every track's text anew in Python, and its SHA-256 is printed so
that runs before and after a change can be compared byte for byte.

Every process this script starts is stopped by its PID before it exits, and
every load run is bounded in time. Usage: api_bench.py --bin path/to/pc-library
"""

import argparse
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

TOKEN = "bench-token"
HEADER = f"X-Lyravale-Token: {TOKEN}"
RARE_WORD = "quetzal"
NO_MATCH = "xylophonic zebra"


# ---------------------------------------------------------------------------
# Processes and ports


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not start listening within {limit:.0f} s")


def stop(proc, sig=signal.SIGKILL):
    """Stops one process this script started, by its PID."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, sig)
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
    except ProcessLookupError:
        pass


def cpu_seconds(pid):
    """User and system CPU time of a process and of its direct children (nginx's workers)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == pid or int(fields[1]) == pid:
            total += (int(fields[11]) + int(fields[12])) / tick
    return total


def start_library(binary, music, log_path):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("LYRAVALE_")}
    log = open(log_path, "wb")
    proc = subprocess.Popen(
        [binary, "-music", music, "-listen", f"127.0.0.1:{port}", "-token", TOKEN],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, env=env)
    log.close()
    try:
        wait_for_port(port, proc, "pc-library", limit=120)
    except Exception:
        stop(proc)
        raise
    return proc, port


def start_nginx(tmp, body):
    """nginx with its own configuration on a free loopback port, serving `body`."""
    root = os.path.join(tmp, "www")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "ping.txt"), "wb") as f:
        f.write(body)
    port = free_port()
    # Temp paths only for the modules this nginx was built with.
    version = subprocess.run(["nginx", "-V"], capture_output=True, text=True, timeout=10).stderr
    temps = []
    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        flag = "client-body" if kind == "client_body" else kind
        if f"--http-{flag}-temp-path" in version:
            temps.append(f"  {kind}_temp_path {tmp}/{kind};")
    conf = "\n".join([
        "daemon off;",
        "user root;" if os.geteuid() == 0 else "",
        "worker_processes auto;",
        f"pid {tmp}/nginx.pid;",
        f"error_log {tmp}/nginx-error.log;",
        "events { worker_connections 1024; }",
        "http {",
        "  access_log off;",
        "  default_type text/plain;",
        *temps,
        "  server {",
        f"    listen 127.0.0.1:{port};",
        f"    root {root};",
        "  }",
        "}",
        "",
    ])
    conf_path = os.path.join(tmp, "nginx.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["nginx", "-p", tmp, "-e", f"{tmp}/nginx-error.log", "-c", conf_path],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc, "nginx")
    except Exception:
        stop(proc, signal.SIGTERM)
        raise
    return proc, port


# ---------------------------------------------------------------------------
# HTTP checks and wrk


def fetch(port, target, token=True, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target, headers={"X-Lyravale-Token": TOKEN} if token else {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def run_wrk(url, threads, conns, seconds, latency=False):
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--timeout", "10s", "-H", HEADER]
    if latency:
        cmd.append("--latency")
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    result = {"raw": out}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    result["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"(\d+) requests in", out)
    result["requests"] = int(m.group(1)) if m else 0
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        if m:
            result["p" + pct] = to_ms(m.group(1))
    problems = re.findall(r"(Non-2xx or 3xx responses: \d+|Socket errors: .*)", out)
    if problems:
        print("  wrk reports: " + "; ".join(problems), file=sys.stderr)
    return result


# ---------------------------------------------------------------------------
# The generated library

FIRST = ["Ada", "Bruno", "Clara", "Dmitri", "Elena", "Félix", "Greta", "Hugo", "Ines", "Jonas", "Kaja",
         "Lars", "Marta", "Nils", "Olga", "Pavel", "Quinn", "Rosa", "Sven", "Tilde", "Ugo", "Vera",
         "Wim", "Xenia", "Yusuf", "Zoë", "Émile", "Åsa", "Øystein", "Núria"]
LAST = ["Andersen", "Brightwater", "Castellano", "Dubois", "Eriksson", "Fontaine", "Grünewald", "Halloran",
        "Ivanova", "Jansen", "Kowalski", "Lindqvist", "Moreau", "Novak", "Okafor", "Petrov", "Quintero",
        "Rossi", "Sørensen", "Tanaka", "Urquhart", "Valdés", "Whitfield", "Yamada", "Zielinski"]
ADJ = ["Amber", "Broken", "Crimson", "Distant", "Electric", "Faded", "Golden", "Hollow", "Iron", "Jaded",
       "Kinetic", "Lunar", "Midnight", "Northern", "Open", "Pale", "Quiet", "Restless", "Silver", "Tidal",
       "Urban", "Velvet", "Wild", "Young", "Zero", "Bitter", "Cold", "Dusty", "Empty", "Fragile"]
NOUN = ["Harbour", "Engine", "Garden", "Mirror", "Signal", "River", "Static", "Canyon", "Lantern", "Orbit",
        "Meadow", "Circuit", "Ember", "Tide", "Echo", "Forest", "Station", "Horizon", "Avenue", "Desert",
        "Island", "Machine", "Ocean", "Parade", "Shadow", "Thunder", "Valley", "Window", "Bridge", "Comet"]
WORDS = ["love", "night", "rain", "fire", "heart", "dream", "city", "light", "road", "home", "summer", "winter",
         "blue", "gold", "storm", "stars", "dance", "ghost", "wire", "glass", "smoke", "paper", "stone", "wave",
         "moon", "sun", "lost", "found", "run", "fall", "rise", "burn", "drift", "hold", "break", "shine",
         "river", "street", "window", "morning", "evening", "silence", "thunder", "velvet", "neon", "echo",
         "shadow", "mirror", "ocean", "desert", "garden", "engine", "signal", "orbit", "lantern", "harbour",
         "café", "señorita", "über", "déjà vu", "naïve", "fjord", "kiss", "song", "letter", "train", "bell",
         "coffee", "island", "tiger", "wolf", "crow", "feather", "silver", "honey", "salt", "sugar", "iron",
         "candle", "tunnel", "mountain", "canyon", "valley", "comet", "planet", "satellite", "radio", "static",
         "machine", "heartbeat", "promise", "secret", "stranger", "daylight", "twilight", "sunrise", "sunset"]
EXTS = [".mp3"] * 14 + [".flac", ".flac", ".m4a", ".ogg", ".wav"]


def artist_name(rng, used):
    while True:
        form = rng.random()
        if form < 0.4:
            name = f"{rng.choice(FIRST)} {rng.choice(LAST)}"
        elif form < 0.7:
            name = f"The {rng.choice(ADJ)} {rng.choice(NOUN)}s"
        elif form < 0.85:
            name = f"{rng.choice(ADJ)} {rng.choice(NOUN)}"
        elif form < 0.95:
            name = f"{rng.choice(LAST)} & {rng.choice(LAST)}"
        else:
            name = f"DJ {rng.choice(NOUN)}"
        if name not in used:
            used.add(name)
            return name


# Title words follow a Zipf-like law, as in real catalogues: a few are everywhere,
# most are rare, and some word in the middle hits about 1% of the library.
WORD_WEIGHTS = [1 / (rank + 1) ** 0.9 for rank in range(len(WORDS))]


def title_text(rng):
    words = rng.choices(WORDS, WORD_WEIGHTS, k=rng.choice([2, 2, 3, 3, 4, 5]))
    text = " ".join(words)
    return text[0].upper() + text[1:] if rng.random() < 0.7 else text.title()


def make_rels(count, folders, seed=20240601):
    """About `count` relative paths in "Artist/Album/NN - Title.ext" form, `folders` album folders."""
    rng = random.Random(seed)
    per_album = count // folders
    albums_per_artist = 5
    used = set()
    rels = []
    for _ in range(folders // albums_per_artist):
        artist = artist_name(rng, used)
        album_names = set()
        for _ in range(albums_per_artist):
            while True:
                album = f"{rng.choice(ADJ)} {rng.choice(NOUN)}"
                if rng.random() < 0.2:
                    album += f" ({rng.randint(1970, 2024)})"
                if album not in album_names:
                    album_names.add(album)
                    break
            for n in range(1, per_album + 1):
                rels.append(f"{artist}/{album}/{n:02d} - {title_text(rng)}{rng.choice(EXTS)}")
    # The rare word goes into ten titles spread over the library.
    for i in rng.sample(range(len(rels)), 10):
        head, _, ext = rels[i].rpartition(".")
        rels[i] = f"{head} {RARE_WORD.capitalize()}.{ext}"
    return rels


def write_library(root, rels):
    for rel in rels:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))


def track_of(rel):
    """What the server knows of a three-part path: ID, title, artist, album."""
    artist, album, name = rel.split("/")
    title = name[: name.rfind(".")]
    return {"id": "library:" + hashlib.sha1(rel.encode()).hexdigest()[:16], "title": title,
            "artist": artist, "album": album, "search": f"{title} {artist} {album} {rel}".lower()}


def expected_ids(tracks, query):
    needle = query.strip().lower()
    return [t["id"] for t in tracks if needle in t["search"]]


def check_reply(port, query, tracks):
    """Fetches one search and checks it against a fresh lower-casing of every track."""
    target = "/api/tracks?q=" + urllib.parse.quote_plus(query) if query else "/api/tracks"
    status, body = fetch(port, target)
    if status != 200:
        raise RuntimeError(f"{target}: status {status}")
    got = json.loads(body)["tracks"]
    want = expected_ids(tracks, query)
    if [t["id"] for t in got] != want:
        raise RuntimeError(f"{target}: {len(got)} tracks in the reply, {len(want)} expected, or another order")
    by_id = {t["id"]: t for t in tracks}
    for t in got:
        ref = by_id[t["id"]]
        if (t["title"], t["artist"], t["album"]) != (ref["title"], ref["artist"], ref["album"]):
            raise RuntimeError(f"{target}: wrong fields for {t['id']}")
    # The stream URLs name the port of this run; the digest must not.
    digest = hashlib.sha256(body.replace(f"127.0.0.1:{port}".encode(), b"HOST")).hexdigest()[:16]
    return target, len(got), len(body), digest


# ---------------------------------------------------------------------------


def bench_ping(args, tmp):
    music = os.path.join(tmp, "small")
    write_library(music, ["Artist/Album/01 - Song.mp3", "Artist/Album/02 - Other.mp3", "Solo.mp3"])
    lyra = nginx = None
    try:
        lyra, lport = start_library(args.bin, music, os.path.join(tmp, "ping-server.log"))
        status, body = fetch(lport, "/api/ping")
        if status != 200 or json.loads(body) != {"app": "lyravale-library", "ok": True, "tracks": 3}:
            raise RuntimeError(f"/api/ping answered {status} {body!r}")
        nginx, nport = start_nginx(os.path.join(tmp, "nginx"), body)
        nstatus, nbody = fetch(nport, "/ping.txt", token=False)
        if nstatus != 200 or nbody != body:
            raise RuntimeError(f"nginx answered {nstatus} {nbody!r}")
        # The machine may be shared: rounds alternate, the best rate of each side
        # counts, and the server CPU time per request is shown as a steadier figure.
        best = {"lyravale": 0.0, "nginx": 0.0}
        cost = {"lyravale": [], "nginx": []}
        for r in range(args.rounds):
            line = []
            for side, proc, url in (("nginx", nginx, f"http://127.0.0.1:{nport}/ping.txt"),
                                    ("lyravale", lyra, f"http://127.0.0.1:{lport}/api/ping")):
                before = cpu_seconds(proc.pid)
                w = run_wrk(url, 4, 64, args.ping_seconds)
                used = (cpu_seconds(proc.pid) - before) / max(w["requests"], 1) * 1e6
                best[side] = max(best[side], w["rps"])
                cost[side].append(used)
                line.append(f"{'nginx' if side == 'nginx' else '/api/ping'} {w['rps']:,.0f} req/s ({used:.1f} us CPU/req)")
            print(f"  round {r + 1}: " + ", ".join(line))
        return best, {k: min(v) for k, v in cost.items()}, len(body)
    finally:
        stop(lyra)
        stop(nginx, signal.SIGTERM)  # the master stops its workers


def bench_search(args, tmp):
    music = os.path.join(tmp, "big")
    t0 = time.monotonic()
    rels = make_rels(args.tracks, args.folders)
    write_library(music, rels)
    made = time.monotonic() - t0
    avg_rel = sum(len(r.encode()) for r in rels) / len(rels)
    print(f"  library: {len(rels):,} files in {args.folders:,} album folders, relative paths of "
          f"{avg_rel:.0f} bytes on average, written in {made:.1f} s")
    tracks = [track_of(r) for r in sorted(rels, key=lambda r: r.encode())]

    # The common word: the candidate whose hits come nearest to 1% of the library.
    counts = {w: len(expected_ids(tracks, w)) for w in WORDS if " " not in w}
    common = min(counts, key=lambda w: abs(counts[w] - len(tracks) / 100))

    proc = None
    rows = []
    try:
        t0 = time.monotonic()
        proc, port = start_library(args.bin, music, os.path.join(tmp, "search-server.log"))
        status, body = fetch(port, "/api/ping")
        if json.loads(body)["tracks"] != len(rels):
            raise RuntimeError(f"the server indexed {json.loads(body)['tracks']} of {len(rels)} tracks")
        print(f"  server ready after {time.monotonic() - t0:.1f} s")
        for label, query, seconds in (("rare word", RARE_WORD, args.search_seconds),
                                      ("common word", common, args.search_seconds),
                                      ("no match", NO_MATCH, args.search_seconds),
                                      ("empty (whole list)", "", args.list_seconds)):
            target, hits, size, digest = check_reply(port, query, tracks)
            w = run_wrk(f"http://127.0.0.1:{port}{target}", 1, 1, seconds, latency=True)
            rows.append((label, query, hits, size, digest, w))
        return rows
    finally:
        stop(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="the pc-library binary (a Release build)")
    ap.add_argument("--tracks", type=int, default=100_000)
    ap.add_argument("--folders", type=int, default=2_000)
    ap.add_argument("--ping-seconds", type=int, default=10)
    ap.add_argument("--search-seconds", type=int, default=5)
    ap.add_argument("--list-seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3, help="ping rounds; the best of each side counts")
    ap.add_argument("--skip-ping", action="store_true")
    ap.add_argument("--skip-search", action="store_true")
    args = ap.parse_args()
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/setup.sh --bench")

    tmp = tempfile.mkdtemp(prefix="lyravale-api-bench-")
    try:
        print(f"machine: {os.cpu_count()} cores; binary: {args.bin}")
        if not args.skip_ping:
            print(f"(a) /api/ping vs nginx static file, wrk -t4 -c64 -d{args.ping_seconds}s")
            best, cost, size = bench_ping(args, tmp)
            ratio = best["lyravale"] / best["nginx"] if best["nginx"] else 0.0
            print(f"  body {size} bytes; best round of each side, least server CPU per request")
            print(f"  {'nginx static file':<22}{best['nginx']:>14,.0f} req/s {cost['nginx']:>8.1f} us CPU/req")
            print(f"  {'/api/ping':<22}{best['lyravale']:>14,.0f} req/s {cost['lyravale']:>8.1f} us CPU/req")
            print(f"  ratio {ratio:.2f}x nginx (target >= 0.80x): {'met' if ratio >= 0.8 else 'MISSED'}")
        if not args.skip_search:
            print(f"(b) /api/tracks search over {args.tracks:,} tracks, wrk -t1 -c1 --latency")
            rows = bench_search(args, tmp)
            print(f"  {'query':<30}{'hits':>8}{'bytes':>11}{'req/s':>9}{'median':>10}{'p99':>10}  sha256")
            for label, query, hits, size, digest, w in rows:
                name = f"{label} {query!r}" if query else label
                print(f"  {name:<30}{hits:>8,}{size:>11,}{w['rps']:>9,.0f}{w.get('p50', 0):>8.2f}ms"
                      f"{w.get('p99', 0):>8.2f}ms  {digest}")
            searches = [w.get("p50", 1e9) for label, query, *_rest, w in rows if query]
            worst = max(searches)
            print(f"  slowest search median {worst:.2f} ms (target < 5 ms): {'met' if worst < 5 else 'MISSED'}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
