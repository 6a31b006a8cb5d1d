// Serves the regular files of one directory over HTTP: conditional requests,
// byte ranges, content types. Read-only; never lists a directory.
#pragma once

#include <string>
#include <string_view>

#include "Platform/Http/Request.hpp"

namespace Platform {

class FileServer {
 public:
  // `rootDirectory` need not exist yet; it is opened anew for every request.
  explicit FileServer(std::string rootDirectory);

  // Answers `request` with the entry `name` of the root directory, where
  // `name` is the decoded request path after the route's prefix. A "/" is put
  // in front and "." and ".." are resolved lexically, never above the root;
  // symbolic links are never followed below the root.
  //
  // - A path ending in "/index.html": 301 to "./" (query kept).
  // - Missing entries, directories (the root included) and anything that is
  //   not a regular file: 404 "404 page not found". Access denied: 403
  //   "403 Forbidden". Other failures: 500 "500 Internal Server Error".
  // - A file named with a trailing "/": 301 to "../" and its name.
  // - A file: Last-Modified (unless the time is the epoch), conditional
  //   requests (If-Match, If-Unmodified-Since, If-None-Match,
  //   If-Modified-Since, If-Range by date), the content type by extension or
  //   by sniffing, Accept-Ranges, and 200, 206 (one range, or
  //   multipart/byteranges for several) or 416. A Range field of more than
  //   200 ranges, or of ranges longer together than the file, is ignored:
  //   the whole file with 200. File bytes are never read into memory: whole
  //   files, single ranges and each range of a multipart body are handed to
  //   ResponseWriter::WriteFile.
  //
  // HEAD gets the same status and headers (the server drops the body); every
  // other method is answered like GET.
  void Serve(Http::ResponseWriter& writer, Http::Request& request, std::string_view name) const;

  // As Serve, without the redirect of a name ending in "/index.html": for a
  // name the caller chose itself (a directory's page), not one from the path.
  void ServeNamed(Http::ResponseWriter& writer, Http::Request& request,
                  std::string_view name) const;

 private:
  int rootDirectory(bool afresh) const;

  std::string root_;
};

}  // namespace Platform
