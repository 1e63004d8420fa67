#!/usr/bin/env python3
"""Makes the demo library: three small albums of generated tones with real tags
(titles, artists, album artist, track and disc numbers, year, genre), a cover.jpg
beside one album, a picture embedded in the files of another, and synced lyrics
in an .lrc file beside one track.

    make_demo_library.py OUTDIR

Uses the Python standard library and the ffmpeg command only. The library is made
in a folder beside OUTDIR and renamed to OUTDIR when complete, so an interrupted
run leaves no half library behind. Fails when OUTDIR exists."""

import concurrent.futures
import os
import shutil
import subprocess
import sys

# Each album: folder, tags shared by its tracks, the picture it shows ("folder":
# cover.jpg beside the files, "embedded": in every file, None) and its tracks as
# (file name, title, artist, track, disc, seconds, chord in Hz).
ALBUMS = [
    {
        "folder": "Lumen Quartet/Harbour Lights",
        "album": "Harbour Lights", "album_artist": "Lumen Quartet", "date": "2019", "genre": "Jazz",
        "picture": "folder", "colors": ("0x1d3557", "0xe9c46a"),
        "tracks": [
            ("01 - Morning Tide.flac", "Morning Tide", "Lumen Quartet", "1/3", "1/1", 24, (220.0, 277.2, 329.6)),
            ("02 - Lantern Walk.flac", "Lantern Walk", "Lumen Quartet feat. Ines Moreau", "2/3", "1/1", 31,
             (246.9, 311.1, 370.0)),
            ("03 - Last Ferry.flac", "Last Ferry", "Lumen Quartet", "3/3", "1/1", 19, (196.0, 246.9, 293.7)),
        ],
    },
    {
        "folder": "Marisol Vega/Paper Satellites",
        "album": "Paper Satellites", "album_artist": "Marisol Vega", "date": "2021", "genre": "Electronic",
        "picture": "embedded", "colors": ("0x6a040f", "0xffba08"),
        "tracks": [
            ("01 - Orbit.mp3", "Orbit", "Marisol Vega", "1/2", "1/1", 27, (261.6, 329.6, 392.0)),
            ("02 - Weightless.mp3", "Weightless", "Marisol Vega", "2/2", "1/1", 22, (293.7, 370.0, 440.0)),
        ],
    },
    {
        "folder": "The Night Orchestra/Long Way Home",
        "album": "Long Way Home", "album_artist": "The Night Orchestra", "date": "2008", "genre": "Classical",
        "picture": None,
        "tracks": [
            ("CD1/01 - Overture.ogg", "Overture", "The Night Orchestra", "1/2", "1/2", 20, (174.6, 220.0, 261.6)),
            ("CD1/02 - Crossing.ogg", "Crossing", "The Night Orchestra", "2/2", "1/2", 18, (196.0, 233.1, 293.7)),
            ("CD2/01 - Homecoming.ogg", "Homecoming", "The Night Orchestra", "1/1", "2/2", 25, (220.0, 261.6, 329.6)),
        ],
    },
]

# Synced lyrics beside one track, as the .lrc file of the same name.
LYRICS_TRACK = "Lumen Quartet/Harbour Lights/01 - Morning Tide.flac"
LYRICS = [(2000, "Grey water under the pier"), (8000, "the first boat leaves at six"),
          (14000, "and the gulls are already awake"), (20000, "Morning tide")]


def lrc_text():
    lines = ["[ar:Lumen Quartet]", "[ti:Morning Tide]"]
    for ms, text in LYRICS:
        lines.append("[%02d:%02d.%02d]%s" % (ms // 60000, ms // 1000 % 60, ms % 1000 // 10, text))
    return "\n".join(lines) + "\n"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True,
                   stdin=subprocess.DEVNULL, timeout=120)


def picture(path, colors, seed):
    ffmpeg("-f", "lavfi", "-i", f"gradients=s=500x500:c0={colors[0]}:c1={colors[1]}:seed={seed}",
           "-frames:v", "1", "-q:v", "3", path)


def track_args(album, track, picture_path):
    name, title, artist, number, disc, seconds, chord = track
    wave = "+".join(f"0.15*sin(2*PI*{f}*t)" for f in chord)
    args = ["-f", "lavfi", "-i", f"aevalsrc={wave}:s=44100:d={seconds}"]
    if picture_path:
        args += ["-i", picture_path, "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-id3v2_version", "3",
                 "-metadata:s:v", "comment=Cover (front)"]
    args += ["-af", f"afade=t=in:d=1,afade=t=out:st={seconds - 2}:d=2"]
    if name.endswith(".ogg"):
        args += ["-c:a", "libvorbis"]
    tags = {"title": title, "artist": artist, "album": album["album"], "album_artist": album["album_artist"],
            "track": number, "disc": disc, "date": album["date"], "genre": album["genre"]}
    for key, value in tags.items():
        args += ["-metadata", f"{key}={value}"]
    return args


def make(outdir):
    if os.path.exists(outdir):
        raise SystemExit(f"{outdir} exists already")
    work = outdir.rstrip("/") + ".part"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    pictures = os.path.join(work, ".pictures")
    os.makedirs(pictures)
    jobs = []
    for n, album in enumerate(ALBUMS):
        folder = os.path.join(work, album["folder"])
        os.makedirs(folder, exist_ok=True)
        embedded = None
        if album["picture"] == "folder":
            picture(os.path.join(folder, "cover.jpg"), album["colors"], n + 1)
        elif album["picture"] == "embedded":
            embedded = os.path.join(pictures, f"{n}.jpg")
            picture(embedded, album["colors"], n + 1)
        for track in album["tracks"]:
            out = os.path.join(folder, track[0])
            os.makedirs(os.path.dirname(out), exist_ok=True)
            jobs.append(track_args(album, track, embedded) + [out])
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for done in pool.map(lambda args: ffmpeg(*args), jobs):
            del done
    shutil.rmtree(pictures)
    with open(os.path.join(work, os.path.splitext(LYRICS_TRACK)[0] + ".lrc"), "w", encoding="utf-8") as f:
        f.write(lrc_text())
    os.rename(work, outdir)


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_demo_library.py OUTDIR")
    make(sys.argv[1])


if __name__ == "__main__":
    main()
