// Replies as they go on the wire: the status line with the standard reason
// phrase, the header block the server completes around a handler's fields,
// and the one plain-text error reply that every layer of the server uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Platform/Http/Request.hpp"

namespace Platform::Http {

// What the reply needs to know of its request.
struct RequestInfo {
  bool head = false;
  bool keepAlive = true;
  unsigned version = 11;
};

// A reply ready for the wire: the head, and the body it refers to.
struct Reply {
  std::string head;                        // status line and header block
  std::unique_ptr<ResponseWriter> writer;  // the body
  bool sendBody = false;
  bool close = false;
};

// "HTTP/1.1 404 Not Found\r\n"; "status code 599" for an unknown status.
void AppendStatusLine(std::string& out, int status);
// "Name: value\r\n"; a line break in the value becomes a blank, so that no
// value can forge fields or a whole reply.
void AppendField(std::string& out, std::string_view name, std::string_view value);
// Whether the comma-separated `list` holds `token` (case-insensitive).
bool HasToken(std::string_view list, std::string_view token);

// The reason phrase and a newline as text/plain, closing the connection:
// for requests the server refuses before any handler sees them. A
// `retryAfter` adds that Retry-After field (503 for a request the server has
// no room for now).
Reply ErrorReply(int status, std::string_view retryAfter = {});

// A handler's reply framed: a Date header unless the handler set one;
// Content-Type sniffed from the first 512 body bytes when the handler set
// none; Content-Length as the body's length for every status that allows a
// body, none for 1xx, 204 and 304; no body for HEAD, whose reply keeps a
// Content-Length the handler set. Fields with invalid names and the framing
// fields a handler sets (Connection, Transfer-Encoding) are dropped. An
// invalid status gives ErrorReply(500).
Reply Frame(std::unique_ptr<ResponseWriter> w, const RequestInfo& req, bool stopping);

// The reply of a handler that threw.
std::unique_ptr<ResponseWriter> InternalError();

}  // namespace Platform::Http
