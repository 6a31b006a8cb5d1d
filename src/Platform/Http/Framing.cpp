/*
 * Turns a ResponseWriter that a handler has filled into a Reply: the head as text, and whether to
 * send the body and close the connection afterwards. Frame does the work, copying the handler's
 * fields except those that delimit the message, which it derives from the body length and the
 * request. ErrorReply builds a small error response and passes it through Frame as well. The
 * writer moves into the Reply because its body parts are read from there when the reply is sent.
 */
#include "Platform/Http/Framing.hpp"

#include <unistd.h>

#include <algorithm>

#include "Platform/Log.hpp"
#include "Platform/Sniff.hpp"
#include "Platform/Time.hpp"

namespace Platform::Http {

namespace {

constexpr std::size_t kSniffLength = 512;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// The first bytes of the body, files' included, for content sniffing.
std::string sniffPrefix(const ResponseWriter& w) {
  std::string data;
  for (const BodyPart& part : w.Parts()) {
    if (data.size() == kSniffLength) break;
    // The minimum is taken in 64 bits before narrowing, so a very large file part still asks for
    // at most 512 bytes.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kSniffLength - data.size(), part.Size()));
    if (!part.IsFile()) {
      data.append(part.Text, 0, want);
      continue;
    }
    std::size_t have = data.size();
    data.resize(have + want);
    // pread leaves the descriptor's own position alone; a failed read counts as 0 bytes below.
    ssize_t n = ::pread(part.File, data.data() + have, want, static_cast<off_t>(part.Offset));
    const auto got = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    data.resize(have + got);
    if (got < want) break;  // a short read: later parts would sniff out of place
  }
  return data;
}

}  // namespace

// Compares whole items, ignoring case: "keep-alive, Close" contains "close", but "closed" does
// not.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A line break in a value would let it forge fields or a whole reply.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  auto reason = StatusText(status);
  // A status without a known text still gets a reason, as in "HTTP/1.1 799 status code 799".
  if (reason.empty())
    out.append("status code " + std::to_string(status));
  else
    out.append(reason);
  out.append("\r\n");
}

Reply ErrorReply(int status, std::string_view retryAfter) {
  auto w = std::make_unique<ResponseWriter>();
  if (!retryAfter.empty()) w->Header().Set("Retry-After", std::string(retryAfter));
  WriteError(*w, status, StatusText(status));
  // Without keep-alive the reply carries "Connection: close", and the caller is told to end the
  // connection.
  return Frame(std::move(w), RequestInfo{.keepAlive = false}, true);
}

Reply Frame(std::unique_ptr<ResponseWriter> w, const RequestInfo& req, bool stopping) {
  if (!w->WroteHeader()) w->WriteHeader(200);
  int status = w->Status();
  // The handler's fields and body are dropped here. The nested call to Frame cannot come back to
  // this branch, since 500 is in range.
  if (status < 100 || status > 999) {
    Log::Print("http: invalid status code " + std::to_string(status));
    return ErrorReply(500);
  }
  const Headers& fields = w->SentHeader();
  const bool allowsBody = StatusAllowsBody(status);
  const std::uint64_t length = w->BodyLength();
  bool close = !req.keepAlive || stopping;
  for (auto value : fields.Values("Connection"))
    if (HasToken(value, "close")) close = true;

  Reply r;
  AppendStatusLine(r.head, status);
  for (const auto& [name, value] : fields.All()) {
    // AppendField cleans values but not names, so a name with a space or line break must be
    // skipped here or it would corrupt the head.
    if (!isValidFieldName(name)) continue;
    // The framing fields are the server's; a HEAD reply keeps the handler's
    // length as it describes the body a GET would get.
    if (EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) continue;
    // For a GET the handler's length is dropped in favour of the counted one below, so the
    // announced length matches the parts.
    if (EqualFold(name, "Content-Length") && !(req.head && allowsBody)) continue;
    AppendField(r.head, name, value);
  }
  // HEAD is sniffed too, which gives it the same type as the GET.
  if (allowsBody && length > 0 && !fields.Has("Content-Type"))
    AppendField(r.head, "Content-Type", Sniff::DetectContentType(sniffPrefix(*w)));
  if (!fields.Has("Date")) AppendField(r.head, "Date", Time::Now().HttpDate());
  if (allowsBody) {
    // A GET announces even a length of 0. A HEAD with an empty body and no length from the handler
    // gets none, since 0 might misstate what a GET returns.
    if (!req.head)
      AppendField(r.head, "Content-Length", std::to_string(length));
    else if (!fields.Has("Content-Length") && length > 0)
      AppendField(r.head, "Content-Length", std::to_string(length));
  }
  // HTTP/1.1 connections persist by default, while a 1.0 client has to be told.
  if (close)
    AppendField(r.head, "Connection", "close");
  else if (req.version == 10)
    AppendField(r.head, "Connection", "keep-alive");
  r.head.append("\r\n");
  r.sendBody = allowsBody && !req.head && length > 0;
  r.close = close;
  r.writer = std::move(w);
  return r;
}

// Returns an unframed writer, unlike ErrorReply: the caller frames it with the real request's
// info, so the connection can stay open after a handler throws.
std::unique_ptr<ResponseWriter> InternalError() {
  auto w = std::make_unique<ResponseWriter>();
  WriteError(*w, 500, StatusText(500));
  return w;
}

}  // namespace Platform::Http
