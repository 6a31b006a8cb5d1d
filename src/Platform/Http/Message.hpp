// Requests and responses as handlers see them, independent of the server
// that parses and writes them.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::Http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Del(std::string_view name);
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
  // What a middleware hands on to the handler (the session check puts the
  // session here).
  std::any Context;
};

// Collects a handler's reply. Header fields may be changed until the status
// is written; the first WriteHeader wins and a Write without one implies 200.
// The server frames and sends the reply after the handler returns.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  void WriteHeader(int status);
  void Write(std::string_view data);
  // The same for a whole text handed over, which is kept rather than copied
  // when it is the first.
  template <class S>
    requires std::same_as<S, std::string>
  void Write(S&& data) {
    if (status_ == 0) WriteHeader(200);
    if (body_.empty())
      body_ = std::move(data);
    else
      body_.append(data);
  }
  // Sends `length` bytes of the open file `fd` from `offset` as the body; the
  // writer owns `fd` from here on and closes it.
  void WriteFile(int fd, std::uint64_t offset, std::uint64_t length);

  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
  ~ResponseWriter();

  // For the server and tests.
  bool WroteHeader() const { return status_ != 0; }
  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& SentHeader() const { return sent_; }  // as at WriteHeader
  const std::string& Body() const { return body_; }
  bool HasFile() const { return fileFd_ >= 0; }
  int FileFd() const { return fileFd_; }
  std::uint64_t FileOffset() const { return fileOffset_; }
  std::uint64_t FileLength() const { return fileLength_; }

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  int fileFd_ = -1;
  std::uint64_t fileOffset_ = 0;
  std::uint64_t fileLength_ = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);
// Whether a reply with this status may carry a body.
bool StatusAllowsBody(int status);

}  // namespace Platform::Http
