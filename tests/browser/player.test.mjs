// Drives headless Chromium through the test player page, once from the companion
// origin and once from an origin the server refuses, and prints one JSON report on
// standard output for tests/test_browser.py to check. What the browser did on the
// wire comes from two sources: Playwright's responses (status and request headers of
// the audio requests) and the DevTools network events, which alone show the CORS
// preflights and why a request was blocked.
//
// Environment:
//   LYRAVALE_CHROMIUM        the browser executable (default: chromium on PATH)
//   LYRAVALE_PAGE            the player page on the companion origin, with ?server=&token=
//   LYRAVALE_REFUSED_PAGE    the same page on a refused origin
//   LYRAVALE_SEARCHES        JSON array of search texts to run after the full listing
//   LYRAVALE_SCREENSHOT      where to write the PNG taken while a track plays
//
// Exit status 0 when every step ran (the report says what happened), 1 when a step
// could not run at all, 2 when the whole run took too long.
import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

const OVERALL_MS = 50000;
const started = Date.now();
const overall = setTimeout(() => {
  console.error(`browser test: gave up after ${OVERALL_MS} ms`);
  process.exit(2);
}, OVERALL_MS);

function findChromium() {
  if (process.env.LYRAVALE_CHROMIUM) return process.env.LYRAVALE_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("chromium not found on PATH (or set LYRAVALE_CHROMIUM)");
}

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// Records the page's network traffic to the library server.
async function watch(page, serverBase) {
  const log = { preflights: [], blocked: [], media: [] };
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const byId = new Map();
  cdp.on("Network.requestWillBeSent", (e) => {
    if (!e.request.url.startsWith(serverBase)) return;
    // A preflight's own event carries no type; its initiator names it.
    const preflight = e.type === "Preflight" || (e.initiator && e.initiator.type === "preflight");
    const entry = {
      url: e.request.url, method: e.request.method, type: preflight ? "Preflight" : e.type, headers: e.request.headers,
    };
    byId.set(e.requestId, entry);
    if (preflight) log.preflights.push(entry);
  });
  cdp.on("Network.responseReceived", (e) => {
    const entry = byId.get(e.requestId);
    if (!entry) return;
    entry.status = e.response.status;
    entry.responseHeaders = Object.fromEntries(
      Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
  });
  cdp.on("Network.loadingFailed", (e) => {
    const entry = byId.get(e.requestId);
    if (!entry) return;
    log.blocked.push({
      url: entry.url, method: entry.method, type: entry.type,
      errorText: e.errorText, corsError: e.corsErrorStatus ? e.corsErrorStatus.corsError : null,
    });
  });
  page.on("response", async (response) => {
    const request = response.request();
    if (!request.url().startsWith(serverBase + "/api/stream/")) return;
    const headers = await request.allHeaders().catch(() => request.headers());
    const replyHeaders = await response.allHeaders().catch(() => response.headers());
    log.media.push({
      url: request.url(),
      method: request.method(),
      range: headers.range || null,
      status: response.status(),
      contentRange: replyHeaders["content-range"] || null,
      contentType: replyHeaders["content-type"] || null,
      allowOrigin: replyHeaders["access-control-allow-origin"] || null,
    });
  });
  return log;
}

async function openPlayer(context, url) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  const serverBase = new URL(url).searchParams.get("server");
  const log = await watch(page, serverBase);
  await page.goto(url, { waitUntil: "load", timeout: 15000 });
  await page.waitForFunction(() => window.player !== undefined, null, { timeout: 5000 });
  return { page, log, errors };
}

async function main() {
  const pageUrl = need("LYRAVALE_PAGE");
  const refusedUrl = need("LYRAVALE_REFUSED_PAGE");
  const searches = JSON.parse(process.env.LYRAVALE_SEARCHES || "[]");
  const screenshot = need("LYRAVALE_SCREENSHOT");
  const executablePath = findChromium();

  const browser = await chromium.launch({
    executablePath,
    headless: true,
    timeout: 20000,
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required",
    ],
  });
  const report = { browser: browser.version(), executablePath };
  try {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });

    // The companion origin: everything works.
    const companion = await openPlayer(context, pageUrl);
    const p = companion.page;
    report.origin = await p.evaluate(() => location.origin);
    report.ping = await p.evaluate(() => window.player.ping());
    report.list = await p.evaluate(() => window.player.listTracks());
    report.searches = [];
    for (const q of searches) {
      report.searches.push({ q, reply: await p.evaluate((text) => window.player.listTracks(text), q) });
    }
    // Back to the full list, then play every track of it in turn.
    await p.evaluate(() => window.player.listTracks());
    const tracks = report.list.ok && report.list.body ? report.list.body.tracks : [];
    report.plays = [];
    for (const [i, t] of tracks.entries()) {
      const before = companion.log.media.length;
      const play = await p.evaluate((url) => window.player.play(url), t.stream);
      // Let a response event that arrived with the last frame be recorded.
      await p.waitForTimeout(50);
      play.media = companion.log.media.slice(before);
      report.plays.push(play);
      if (i === 0) {
        await p.screenshot({ path: screenshot, fullPage: true });
        report.screenshot = screenshot;
      }
    }
    report.companion = { preflights: companion.log.preflights, blocked: companion.log.blocked, pageErrors: companion.errors };

    // A refused origin: the same page, the same requests.
    const refused = await openPlayer(context, refusedUrl);
    const r = refused.page;
    const stream = tracks.length ? tracks[0].stream : null;
    report.refused = {
      origin: await r.evaluate(() => location.origin),
      ping: await r.evaluate(() => window.player.ping()),
      simple: stream ? await r.evaluate((url) => window.player.simpleGet(url), stream) : null,
      play: stream ? await r.evaluate((url) => window.player.playRefused(url), stream) : null,
    };
    await r.waitForTimeout(50);
    Object.assign(report.refused, {
      preflights: refused.log.preflights, blocked: refused.log.blocked, pageErrors: refused.errors,
    });
    await context.close();
  } finally {
    await browser.close();
  }
  report.elapsedMs = Date.now() - started;
  return report;
}

main().then(
  (report) => {
    clearTimeout(overall);
    process.stdout.write(JSON.stringify(report) + "\n");
  },
  (err) => {
    clearTimeout(overall);
    console.error(`browser test: ${err && err.stack ? err.stack : err}`);
    process.exit(1);
  },
);
