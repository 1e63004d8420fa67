#!/usr/bin/env python3
"""Makes the media reader's test fixtures: a few seconds of sine tone in every
format the reader supports, with known tags and pictures, and a set of bad files
(empty, truncated, mislabelled, random, text, lying sizes, broken texts).

    make_fixtures.py OUTDIR

Writes the files and OUTDIR/expected.json, which lists for every file what the
reader must report. Uses the Python standard library and the ffmpeg command only;
tags that ffmpeg cannot write (ID3v2.4 multiple values, USLT, ID3v2.2, ID3 chunks
in WAV, MP4 freeform items, invalid texts, several values of one Vorbis comment)
are built byte by byte here.

expected.json: {"durationToleranceMs": N, "files": [entry, ...]}. Each entry has
"file" and "result": "ok" (the reader must report the listed values), "none" (it
must report nothing) or "any" (either, as long as what it reports is sane). Only
the keys an entry lists are checked; "genres", "replayGain" and "pictures" are
compared whole (a ReplayGain value not listed must be absent), and a picture
lists its type, mime and size in bytes. An entry's own "durationToleranceMs"
replaces the file-wide one for its "durationMs".
"""

import base64
import concurrent.futures
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

DURATION_TOLERANCE_MS = 1000


# ---- ffmpeg -----------------------------------------------------------------


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args],
                   check=True, stdin=subprocess.DEVNULL)


def encoders():
    out = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[1] for line in out.splitlines()[1:] if len(line.split()) > 1}


def tone(seconds, rate=44100, freq=440):
    return ["-f", "lavfi", "-i", f"sine=frequency={freq}:sample_rate={rate}:duration={seconds}"]


def metadata(tags):
    args = []
    for key, value in tags.items():
        args += ["-metadata", f"{key}={value}"]
    return args


# ---- ID3v2 ------------------------------------------------------------------


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3_frame(fid, payload, version):
    if version == 2:
        return fid.encode() + len(payload).to_bytes(3, "big") + payload
    size = syncsafe(len(payload)) if version == 4 else struct.pack(">I", len(payload))
    return fid.encode() + size + b"\0\0" + payload


def id3_encode(text, encoding):
    if encoding == 0:
        return text.encode("latin-1"), b"\0"
    if encoding == 1:
        return b"\xff\xfe" + text.encode("utf-16-le"), b"\0\0"
    return text.encode("utf-8"), b"\0"


def id3_text(fid, values, version, encoding=None):
    """A text frame; several values are NUL-separated (ID3v2.4)."""
    if encoding is None:
        encoding = 3 if version == 4 else 1
    if isinstance(values, str):
        values = [values]
    parts = [id3_encode(v, encoding) for v in values]
    nul = parts[0][1]
    return id3_frame(fid, bytes([encoding]) + nul.join(p for p, _ in parts), version)


def id3_txxx(desc, value, version):
    encoding = 3 if version == 4 else 1
    d, nul = id3_encode(desc, encoding)
    v, _ = id3_encode(value, encoding)
    return id3_frame("TXX" if version == 2 else "TXXX", bytes([encoding]) + d + nul + v, version)


def id3_uslt(text, version, desc=""):
    encoding = 3 if version == 4 else 1
    d, nul = id3_encode(desc, encoding)
    t, _ = id3_encode(text, encoding)
    return id3_frame("ULT" if version == 2 else "USLT", bytes([encoding]) + b"eng" + d + nul + t, version)


def id3_apic(mime, ptype, data, version, desc=""):
    if version == 2:
        fmt = b"PNG" if mime == "image/png" else b"JPG"
        return id3_frame("PIC", b"\0" + fmt + bytes([ptype]) + desc.encode("latin-1") + b"\0" + data, version)
    return id3_frame("APIC", b"\0" + mime.encode() + b"\0" + bytes([ptype]) + desc.encode("latin-1") + b"\0" + data,
                     version)


def id3_tag(version, frames, padding=0):
    body = b"".join(frames) + b"\0" * padding
    return b"ID3" + bytes([version, 0, 0]) + syncsafe(len(body)) + body


def strip_id3v2(data):
    """The bytes after any ID3v2 tags at the front."""
    while data[:3] == b"ID3" and len(data) >= 10:
        size = ((data[6] & 0x7F) << 21) | ((data[7] & 0x7F) << 14) | ((data[8] & 0x7F) << 7) | (data[9] & 0x7F)
        footer = 10 if data[5] & 0x10 else 0
        data = data[10 + size + footer:]
    return data


# ---- FLAC and Vorbis comments ---------------------------------------------------


def flac_split(data):
    """The metadata blocks [(type, body)] of a FLAC file and its audio frames."""
    assert data[:4] == b"fLaC"
    blocks, i = [], 4
    while True:
        header = data[i]
        size = int.from_bytes(data[i + 1:i + 4], "big")
        blocks.append((header & 0x7F, data[i + 4:i + 4 + size]))
        i += 4 + size
        if header & 0x80:
            return blocks, data[i:]


def flac_join(blocks, audio):
    out = b"fLaC"
    for k, (btype, body) in enumerate(blocks):
        last = 0x80 if k == len(blocks) - 1 else 0
        out += bytes([btype | last]) + len(body).to_bytes(3, "big") + body
    return out + audio


def vorbis_comment(fields, vendor=b"fixture"):
    """A Vorbis comment body from [(key, value bytes or text)]."""
    out = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(fields))
    for key, value in fields:
        if isinstance(value, str):
            value = value.encode("utf-8")
        entry = key.encode("ascii") + b"=" + value
        out += struct.pack("<I", len(entry)) + entry
    return out


def flac_picture(ptype, mime, data, width=64, height=48, desc=""):
    d = desc.encode("utf-8")
    return (struct.pack(">I", ptype) + struct.pack(">I", len(mime)) + mime.encode() + struct.pack(">I", len(d)) + d +
            struct.pack(">IIII", width, height, 24, 0) + struct.pack(">I", len(data)) + data)


# ---- MP4 --------------------------------------------------------------------


def mp4_atoms(data, start, end):
    """[(type, offset, size)] of the atoms between start and end."""
    out, i = [], start
    while i + 8 <= end:
        size = struct.unpack(">I", data[i:i + 4])[0]
        assert size >= 8, "64-bit or open-ended atoms are not expected here"
        out.append((bytes(data[i + 4:i + 8]), i, size))
        i += size
    return out


def mp4_freeform(name, value):
    def atom(kind, body):
        return struct.pack(">I", 8 + len(body)) + kind + body
    return atom(b"----", atom(b"mean", b"\0\0\0\0com.apple.iTunes") + atom(b"name", b"\0\0\0\0" + name.encode()) +
                atom(b"data", struct.pack(">II", 1, 0) + value.encode("utf-8")))


def mp4_add_freeform(data, items):
    """Appends iTunes freeform items to moov/udta/meta/ilst. The moov atom must
    follow the media data, so no chunk offset moves."""
    data = bytearray(data)
    top = {kind: (off, size) for kind, off, size in mp4_atoms(data, 0, len(data))}
    assert top[b"moov"][0] > top[b"mdat"][0], "moov must follow mdat"
    path, start, end = [], 0, len(data)
    for kind, header in ((b"moov", 8), (b"udta", 8), (b"meta", 12), (b"ilst", 8)):
        off, size = next((o, s) for k, o, s in mp4_atoms(data, start, end) if k == kind)
        path.append(off)
        start, end = off + header, off + size
    extra = b"".join(mp4_freeform(n, v) for n, v in items)
    data[end:end] = extra
    for off in path:
        size = struct.unpack(">I", data[off:off + 4])[0]
        data[off:off + 4] = struct.pack(">I", size + len(extra))
    return bytes(data)


# ---- WAV --------------------------------------------------------------------


def wav_add_chunk(data, kind, body):
    pad = b"\0" if len(body) % 2 else b""
    out = data + kind + struct.pack("<I", len(body)) + body + pad
    return out[:4] + struct.pack("<I", len(out) - 8) + out[8:]


# ---- the fixtures -------------------------------------------------------------


def build(out, tmp):
    have = encoders()

    def t(name):
        return os.path.join(tmp, name)

    def o(name):
        return os.path.join(out, name)

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def write(name, data):
        with open(o(name), "wb") as f:
            f.write(data)

    # Pictures first: the audio files embed them.
    ffmpeg("-f", "lavfi", "-i", "color=c=0x3050a0:s=64x48", "-frames:v", "1", t("cover.jpg"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=s=32x32", "-frames:v", "1", t("back.png"))
    cover, back = read(t("cover.jpg")), read(t("back.png"))
    front_jpeg = {"type": 3, "mime": "image/jpeg", "size": len(cover)}
    back_png = {"type": 4, "mime": "image/png", "size": len(back)}

    cover_in = ["-i", t("cover.jpg"), "-map", "0:a", "-map", "1:v", "-c:v", "copy"]
    front_comment = ["-metadata:s:v", "comment=Cover (front)"]
    picture_block = base64.b64encode(flac_picture(3, "image/jpeg", cover)).decode()

    # Every ffmpeg call is independent; they run side by side.
    jobs = {
        "mp3_v23": tone(3) + cover_in + front_comment + [
            "-c:a", "libmp3lame", "-b:a", "128k", "-ac", "2", "-id3v2_version", "3"] + metadata({
                "title": "Blue in Green", "artist": "Miles Davis", "album": "Kind of Blue",
                "album_artist": "Miles Davis Sextet", "track": "3/5", "disc": "1/1", "date": "2001-05-02",
                "genre": "Jazz", "REPLAYGAIN_TRACK_GAIN": "-6.50 dB", "REPLAYGAIN_TRACK_PEAK": "0.988000",
                "REPLAYGAIN_ALBUM_GAIN": "-7.25 dB"}) + [t("mp3_v23.mp3")],
        # Audio without tags: the tags are written here by hand.
        "mp3_plain": tone(4, 48000) + ["-c:a", "libmp3lame", "-b:a", "160k", "-ac", "2", "-id3v2_version", "0",
                                       t("mp3_plain.mp3")],
        "mp3_v1": tone(2, 22050) + ["-c:a", "libmp3lame", "-b:a", "64k", "-write_id3v1", "1"] + metadata({
            "title": "Old Tag", "artist": "Nobody", "album": "Attic", "date": "1999", "track": "4",
            "genre": "Blues"}) + [t("mp3_v1.mp3")],
        "m4a_aac": tone(5) + cover_in + ["-c:a", "aac", "-b:a", "96k", "-ac", "2", "-disposition:v",
                                          "attached_pic"] + metadata({
            "title": "Flamenco Sketches", "artist": "Miles Davis", "album": "Kind of Blue",
            "album_artist": "Various Artists", "track": "5/5", "disc": "2/2", "date": "1959",
            "genre": "Modal Jazz", "lyrics": "Line one\nLine two"}) + [t("m4a_aac.m4a")],
        "m4a_alac": tone(2) + ["-c:a", "alac", "-sample_fmt", "s32p"] + metadata({
            "title": "Lossless", "artist": "Apple", "track": "1", "date": "2010-10-10"}) + [o("m4a_alac.m4a")],
        "aac_id3": tone(4) + ["-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "adts", "-write_id3v2", "1"] +
                   metadata({"title": "Raw AAC", "artist": "ADTS Band", "album": "Streams", "track": "2/9",
                             "date": "2015", "genre": "Ambient",
                             "REPLAYGAIN_TRACK_GAIN": "+1.50 dB"}) + [o("aac_id3.aac")],
        "aac_ape": tone(3, 48000) + ["-c:a", "aac", "-b:a", "64k", "-f", "adts", "-write_apetag", "1"] + metadata({
            "title": "APE Tagged", "artist": "Monkey", "album": "Audio", "track": "6", "year": "2020",
            "genre": "Noise"}) + [o("aac_ape.aac")],
        "aac_plain": tone(2, 32000) + ["-c:a", "aac", "-f", "adts", t("aac_plain.aac")],
        "flac": tone(3) + cover_in + front_comment + ["-c:a", "flac", "-ac", "2", "-disposition:v",
                                                      "attached_pic"] + metadata({
            "title": "So What", "artist": "Miles Davis", "album": "Kind of Blue", "album_artist": "Miles Davis",
            "track": "1/5", "disc": "1/1", "date": "1959-08-17", "genre": "Jazz", "lyrics": "So what?",
            "REPLAYGAIN_TRACK_GAIN": "-2.00 dB", "REPLAYGAIN_TRACK_PEAK": "0.5"}) + [t("flac.flac")],
        "flac24": tone(2, 48000) + ["-c:a", "flac", "-sample_fmt", "s32", t("flac24.flac")],
        "flac_id3": tone(4) + ["-c:a", "flac"] + metadata({"title": "Vorbis Title", "artist": "Vorbis Artist",
                                                           "date": "2003"}) + [t("flac_id3.flac")],
        "vorbis": tone(5) + ["-c:a", "libvorbis", "-ac", "2"] + metadata({
            "title": "Ogg Vorbis", "artist": "Xiph", "album": "Containers", "album_artist": "Xiph.Org",
            "track": "3", "TRACKTOTAL": "8", "disc": "1", "DISCTOTAL": "2", "date": "2004-02-29", "genre": "Rock",
            "lyrics": "Vorbis lyrics", "REPLAYGAIN_ALBUM_GAIN": "-8.00 dB", "REPLAYGAIN_ALBUM_PEAK": "1.05",
            "METADATA_BLOCK_PICTURE": picture_block}) + [o("vorbis.ogg")],
        "opus": tone(3, 48000) + ["-c:a", "libopus", "-b:a", "64k", "-ac", "2"] + metadata({
            "title": "Opus Song", "artist": "Codec", "album": "Low Latency", "track": "11/12", "date": "2012",
            "genre": "Speech", "R128_TRACK_GAIN": "-2048", "UNSYNCEDLYRICS": "Opus words"}) + [o("opus.opus")],
        "oggflac": tone(2) + ["-c:a", "flac", "-f", "ogg"] + metadata({
            "title": "FLAC in Ogg", "artist": "Xiph", "track": "1/1", "date": "2009"}) + [o("oggflac.oga")],
        "wav_info": tone(2) + ["-c:a", "pcm_s16le", "-ac", "2"] + metadata({
            "title": "Wave Info", "artist": "RIFF", "album": "Chunks", "date": "2001-05-02", "genre": "Classical",
            "track": "1/3"}) + [o("wav_info.wav")],
        "wav24": tone(3, 48000) + ["-c:a", "pcm_s24le", "-ac", "2", "-bitexact", t("wav24.wav")],
        # Lengths that are not whole seconds, in formats that store them exactly.
        "wav_frac": tone(2.6) + ["-c:a", "pcm_s16le"] + metadata({"title": "Two Point Six"}) + [o("wav_frac.wav")],
        "flac_frac": tone(4.4) + ["-c:a", "flac"] + metadata({"title": "Four Point Four"}) + [o("flac_frac.flac")],
    }
    if "libspeex" in have:
        jobs["speex"] = tone(4, 16000) + ["-c:a", "libspeex"] + metadata({
            "title": "Speex Talk", "artist": "Voice", "track": "2", "date": "2006"}) + [o("speex.spx")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for f in [pool.submit(ffmpeg, *args) for args in jobs.values()]:
            f.result()

    files = []

    def expect(name, result="ok", **values):
        files.append({"file": name, "result": result, **values})

    # MP3 with ID3v2.3 written by ffmpeg (TYER and TDAT, TXXX, APIC).
    shutil.copy(t("mp3_v23.mp3"), o("mp3_v23.mp3"))
    expect("mp3_v23.mp3", format="mp3", durationMs=3000, sampleRate=44100, channels=2, bitRate=128, bitDepth=0,
           title="Blue in Green", artist="Miles Davis", album="Kind of Blue", albumArtist="Miles Davis Sextet",
           track=3, trackTotal=5, disc=1, discTotal=1, year=2001, genres=["Jazz"],
           replayGain={"trackGain": -6.5, "trackPeak": 0.988, "albumGain": -7.25}, lyrics="",
           pictures=[front_jpeg])

    plain = read(t("mp3_plain.mp3"))
    # ID3v2.4 by hand: UTF-8, several values, a numeric genre, USLT, and the back
    # cover before the front one.
    lyrics = "[00:01.00]First line\n[00:02.00]Second line"
    v24 = id3_tag(4, [
        id3_text("TIT2", "Ünïcödé Title ♫", 4),
        id3_text("TPE1", ["Artist One", "Artist Two"], 4),
        id3_text("TALB", "Album Ω", 4),
        id3_text("TPE2", "Album Artist", 4),
        id3_text("TRCK", "7/12", 4),
        id3_text("TPOS", "2/3", 4),
        id3_text("TDRC", "1987-06-05", 4),
        id3_text("TCON", ["Electronic", "31", "Electronic"], 4),
        id3_txxx("REPLAYGAIN_TRACK_GAIN", "-3.20 dB", 4),
        id3_txxx("replaygain_album_gain", "-4.10 dB", 4),
        id3_txxx("REPLAYGAIN_TRACK_PEAK", "0.912345", 4),
        id3_uslt(lyrics, 4),
        id3_apic("image/png", 4, back, 4, "back"),
        id3_apic("image/jpeg", 3, cover, 4, "front"),
    ], padding=256)
    write("mp3_v24.mp3", v24 + plain)
    expect("mp3_v24.mp3", format="mp3", durationMs=4000, sampleRate=48000, channels=2, bitRate=160,
           title="Ünïcödé Title ♫", artist="Artist One; Artist Two", album="Album Ω", albumArtist="Album Artist",
           track=7, trackTotal=12, disc=2, discTotal=3, year=1987, genres=["Electronic", "Trance"],
           replayGain={"trackGain": -3.2, "albumGain": -4.1, "trackPeak": 0.912345}, lyrics=lyrics,
           pictures=[front_jpeg, back_png])

    # ID3v2.2 by hand: three-letter frames, "(17)" for Rock, a PIC frame.
    v22 = id3_tag(2, [
        id3_text("TT2", "Version Two", 2, encoding=0),
        id3_text("TP1", "Early Tagger", 2, encoding=0),
        id3_text("TAL", "Legacy", 2, encoding=0),
        id3_text("TRK", "9/10", 2, encoding=0),
        id3_text("TYE", "1998", 2, encoding=0),
        id3_text("TCO", "(17)", 2, encoding=0),
        id3_apic("image/jpeg", 3, cover, 2),
    ])
    write("mp3_v22.mp3", v22 + plain)
    expect("mp3_v22.mp3", format="mp3", durationMs=4000, sampleRate=48000, channels=2, title="Version Two",
           artist="Early Tagger", album="Legacy", track=9, trackTotal=10, year=1998, genres=["Rock"],
           pictures=[front_jpeg])

    # ID3v1 only: ffmpeg writes it beside an ID3v2 tag, which goes.
    write("mp3_v1.mp3", strip_id3v2(read(t("mp3_v1.mp3"))))
    expect("mp3_v1.mp3", format="mp3", durationMs=2000, sampleRate=22050, channels=1, bitRate=64, title="Old Tag",
           artist="Nobody", album="Attic", track=4, year=1999, genres=["Blues"], pictures=[])

    # M4A with a cover, ©lyr lyrics and ReplayGain as iTunes freeform items.
    write("m4a_aac.m4a", mp4_add_freeform(read(t("m4a_aac.m4a")), [
        ("replaygain_track_gain", "-5.10 dB"), ("REPLAYGAIN_TRACK_PEAK", "0.7"),
        ("replaygain_album_gain", "-5.60 dB")]))
    expect("m4a_aac.m4a", format="m4a", durationMs=5000, sampleRate=44100, channels=2, bitDepth=0,
           title="Flamenco Sketches", artist="Miles Davis", album="Kind of Blue", albumArtist="Various Artists",
           track=5, trackTotal=5, disc=2, discTotal=2, year=1959, genres=["Modal Jazz"],
           replayGain={"trackGain": -5.1, "trackPeak": 0.7, "albumGain": -5.6}, lyrics="Line one\nLine two",
           pictures=[front_jpeg])
    expect("m4a_alac.m4a", format="m4a", durationMs=2000, sampleRate=44100, channels=1, bitDepth=24,
           title="Lossless", artist="Apple", track=1, trackTotal=0, year=2010, pictures=[])

    expect("aac_id3.aac", format="aac", durationMs=4000, sampleRate=44100, channels=2, title="Raw AAC",
           artist="ADTS Band", album="Streams", track=2, trackTotal=9, year=2015, genres=["Ambient"],
           replayGain={"trackGain": 1.5})
    expect("aac_ape.aac", format="aac", durationMs=3000, sampleRate=48000, channels=1, title="APE Tagged",
           artist="Monkey", album="Audio", track=6, year=2020, genres=["Noise"])
    # Raw AAC with no tag at all, and an ID3v2 tag with a cover in front of it.
    aac_plain = read(t("aac_plain.aac"))
    write("aac_plain.aac", aac_plain)
    expect("aac_plain.aac", format="aac", durationMs=2000, sampleRate=32000, channels=1, title="", pictures=[])
    write("aac_cover.aac", id3_tag(3, [id3_text("TIT2", "Covered", 3), id3_apic("image/jpeg", 3, cover, 3)])
          + aac_plain)
    expect("aac_cover.aac", format="aac", durationMs=2000, sampleRate=32000, channels=1, title="Covered",
           pictures=[front_jpeg])

    flac = read(t("flac.flac"))
    write("flac.flac", flac)
    expect("flac.flac", format="flac", durationMs=3000, sampleRate=44100, channels=2, bitDepth=16,
           title="So What", artist="Miles Davis", album="Kind of Blue", albumArtist="Miles Davis", track=1,
           trackTotal=5, disc=1, discTotal=1, year=1959, genres=["Jazz"], lyrics="So what?",
           replayGain={"trackGain": -2.0, "trackPeak": 0.5}, pictures=[front_jpeg])
    # The same bytes under an MP3 name: the content decides.
    write("flac_named.mp3", flac)
    expect("flac_named.mp3", format="flac", durationMs=3000, sampleRate=44100, channels=2, bitDepth=16,
           title="So What", pictures=[front_jpeg])

    # 24-bit FLAC with a Vorbis comment written by hand: several genres and artists,
    # separate totals, every ReplayGain value, two pictures (back first).
    blocks, audio = flac_split(read(t("flac24.flac")))
    blocks = [b for b in blocks if b[0] not in (1, 4)] + [
        (4, vorbis_comment([
            ("TITLE", "Many Values"), ("ARTIST", "First"), ("ARTIST", "Second"), ("ALBUM", "Multi"),
            ("ALBUM ARTIST", "Spaced Album Artist"), ("TRACKNUMBER", "4"), ("TRACKTOTAL", "10"),
            ("DISCNUMBER", "3"), ("DISCTOTAL", "4"), ("DATE", "2019"), ("GENRE", "Pop"), ("genre", "Rock"),
            ("GENRE", "Pop"), ("GENRE", ""), ("REPLAYGAIN_TRACK_GAIN", "-1.5 dB"),
            ("REPLAYGAIN_TRACK_PEAK", "0.25"), ("REPLAYGAIN_ALBUM_GAIN", "+0.75 dB"),
            ("REPLAYGAIN_ALBUM_PEAK", "0.5"), ("UNSYNCEDLYRICS", "Unsynced text")])),
        (6, flac_picture(4, "image/png", back, 32, 32)),
        (6, flac_picture(3, "image/jpeg", cover)),
    ]
    write("flac24.flac", flac_join(blocks, audio))
    expect("flac24.flac", format="flac", durationMs=2000, sampleRate=48000, channels=1, bitDepth=24,
           title="Many Values", artist="First; Second", album="Multi", albumArtist="Spaced Album Artist", track=4,
           trackTotal=10, disc=3, discTotal=4, year=2019, genres=["Pop", "Rock"],
           replayGain={"trackGain": -1.5, "trackPeak": 0.25, "albumGain": 0.75, "albumPeak": 0.5},
           lyrics="Unsynced text", pictures=[front_jpeg, back_png])

    # FLAC behind an ID3v2 tag: the Vorbis comment wins where both have a value,
    # the ID3 tag fills the rest.
    write("flac_id3.flac", id3_tag(3, [id3_text("TIT2", "ID3 Title", 3), id3_text("TPE2", "ID3 Album Artist", 3),
                                       id3_text("TCON", "Funk", 3)], padding=100) + read(t("flac_id3.flac")))
    expect("flac_id3.flac", format="flac", durationMs=4000, sampleRate=44100, channels=1, bitDepth=16,
           title="Vorbis Title", artist="Vorbis Artist", albumArtist="ID3 Album Artist", year=2003,
           genres=["Funk"])

    expect("vorbis.ogg", format="ogg-vorbis", durationMs=5000, sampleRate=44100, channels=2, title="Ogg Vorbis",
           artist="Xiph", album="Containers", albumArtist="Xiph.Org", track=3, trackTotal=8, disc=1, discTotal=2,
           year=2004, genres=["Rock"], lyrics="Vorbis lyrics", replayGain={"albumGain": -8.0, "albumPeak": 1.05},
           pictures=[front_jpeg])
    # R128_TRACK_GAIN -2048 is -8 dB to -23 LUFS, which is -3 dB to ReplayGain's -18.
    expect("opus.opus", format="ogg-opus", durationMs=3000, sampleRate=48000, channels=2, title="Opus Song",
           artist="Codec", album="Low Latency", track=11, trackTotal=12, year=2012, genres=["Speech"],
           replayGain={"trackGain": -3.0}, lyrics="Opus words", pictures=[])
    # ffmpeg leaves the sample count of the STREAMINFO in Ogg at 0.
    expect("oggflac.oga", format="ogg-flac", durationMs=2000, sampleRate=44100, channels=1, bitDepth=16,
           title="FLAC in Ogg", artist="Xiph", track=1, trackTotal=1, year=2009)
    if "speex" in jobs:
        expect("speex.spx", format="ogg-speex", durationMs=4000, sampleRate=16000, channels=1, title="Speex Talk",
               artist="Voice", track=2, year=2006)

    expect("wav_info.wav", format="wav", durationMs=2000, sampleRate=44100, channels=2, bitDepth=16,
           bitRate=1411, title="Wave Info", artist="RIFF", album="Chunks", track=1, trackTotal=3, year=2001,
           genres=["Classical"], pictures=[])
    # A 24-bit WAV with an ID3 chunk (ffmpeg does not write one): ID3v2.3 with a cover.
    wav_id3 = id3_tag(3, [
        id3_text("TIT2", "Wave ID3", 3), id3_text("TPE1", "Chunky", 3), id3_text("TALB", "RIFF Album", 3),
        id3_text("TPE2", "Chunk Artists", 3), id3_text("TRCK", "2/4", 3), id3_text("TPOS", "1/2", 3),
        id3_text("TYER", "2018", 3), id3_text("TCON", "(8)", 3), id3_txxx("REPLAYGAIN_TRACK_GAIN", "-9.99 dB", 3),
        id3_apic("image/jpeg", 3, cover, 3)])
    write("wav_id3.wav", wav_add_chunk(read(t("wav24.wav")), b"id3 ", wav_id3))
    expect("wav_id3.wav", format="wav", durationMs=3000, sampleRate=48000, channels=2, bitDepth=24,
           title="Wave ID3", artist="Chunky", album="RIFF Album", albumArtist="Chunk Artists", track=2,
           trackTotal=4, disc=1, discTotal=2, year=2018, genres=["Jazz"], replayGain={"trackGain": -9.99},
           pictures=[front_jpeg])

    # Lengths with a fraction of a second, checked to tens of milliseconds: read in
    # whole seconds they would come out 600 and 400 ms short.
    expect("wav_frac.wav", format="wav", durationMs=2600, durationToleranceMs=20, sampleRate=44100, channels=1,
           title="Two Point Six")
    expect("flac_frac.flac", format="flac", durationMs=4400, durationToleranceMs=20, sampleRate=44100, channels=1,
           title="Four Point Four")

    # ---- bad files ----
    write("empty.mp3", b"")
    expect("empty.mp3", "none")
    write("truncated.mp3", read(o("mp3_v23.mp3"))[:700])
    expect("truncated.mp3", "any")
    write("truncated.flac", flac[:700])
    expect("truncated.flac", "any")
    write("truncated.ogg", read(o("vorbis.ogg"))[:700])
    expect("truncated.ogg", "any")
    write("truncated.m4a", read(o("m4a_aac.m4a"))[:700])
    expect("truncated.m4a", "any")
    write("truncated.aac", aac_plain[:700])
    expect("truncated.aac", "any")
    write("random.m4a", random.Random(1234).randbytes(4096))
    expect("random.m4a", "none")
    write("random.mp3", random.Random(99).randbytes(8192))
    expect("random.mp3", "none")
    write("text.mp3", b"This is a text file, not audio.\n" * 64)
    expect("text.mp3", "none")
    write("id3_only.mp3", id3_tag(3, [id3_text("TIT2", "No Audio", 3)]) + b"Just some words after the tag.\n" * 40)
    expect("id3_only.mp3", "none")
    write("text.flac", b"fLaC and then nothing that looks like a STREAMINFO block" * 10)
    expect("text.flac", "none")
    # A frame that claims 2 GiB inside a tag of normal size: the frames before it
    # count, and the audio behind the tag is read.
    huge = b"APIC" + struct.pack(">I", 0x7FFFFFF0) + b"\0\0" + b"\0image/jpeg\0\x03\0" + cover
    write("huge_frame.mp3", id3_tag(3, [id3_text("TIT2", "Before Huge", 3), huge]) + plain)
    expect("huge_frame.mp3", format="mp3", durationMs=4000, sampleRate=48000, title="Before Huge", pictures=[])
    # A compressed frame that would expand to 1 MiB: it is skipped, not inflated,
    # and the frame after it is read.
    inflated = b"\x00" + b"A" * (1 << 20)
    packed = struct.pack(">I", len(inflated)) + zlib.compress(inflated, 9)
    write("compressed.mp3", id3_tag(3, [b"TIT2" + struct.pack(">I", len(packed)) + b"\x00\x80" + packed,
                                        id3_text("TPE1", "After Compressed", 3)]) + plain)
    expect("compressed.mp3", format="mp3", durationMs=4000, title="", artist="After Compressed")
    # A tag that claims 256 MiB in a file of a few kilobytes.
    lying = bytearray(id3_tag(4, [id3_text("TIT2", "Lying Size", 4)]))
    lying[6:10] = b"\x7f\x7f\x7f\x7f"
    write("huge_tag.mp3", bytes(lying) + plain)
    expect("huge_tag.mp3", "any")
    # Invalid texts: Latin-1 bytes in a UTF-8 frame, lone UTF-16 surrogates.
    bad = id3_tag(4, [
        id3_frame("TIT2", b"\x03Caf\xe9 au lait", 4),
        id3_frame("TPE1", b"\x01\xff\xfe" + "A".encode("utf-16-le") + b"\x00\xd8" + "B".encode("utf-16-le"), 4),
        id3_frame("TALB", b"\x02" + "X".encode("utf-16-be") + b"\xdc\x00", 4),
        id3_frame("TPE2", b"\x03\0\0Padded\0\0", 4),
    ])
    write("bad_text.mp3", bad + plain)
    expect("bad_text.mp3", format="mp3", durationMs=4000, title="Caf\ufffd au lait", artist="A\ufffdB",
           album="X\ufffd", albumArtist="Padded")
    blocks, audio = flac_split(flac)
    blocks = [b for b in blocks if b[0] != 4] + [
        (4, vorbis_comment([("TITLE", b"Caf\xe9"), ("ARTIST", b"\xff\xfeok"), ("ALBUM", b"trail\xe2\x82"),
                            ("GENRE", b"\xc3\xa9")]))]
    write("bad_text.flac", flac_join(blocks, audio))
    expect("bad_text.flac", format="flac", durationMs=3000, title="Caf\ufffd", artist="\ufffd\ufffdok",
           album="trail\ufffd\ufffd", genres=["é"])

    return files


def main():
    if len(sys.argv) != 2:
        print("usage: make_fixtures.py OUTDIR", file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="fixtures-") as tmp:
        files = build(out, tmp)
    names = {f["file"] for f in files}
    # Files of an earlier run that are no longer made go, so every file has an entry.
    for name in os.listdir(out):
        path = os.path.join(out, name)
        if name not in names and name != "expected.json":
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    # Written last, under a temporary name: its presence means the set is complete.
    with open(os.path.join(out, "expected.json.tmp"), "w", encoding="utf-8") as f:
        json.dump({"durationToleranceMs": DURATION_TOLERANCE_MS, "files": files}, f, ensure_ascii=False, indent=1)
    os.replace(os.path.join(out, "expected.json.tmp"), os.path.join(out, "expected.json"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
