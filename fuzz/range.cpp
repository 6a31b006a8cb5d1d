// The Range header through FileServer::Serve, on real files of several
// sizes: every range served lies inside the file, the reply's framing fields
// agree with its body, and the statuses are the ones a Range can lead to.
//
// Input: one byte choosing the file, then the Range value, and after a "\n"
// an optional If-Range value (the rest of the input).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileServer/FileServer.hpp"
#include "Platform/Http/Request.hpp"
#include "Platform/Time.hpp"

namespace Http = Platform::Http;

namespace {

// Reports the line of a failed check, for the crash report.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

constexpr std::uint64_t kSizes[] = {0, 1, 2, 3, 10, 100, 511, 512, 513, 4096, 65537};
constexpr std::size_t kFiles = sizeof kSizes / sizeof kSizes[0];

struct Files {
  std::string root;
  std::string modified[kFiles];  // Last-Modified of each file
};

const Files& files() {
  static const Files* made = [] {
    auto* f = new Files;
    char pattern[] = "/tmp/quorvel-fuzz-range-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    f->root = pattern;
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string path = f->root + "/f" + std::to_string(i);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      check(fd >= 0);
      std::string bytes(kSizes[i], '\0');
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 + 1);
      check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
      ::close(fd);
      struct stat st {};
      check(::stat(path.c_str(), &st) == 0);
      f->modified[i] = Platform::Time(st.st_mtim.tv_sec, 0).HttpDate();
    }
    return f;
  }();
  return *made;
}

// "bytes A-B/S" with A <= B < S == size; gives A and B.
bool contentRange(std::string_view field, std::uint64_t size, std::uint64_t& a, std::uint64_t& b) {
  std::string want = "/" + std::to_string(size);
  if (!field.starts_with("bytes ") || !field.ends_with(want)) return false;
  field = field.substr(6, field.size() - 6 - want.size());
  std::size_t dash = field.find('-');
  if (dash == std::string_view::npos) return false;
  a = std::stoull(std::string(field.substr(0, dash)));
  b = std::stoull(std::string(field.substr(dash + 1)));
  return std::to_string(a) + "-" + std::to_string(b) == field && a <= b && b < size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Files& f = files();
  const std::size_t which = data[0] % kFiles;
  const std::uint64_t fileSize = kSizes[which];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nl = rest.find('\n');
  std::string_view range = rest.substr(0, nl);

  Http::Request r;
  r.Method = (data[0] & 0x80) ? "HEAD" : "GET";
  r.Header.Add("Range", std::string(range));
  if (nl != std::string_view::npos) {
    std::string_view ifRange = rest.substr(nl + 1);
    // "=" stands for the file's own Last-Modified, so that a matching date
    // is easy to reach.
    r.Header.Add("If-Range", ifRange == "=" ? f.modified[which] : std::string(ifRange));
  }
  Platform::FileServer server(f.root);
  Http::ResponseWriter w;
  server.Serve(w, r, "/f" + std::to_string(which));

  const int status = w.Status();
  const Http::Headers& h = w.SentHeader();
  check(status == 200 || status == 206 || status == 416);
  const auto& parts = w.Parts();
  std::uint64_t fileBytes = 0;
  for (const auto& part : parts) {
    if (!part.IsFile()) continue;
    check(part.Offset < fileSize || (fileSize == 0 && part.Length == 0));
    check(part.Length <= fileSize - part.Offset);
    fileBytes += part.Length;
  }
  if (status != 416) check(h.Get("Content-Length") == std::to_string(w.BodyLength()));

  if (status == 200) {
    // An empty file leaves no part.
    check(fileSize == 0 ? parts.empty()
                        : parts.size() == 1 && parts[0].IsFile() && parts[0].Offset == 0 &&
                              parts[0].Length == fileSize);
  } else if (status == 206 && !h.Get("Content-Type").starts_with("multipart/byteranges")) {
    std::uint64_t a = 0, b = 0;
    check(contentRange(h.Get("Content-Range"), fileSize, a, b));
    check(parts.size() == 1 && parts[0].IsFile() && parts[0].Offset == a &&
          parts[0].Length == b - a + 1);
  } else if (status == 206) {
    // Each file part follows a head naming exactly its bytes; together they
    // ask for no more than the file holds.
    check(fileBytes <= fileSize);
    std::size_t ranges = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].IsFile()) continue;
      ++ranges;
      check(i > 0 && !parts[i - 1].IsFile());
      std::string_view head = parts[i - 1].Text;
      std::size_t at = head.find("Content-Range: ");
      check(at != std::string_view::npos && head.ends_with("\r\n\r\n"));
      std::string_view field = head.substr(at + 15, head.size() - at - 15 - 4);
      std::uint64_t a = 0, b = 0;
      check(contentRange(field, fileSize, a, b));
      check(parts[i].Offset == a && parts[i].Length == b - a + 1);
    }
    check(ranges >= 2 && ranges <= 200);
  } else {
    check(fileBytes == 0);
  }
  return 0;
}
