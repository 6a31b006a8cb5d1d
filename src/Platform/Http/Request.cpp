/*
 * Stores header fields, collects a handler's reply and maps status codes to their phrases and body
 * rules. Header lookups share one case-blind comparison over a flat list. In the writer, the first
 * status freezes a copy of the header fields, and texts and file ranges then queue up as ordered
 * parts. Descriptors are tracked apart from the parts, so each is closed once, when the writer is
 * destroyed.
 */
#include "Platform/Http/Request.hpp"

#include <unistd.h>

#include <algorithm>

namespace Platform::Http {

// Folds only ASCII A-Z, whatever the locale: "ETag" equals "etag", while other bytes must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Must run before the Add below, which moves `name` away while the comparison still needs it.
  // The new field lands at the end, not in the old one's place.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
  Add(std::move(name), std::move(value));
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

// The view points into the stored field, so a later Add or Set can invalidate it. An absent field
// and an empty value both give ""; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // Later changes through Header() reach only `header_`, not this copy.
  sent_ = header_;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (data.empty()) return;
  // Text after a file range needs a new part to keep the order: "a", "b", a file range, then "c"
  // give three parts: "ab", the range, "c".
  if (parts_.empty() || parts_.back().IsFile()) parts_.emplace_back();
  parts_.back().Text.append(data);
}

void ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) WriteHeader(200);
  if (fd < 0) return;
  // Recorded before the zero-length return, so the descriptor is closed even when no part uses it.
  if (std::find(files_.begin(), files_.end(), fd) == files_.end()) files_.push_back(fd);
  if (length == 0) return;
  BodyPart& part = parts_.emplace_back();
  part.File = fd;
  part.Offset = offset;
  part.Length = length;
}

// Counts file ranges too: "ab", 100 file bytes and "c" make 103, though Body() returns just "abc".
std::uint64_t ResponseWriter::BodyLength() const {
  std::uint64_t length = 0;
  for (const BodyPart& part : parts_) length += part.Size();
  return length;
}

std::string ResponseWriter::Body() const {
  std::string text;
  for (const BodyPart& part : parts_) text += part.Text;
  return text;
}

ResponseWriter::~ResponseWriter() {
  for (int fd : files_) ::close(fd);
}

bool StatusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Call before a status is written; afterwards the fields and status no longer take effect and only
// the text is appended.
void WriteError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(std::move(body));
}

}  // namespace Platform::Http
