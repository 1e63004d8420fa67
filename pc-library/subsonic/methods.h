// The Subsonic method handlers: the three fixed replies that let a client connect
// (ping, music folders, artist index) and the song methods (random songs, search,
// stream). Every handler except subsonicStream answers through writeSS.
//
// Handlers read the index through Library::current(), which holds the library lock
// only to copy the snapshot pointer, so they are safe from any thread and never
// hold the lock while a reply is built.
#pragma once

#include "pc-library/library/index.h"
#include "pc-library/subsonic/envelope.h"
#include "pc-library/web/http.h"

namespace lyravale::subsonic {

// One song per track of the installed index, in index order; the list is present
// (possibly empty) and its Owner keeps the snapshot it views alive, so it stays
// whole when a rescan installs another index.
ssSongs asSongs(const library::Library& lib);

// "/rest/ping.view": the envelope with no child.
void subsonicPing(web::Reply& reply, const web::Request& req);

// "/rest/getMusicFolders.view": one folder, ID 1, named "Lyravale".
void subsonicFolders(web::Reply& reply, const web::Request& req);

// "/rest/getIndexes.view": one index "M" holding one artist "folder" named "Lyravale".
void subsonicIndexes(web::Reply& reply, const web::Request& req);

// "/rest/getRandomSongs.view": every song of the library in index order. Reads no
// parameter but "f".
void subsonicRandom(const library::Library& lib, web::Reply& reply, const web::Request& req);

// "/rest/search3.view": the songs whose lower-cased "title artist album" contains
// the lower-cased "query" parameter (not trimmed; empty matches all), in index
// order. With no match the result list is absent.
void subsonicSearch(const library::Library& lib, web::Reply& reply, const web::Request& req);

// "/rest/stream.view": hands the "id" parameter, unchanged, to serveID.
void subsonicStream(const library::Library& lib, web::Reply& reply, const web::Request& req);

}  // namespace lyravale::subsonic
