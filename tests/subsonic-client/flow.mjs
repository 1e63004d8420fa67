// The Feishin-like flow through the npm subsonic-api client with its default token
// authentication: log in, list the extensions, walk artists, albums and songs,
// and stream every song. Prints one JSON report on standard output; the Python
// test (tests/test_subsonic_client.py) starts the server and checks the report.
import { SubsonicAPI } from "subsonic-api";

const url = process.env.LYRAVALE_URL;
const password = process.env.LYRAVALE_PASSWORD;

function client(extra) {
  return new SubsonicAPI({ url, auth: { username: "feishin", password }, ...extra });
}

async function walk(api) {
  const artists = [];
  const index = (await api.getArtists()).artists.index;
  for (const group of index) {
    for (const artist of group.artist) {
      const full = (await api.getArtist({ id: artist.id })).artist;
      const albums = [];
      for (const album of full.album) {
        const a = (await api.getAlbum({ id: album.id })).album;
        albums.push({ id: a.id, name: a.name, songCount: a.songCount, songs: a.song });
      }
      artists.push({ id: artist.id, name: artist.name, albums });
    }
  }
  return artists;
}

const report = {};
// The default: a fresh salt for every request.
const fresh = client();
report.ping = await fresh.ping();
report.extensions = (await fresh.getOpenSubsonicExtensions()).openSubsonicExtensions;
report.artists = await walk(fresh);
report.streams = [];
for (const artist of report.artists) {
  for (const album of artist.albums) {
    for (const song of album.songs) {
      const res = await fresh.stream({ id: song.id });
      const bytes = Buffer.from(await res.arrayBuffer());
      report.streams.push({ id: song.id, status: res.status, type: res.headers.get("content-type"),
                            hex: bytes.toString("hex") });
    }
  }
}
// Feishin keeps one salt for the whole session.
const reused = client({ reuseSalt: true });
report.reusedPings = [];
for (let i = 0; i < 3; i++) report.reusedPings.push((await reused.ping()).status);
report.reusedArtists = (await walk(reused)).length;
// The formPost extension: every parameter in a POST form body.
report.posted = (await walk(client({ post: true }))).length;
// An API key instead of a user and token.
report.apiKeyPing = await new SubsonicAPI({ url, auth: { apiKey: password } }).ping();
report.wrongPing = await new SubsonicAPI({ url, auth: { username: "x", password: "wrong" } }).ping();
process.stdout.write(JSON.stringify(report));
