// The web client: its built files served under "/app/" from one directory,
// on the API's own origin, so the session cookie works as it is.
#pragma once

#include <string>

#include "Platform/Router/Router.hpp"

namespace Api {

// Registers on the root router:
//  - "/app" (any method): 301 to "/app/", query kept.
//  - "/app/" and below, GET and HEAD (others 405): "/app/" serves
//    index.html, any other path the file of that name below `directory`
//    (Platform::FileServer: never a directory listing, never a symbolic
//    link, never above the directory; else 404). A path holding ".." is
//    cleaned by the router before it gets here (301), like every path.
// Every reply carries a strict Content-Security-Policy (scripts, styles,
// connections and images only from this origin, images also from blob:,
// no framing), "X-Content-Type-Options: nosniff", "Referrer-Policy:
// no-referrer", "Cross-Origin-Opener-Policy: same-origin" and
// "X-Frame-Options: DENY". An existing file whose name carries the build's
// content hash ("main-7H2K4QZX.js") may be cached for a year; everything
// else, index.html included, is "Cache-Control: no-cache".
// An empty `directory` is WebAppDir().
void InitWebApp(Platform::Router& router, std::string directory);

// Where the built files are when no setting names them: "app" beside the
// executable (a build tree's build/app), else "../share/quorvel/app" from
// it (the package's /usr/share/quorvel/app). The first that is a directory;
// the second when neither is.
std::string WebAppDir();

}  // namespace Api
