// Requests and responses as handlers see them, independent of the server
// that parses and writes them.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::Http {

struct WebSocketUpgrade;  // WebSocket.hpp

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every field of that name
  bool Has(std::string_view name) const;
  std::string_view Get(std::string_view name) const;  // the first value, or ""
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string Method;
  std::string Target;    // the request target exactly as in the request line
  std::string Path;      // the target's path, percent-decoded
  std::string RawQuery;  // the target's text after "?", not decoded
  Headers Header;
  std::string Body;
  // The declared body length: Content-Length's value, 0 without a body, -1
  // when the body came in chunks.
  std::int64_t ContentLength = 0;
  std::string RemoteAddress;
  // Path variables of the matched route, set by the router.
  std::map<std::string, std::string, std::less<>> Vars;
  // The matched route's template, set by the router; it views the router's
  // own text, so it stays valid as long as the router.
  std::string_view Route;
};

// One piece of a reply body: a text, or `Length` bytes of an open file from
// `Offset`.
struct BodyPart {
  std::string Text;
  int File = -1;  // -1 for a text
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;

  bool IsFile() const { return File >= 0; }
  std::uint64_t Size() const { return IsFile() ? Length : Text.size(); }
};

// Collects a handler's reply. Header fields may be changed until the status
// is written; the first WriteHeader wins and a Write without one implies 200.
// The body is a list of parts sent in the order written, texts as they are
// and file parts read from their files as they go out, so a body made of
// many pieces of a file is never held in memory. The server frames and sends
// the reply after the handler returns.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  void WriteHeader(int status);
  // Appends text to the body.
  void Write(std::string_view data);
  // The same for a whole text handed over, which is kept rather than copied
  // when it starts a part.
  template <class S>
  requires std::same_as<S, std::string>
  void Write(S&& data) {
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return;
    if (parts_.empty() || parts_.back().IsFile())
      parts_.emplace_back().Text = std::move(data);
    else
      parts_.back().Text.append(data);
  }
  // Set by UpgradeToWebSocket (WebSocket.hpp): instead of a reply, the
  // connection becomes a WebSocket stream once the handler returns.
  void SetUpgrade(std::shared_ptr<WebSocketUpgrade> upgrade) { upgrade_ = std::move(upgrade); }
  const std::shared_ptr<WebSocketUpgrade>& Upgrade() const { return upgrade_; }
  // Appends `length` bytes of the open file `fd` from `offset` to the body.
  // The writer owns `fd` from the first call on and closes it once, however
  // many parts of it are appended.
  void WriteFile(int fd, std::uint64_t offset, std::uint64_t length);

  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
  ~ResponseWriter();

  // For the server and tests.
  bool WroteHeader() const { return status_ != 0; }
  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& SentHeader() const { return sent_; }  // as at WriteHeader
  const std::vector<BodyPart>& Parts() const { return parts_; }
  std::uint64_t BodyLength() const;
  // The texts of the body joined, file parts left out.
  std::string Body() const;

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::vector<BodyPart> parts_;
  std::vector<int> files_;  // owned, each once
  std::shared_ptr<WebSocketUpgrade> upgrade_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);
// Whether a reply with this status may carry a body.
bool StatusAllowsBody(int status);

// The one plain-text error reply of every layer: `status`, then `message`
// and a newline as text/plain that a browser must not sniff.
void WriteError(ResponseWriter& w, int status, std::string_view message);

}  // namespace Platform::Http
