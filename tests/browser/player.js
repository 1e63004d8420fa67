// A stand-in for the companion web player's "My Music" tab: it finds the library
// server, lists and searches its tracks and plays one through an <audio> element,
// the way the real player does from its own origin. The server address and the
// passcode come from the page's query string (?server=...&token=...).
//
// Every function resolves to a plain object (never rejects), so that the driver
// can record what the browser allowed and refused.
"use strict";

const params = new URLSearchParams(location.search);
const server = params.get("server") || "";
const token = params.get("token") || "";

const $ = (id) => document.getElementById(id);

function describe(err) {
  return `${err && err.name}: ${err && err.message}`;
}

// One API call with the passcode in the header, which makes it a non-simple
// cross-origin request: the browser sends a preflight first.
async function api(path) {
  try {
    const reply = await fetch(server + path, { headers: { "X-Lyravale-Token": token } });
    const text = await reply.text();
    let body = null;
    try {
      body = JSON.parse(text);
    } catch (err) {
      body = null;
    }
    return { ok: true, status: reply.status, contentType: reply.headers.get("content-type"), text, body };
  } catch (err) {
    return { ok: false, error: describe(err) };
  }
}

async function ping() {
  const r = await api("/api/ping");
  $("status").textContent = r.ok && r.body
    ? `connected to ${server}: ${r.body.tracks} tracks`
    : `cannot reach ${server}: ${r.error || r.status}`;
  return r;
}

function showTracks(tracks) {
  const list = $("tracks");
  list.replaceChildren();
  for (const t of tracks) {
    const li = document.createElement("li");
    li.dataset.stream = t.stream;
    li.append(`${t.artist} \u2014 ${t.title} `);
    const album = document.createElement("span");
    album.className = "album";
    album.textContent = t.album ? `(${t.album})` : "";
    li.append(album);
    list.append(li);
  }
}

async function listTracks(q) {
  const r = await api("/api/tracks" + (q === undefined ? "" : "?q=" + encodeURIComponent(q)));
  if (r.ok && r.body && Array.isArray(r.body.tracks)) {
    showTracks(r.body.tracks);
    $("query").textContent = q === undefined ? "(none)" : JSON.stringify(q);
    $("found").textContent = String(r.body.tracks.length);
  }
  return r;
}

// A request that needs no preflight (the passcode in the query string only); from a
// refused origin the browser still hides the reply, since it lacks the allowance.
async function simpleGet(url) {
  try {
    const reply = await fetch(url);
    return { ok: true, status: reply.status };
  } catch (err) {
    return { ok: false, error: describe(err) };
  }
}

function mediaError(audio) {
  return audio.error ? { code: audio.error.code, message: audio.error.message } : null;
}

// Waits for one of the audio element's events, or for the first media error.
function once(audio, event, timeoutMs) {
  return new Promise((resolve) => {
    const done = (what) => {
      clearTimeout(timer);
      audio.removeEventListener(event, onEvent);
      audio.removeEventListener("error", onError);
      resolve(what);
    };
    const onEvent = () => done(event);
    const onError = () => done("error");
    const timer = setTimeout(() => done("timeout"), timeoutMs);
    audio.addEventListener(event, onEvent);
    audio.addEventListener("error", onError);
  });
}

// Plays the stream URL: waits for its metadata, seeks to the middle, plays, and
// waits until the playback position has moved on by `advance` seconds.
async function play(url, advance = 0.6, timeoutMs = 15000) {
  const audio = $("audio");
  const started = performance.now();
  const result = { url, duration: null, seekTo: null, reached: null, error: null, step: "load" };
  for (const li of $("tracks").children) li.classList.toggle("playing", li.dataset.stream === url);
  audio.pause();
  audio.src = url;
  if (audio.readyState < HTMLMediaElement.HAVE_METADATA) {
    const got = await once(audio, "loadedmetadata", timeoutMs);
    if (got !== "loadedmetadata") return { ...result, error: mediaError(audio), step: got };
  }
  result.duration = audio.duration;
  result.seekTo = audio.duration / 2;
  result.step = "seek";
  const seeked = once(audio, "seeked", timeoutMs);
  audio.currentTime = result.seekTo;
  const got = await seeked;
  if (got !== "seeked") return { ...result, error: mediaError(audio), step: got };
  result.step = "play";
  try {
    await audio.play();
  } catch (err) {
    return { ...result, error: { code: -1, message: describe(err) } };
  }
  while (audio.currentTime < result.seekTo + advance) {
    if (audio.error) break;
    if (performance.now() - started > timeoutMs) {
      result.step = "timeout";
      break;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  if (result.step === "play") result.step = "done";
  result.reached = audio.currentTime;
  result.error = mediaError(audio);
  result.paused = audio.paused;
  $("playback").textContent =
    `playing ${audio.currentTime.toFixed(2)} s of ${audio.duration.toFixed(2)} s (seeked to ${result.seekTo.toFixed(2)} s)`;
  return result;
}

// Tries the stream URL from this page and reports how the media element failed.
async function playRefused(url, timeoutMs = 10000) {
  const audio = $("audio");
  audio.pause();
  audio.src = url;
  const got = await once(audio, "loadedmetadata", timeoutMs);
  return { event: got, error: mediaError(audio) };
}

window.player = { server, ping, listTracks, simpleGet, play, playRefused };
