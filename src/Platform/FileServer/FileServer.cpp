#include "Platform/FileServer/FileServer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Sniff.hpp"
#include "Platform/Text.hpp"
#include "Platform/Time.hpp"
#include "Platform/Url.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Warnings.hpp"

namespace Platform {
namespace {

using Http::Request;
using Http::ResponseWriter;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void notFound(ResponseWriter& w) {
  WriteError(w, 404, "404 page not found");
}
void internalError(ResponseWriter& w) {
  WriteError(w, 500, "500 Internal Server Error");
}

void openFailure(ResponseWriter& w, int error) {
  switch (error) {
    // ELOOP: a symbolic link, which is never followed. ENAMETOOLONG: no entry
    // can have that name.
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: notFound(w); return;
    case EACCES:
    case EPERM: WriteError(w, 403, "403 Forbidden"); return;
    default: internalError(w); return;
  }
}

void redirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

// The segments of `path` after lexical cleaning; ".." stops at the root.
std::vector<std::string_view> cleanSegments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(segment);
  }
  return out;
}

// Splits a comma-separated header list, dropping empty elements.
std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view element = TrimBlanks(value.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// The number of elements listElements would give, counting stops at `limit`.
std::size_t countElements(std::string_view value, std::size_t limit) {
  std::size_t count = 0;
  while (count < limit) {
    std::size_t comma = value.find(',');
    if (!TrimBlanks(value.substr(0, comma)).empty()) ++count;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return count;
}

// Whether an If-Match or If-None-Match field is present with content, and
// whether it matches. No entity tag is ever sent, so only "*" can match.
struct TagCondition {
  bool present = false;
  bool matches = false;
};

TagCondition tagCondition(const Request& r, std::string_view field) {
  TagCondition c;
  for (std::string_view value : r.Header.Values(field))
    for (std::string_view element : listElements(value)) {
      c.present = true;
      if (element == "*") c.matches = true;
    }
  return c;
}

std::optional<std::int64_t> dateField(const Request& r, std::string_view field) {
  std::string_view value = TrimBlanks(r.Header.Get(field));
  if (value.empty()) return std::nullopt;
  auto time = Time::ParseHttpDate(value);
  if (!time) return std::nullopt;
  return time->UnixSeconds();
}

std::string extensionType(std::string_view fileName) {
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = fileName.substr(dot);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Entry& e : kTypes)
    if (Http::EqualFold(e.ext, ext)) return std::string(e.type);
  return {};
}

// Up to the first 512 bytes, fewer when the file is shorter.
std::optional<std::string> readHead(int fd) {
  std::string head(512, '\0');
  std::size_t done = 0;
  while (done < head.size()) {
    ssize_t n = ::pread(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  head.resize(done);
  return head;
}

struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

enum class RangeOutcome { Ranges, Malformed, NoOverlap, TooMany };

// A Range field listing more ranges than this is ignored, like a set of
// ranges asking for more than the file holds: many tiny ranges of one file
// cost far more to serve than the file itself, and no client needs as many.
constexpr std::size_t kMaxRanges = 200;

struct ParsedRanges {
  RangeOutcome outcome = RangeOutcome::Ranges;
  std::vector<ByteRange> ranges;
};

// Decimal digits only; saturates, since a position past any file size means
// the same as the largest one.
std::optional<std::uint64_t> parsePosition(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// A Range field of the form "bytes=" and a list of "a-b", "a-" and "-n".
// Ranges that select no byte of the file are dropped; when nothing is left
// the set is unsatisfiable. A list longer than kMaxRanges is not read at all.
ParsedRanges parseRanges(std::string_view field, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  ParsedRanges parsed;
  if (field.substr(0, kUnit.size()) != kUnit) return {RangeOutcome::Malformed, {}};
  const std::string_view list = field.substr(kUnit.size());
  if (countElements(list, kMaxRanges + 1) > kMaxRanges) return {RangeOutcome::TooMany, {}};
  std::vector<std::string_view> elements = listElements(list);
  if (elements.empty()) return {RangeOutcome::Malformed, {}};
  for (std::string_view element : elements) {
    std::size_t dash = element.find('-');
    if (dash == std::string_view::npos) return {RangeOutcome::Malformed, {}};
    std::string_view first = element.substr(0, dash), last = element.substr(dash + 1);
    ByteRange range{};
    if (first.empty()) {
      auto suffix = parsePosition(last);
      if (!suffix) return {RangeOutcome::Malformed, {}};
      std::uint64_t n = *suffix < size ? *suffix : size;
      range = {size - n, n};
    } else {
      auto start = parsePosition(first);
      if (!start) return {RangeOutcome::Malformed, {}};
      std::uint64_t end = size == 0 ? 0 : size - 1;
      if (!last.empty()) {
        auto requested = parsePosition(last);
        if (!requested || *requested < *start) return {RangeOutcome::Malformed, {}};
        if (*requested < end) end = *requested;
      }
      range = *start < size ? ByteRange{*start, end - *start + 1} : ByteRange{0, 0};
    }
    if (range.length > 0) parsed.ranges.push_back(range);
  }
  if (parsed.ranges.empty()) parsed.outcome = RangeOutcome::NoOverlap;
  return parsed;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::optional<std::string> randomBoundary() {
  unsigned char bytes[16];
  if (RandomBytes(bytes, sizeof bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// A 206 reply of type multipart/byteranges: each range's head as text, then
// the range's bytes as a part of the file, read as the reply goes out. The
// file's descriptor passes to the writer.
void writeMultipart(ResponseWriter& w, Fd file, const std::vector<ByteRange>& ranges,
                    std::uint64_t size, std::string_view type, std::string_view boundary) {
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  std::uint64_t length = 0;
  for (const ByteRange& range : ranges) {
    // The line break that ends the previous range's bytes leads each later head.
    std::string head = heads.empty() ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Type: ";
    head += type;
    head += "\r\nContent-Range: ";
    head += contentRange(range, size);
    head += "\r\n\r\n";
    length += head.size() + range.length;
    heads.push_back(std::move(head));
  }
  std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";
  length += tail.size();

  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  const int fd = file.release();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    w.Write(std::move(heads[i]));
    w.WriteFile(fd, ranges[i].start, ranges[i].length);
  }
  w.Write(std::move(tail));
}

void serveFile(ResponseWriter& w, const Request& r, Fd file, const struct stat& st,
               std::string_view fileName) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The epoch stands for an unknown time; HTTP dates have four-digit years.
  constexpr std::int64_t kLastHttpSecond = 253402300799;  // 9999-12-31T23:59:59Z
  const std::int64_t modified = st.st_mtim.tv_sec;
  const bool knownTime = !(st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) &&
                         modified >= Time::kZeroSeconds && modified <= kLastHttpSecond;
  if (knownTime) w.Header().Set("Last-Modified", Time(modified, 0).HttpDate());

  // Preconditions in the order of RFC 7232 section 6.
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  if (TagCondition c = tagCondition(r, "If-Match"); c.present) {
    if (!c.matches) return w.WriteHeader(412);
  } else if (auto since = dateField(r, "If-Unmodified-Since"); since && knownTime) {
    if (modified > *since) return w.WriteHeader(412);
  }
  if (TagCondition c = tagCondition(r, "If-None-Match"); c.present) {
    if (c.matches) return w.WriteHeader(getOrHead ? 304 : 412);
  } else if (auto since = dateField(r, "If-Modified-Since"); since && knownTime && getOrHead) {
    if (modified <= *since) return w.WriteHeader(304);
  }

  std::string type = extensionType(fileName);
  if (type.empty()) {
    auto head = readHead(file.get());
    if (!head) return internalError(w);
    type = Sniff::DetectContentType(*head);
  }
  w.Header().Set("Accept-Ranges", "bytes");

  std::string_view rangeField = TrimBlanks(r.Header.Get("Range"));
  if (!rangeField.empty() && r.Header.Has("If-Range")) {
    // No entity tag is ever sent, so only a date equal to Last-Modified can
    // keep the Range.
    auto date = dateField(r, "If-Range");
    if (!date || !knownTime || *date != modified) rangeField = {};
  }

  std::vector<ByteRange> ranges;
  if (!rangeField.empty()) {
    ParsedRanges parsed = parseRanges(rangeField, size);
    // TooMany leaves no ranges: the whole file follows.
    if (parsed.outcome == RangeOutcome::Malformed) return WriteError(w, 416, "invalid range");
    if (parsed.outcome == RangeOutcome::NoOverlap) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      return WriteError(w, 416, "invalid range: failed to overlap");
    }
    // A set of ranges asking for more than the file holds is cheaper to
    // answer with the whole file.
    std::uint64_t total = 0;
    for (const ByteRange& range : parsed.ranges)
      if ((total += range.length) > size) break;  // each length is at most size: no overflow
    if (total <= size) ranges = std::move(parsed.ranges);
  }

  if (ranges.size() > 1) {
    auto boundary = randomBoundary();
    if (!boundary) return internalError(w);
    return writeMultipart(w, std::move(file), ranges, size, type, *boundary);
  }

  w.Header().Set("Content-Type", std::move(type));
  if (ranges.size() == 1) {
    const ByteRange& range = ranges.front();
    w.Header().Set("Content-Range", contentRange(range, size));
    w.Header().Set("Content-Length", std::to_string(range.length));
    w.WriteHeader(206);
    return w.WriteFile(file.release(), range.start, range.length);
  }
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  w.WriteFile(file.release(), 0, size);
}

}  // namespace

FileServer::FileServer(std::string rootDirectory) : root_(std::move(rootDirectory)) {}

namespace {

// openBelow's failure for a name that is not a regular file.
constexpr int kNotRegular = -1;

// Opens the file the segments name below `root`, one segment at a time
// without following links, so nothing resolves outside the root however
// the tree below it is arranged. Only regular files are opened: opening a
// FIFO or a device could block or act on the device. Returns 0, an errno
// value, or kNotRegular.
int openBelow(int root, const std::vector<std::string_view>& segments, Fd& file, struct stat& st) {
  if (root < 0) return errno;
  Fd dir;
  int at = root;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    Fd next(::openat(at, std::string(segments[i]).c_str(),
                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno;
    dir = std::move(next);
    at = dir.get();
  }
  const std::string last(segments.back());
  if (::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  file = Fd(::openat(at, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return errno;
  if (::fstat(file.get(), &st) != 0) return EIO;
  if (!S_ISREG(st.st_mode)) return kNotRegular;  // replaced since the check above
  return 0;
}

}  // namespace

// The root directory, opened at most once a second per thread rather than
// per request, or afresh; -1 (errno set) when it cannot be opened. A
// directory moved away and replaced is thus served within a second. Each
// thread keeps its own descriptor, so none is ever closed under another
// thread's request.
int FileServer::rootDirectory(bool afresh) const {
  struct Cached {
    std::string path;
    Fd fd;
    std::chrono::steady_clock::time_point opened;
  };
  thread_local Cached cached;
  const auto now = std::chrono::steady_clock::now();
  if (afresh || !cached.fd || cached.path != root_ ||
      now - cached.opened >= std::chrono::seconds(1)) {
    Fd fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int error = errno;
    cached.path = fd ? root_ : std::string();
    cached.fd = std::move(fd);
    cached.opened = now;
    errno = error;
  }
  return cached.fd ? cached.fd.get() : -1;
}

// `name` with a leading slash.
static std::string rooted(std::string_view name) {
  QUORVEL_FALSE_RESTRICT_BEGIN
  std::string path = name.substr(0, 1) == "/" ? std::string(name) : "/" + std::string(name);
  QUORVEL_FALSE_RESTRICT_END
  return path;
}

void FileServer::Serve(ResponseWriter& w, Request& r, std::string_view name) const {
  std::string path = rooted(name);
  constexpr std::string_view kIndex = "/index.html";
  if (std::string_view(path).ends_with(kIndex)) return redirect(w, r, "./");
  ServeNamed(w, r, path);
}

void FileServer::ServeNamed(ResponseWriter& w, Request& r, std::string_view name) const {
  std::string path = rooted(name);
  // The root and every other directory are never shown: their entries are
  // the only secret guarding the files.
  std::vector<std::string_view> segments = cleanSegments(path);
  if (segments.empty()) return notFound(w);
  for (std::string_view segment : segments)
    if (segment.find('\0') != std::string_view::npos) return notFound(w);

  Fd file;
  struct stat st {};
  int failure = openBelow(rootDirectory(false), segments, file, st);
  // The remembered root may be gone or replaced: once more with it opened
  // afresh.
  if (failure != 0 && failure != kNotRegular)
    failure = openBelow(rootDirectory(true), segments, file, st);
  if (failure == kNotRegular) return notFound(w);
  if (failure != 0) return openFailure(w, failure);
  const std::string last(segments.back());
  if (path.back() == '/') return redirect(w, r, "../" + Url::Escape(last, "-._~!$&'()*+,;=:@"));
  serveFile(w, r, std::move(file), st, last);
}

}  // namespace Platform
