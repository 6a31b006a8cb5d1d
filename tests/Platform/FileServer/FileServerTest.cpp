/*
 * Drives the file server in process, without a socket: a request and the name after the route
 * prefix go to Serve, and status, headers and body parts are read back from the response writer.
 * The fixture builds a fresh tree in a temporary directory for each test, with a secret file
 * beside the served root. Its serve helper joins text and file ranges into one body, so a table of
 * cases can compare whole replies; tests about how the parts are held, or about another root, call
 * Serve themselves.
 */
#include "Platform/FileServer/FileServer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Time.hpp"

namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Byte i is the letter at i % 26, so a range that is off by one gives different text. Bytes 95 to
// 99, for example, are "rstuv", since 95 % 26 is 17.
const std::string kContent = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}();
// The length is given because the literal holds NUL bytes: 8 bytes of signature, 4 of chunk length
// and 4 of chunk type. Without it the string would end after the signature.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
const std::string kSecret = "outside the root";
constexpr const char* kModified = "Thu, 04 Mar 2021 05:06:07 GMT";

struct Reply {
  int status = 0;
  Platform::Http::Headers header;
  std::string body;  // the bytes the writer would send, file bodies included
};

// A served tree and, beside it, a directory the server must never reach.
class FileServerTest : public ::testing::Test {
 protected:
  // The tree holds one entry for each kind of answer in the case table: plain files, names that
  // need escaping, index files, links and a pipe.
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/fileserver-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    write(base_ / "outside" / "secret", kSecret);

    write(root_ / "abcDEF", kContent);
    write(root_ / "image", kPng);
    write(root_ / "data.json", "{}");
    write(root_ / "page.html", "plain words");
    write(root_ / "my file", kContent);
    write(root_ / "empty", "");
    write(root_ / "epoch", kContent);
    write(root_ / "index.html", "<p>index</p>");
    write(root_ / "sub" / "file", kContent);
    write(root_ / "sub" / "index.html", "<p>index</p>");
    // Two links lead to the secret by an absolute and a relative path, one leads to its directory,
    // and one stays inside the root. The cases expect 404 for all four, so a link is refused
    // wherever it points.
    fs::create_symlink(base_ / "outside" / "secret", root_ / "escape");
    fs::create_symlink("../outside/secret", root_ / "relative-escape");
    fs::create_symlink(base_ / "outside", root_ / "linkdir");
    fs::create_symlink("abcDEF", root_ / "inner");
    // Opening a pipe for reading normally blocks until a writer comes, so a server that opened it
    // like a plain file would hang this test.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

    // Half a second past kModified: dates compare in whole seconds.
    modified_ = Platform::Time::ParseHttpDate(kModified)->UnixSeconds();
    // With the extra half second, comparing exact times would call these files newer than
    // kModified, and the "same second" cases would fail.
    for (const char* name : {"abcDEF", "image", "empty", "my file"})
      setTime(name, modified_, 500000000);
    // A modification time of zero counts as unknown: no Last-Modified is sent and
    // If-Modified-Since has no effect.
    setTime("epoch", 0, 0);
  }

  // Access is restored first, since the contents of a closed directory cannot be removed. Most
  // tests never make these two entries; the error code keeps a missing path from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::permissions(root_ / "closed", fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  // The stream is a temporary, so the data is flushed and the file closed before the function
  // returns.
  static void write(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  void setTime(const char* name, std::int64_t seconds, long nanos) {
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / name).c_str(), times, 0), 0) << name;
  }

  // Builds the request as the route would see it and returns what would be sent. The name goes
  // into the target without escaping, and the query, if there is one, follows a question mark.
  Reply serve(std::string method, const std::string& name, const Fields& headers = {},
              const std::string& query = {}) const {
    Platform::Http::Request request;
    request.Method = std::move(method);
    request.Path = "/files/" + name;
    request.RawQuery = query;
    request.Target = request.Path + (query.empty() ? "" : "?" + query);
    for (const auto& [field, value] : headers) request.Header.Add(field, value);
    Platform::Http::ResponseWriter writer;
    Platform::FileServer(root_.string()).Serve(writer, request, name);

    Reply reply{writer.Status(), writer.SentHeader(), {}};
    for (const Platform::Http::BodyPart& part : writer.Parts()) {
      if (!part.IsFile()) {
        reply.body += part.Text;
        continue;
      }
      // pread takes its own offset and leaves the descriptor's position alone, so several ranges
      // of one file can be read in turn. A part that promises more bytes than the file has fails
      // the length check.
      std::string data(part.Length, '\0');
      ssize_t n = ::pread(part.File, data.data(), data.size(), static_cast<off_t>(part.Offset));
      EXPECT_EQ(n, static_cast<ssize_t>(data.size()));
      reply.body += data;
    }
    return reply;
  }

  fs::path base_, root_;
  std::int64_t modified_ = 0;
};

// One request and its expected reply. The members with a default may be left out of a row, and
// headers that are not listed are not checked.
struct RouteCase {
  const char* label;
  const char* method;
  std::string name;
  Fields request;
  int status;
  std::optional<std::string> body;  // nullopt: not checked
  Fields want = {};                 // headers that must have these values
  std::vector<std::string> absent = {};
  std::string query = {};
};

// These constants are built at start-up in the order they are written, and later ones copy earlier
// ones. They must stay above the case table, which would otherwise copy empty values.
const std::string kText = "text/plain; charset=utf-8";
const std::string kNotFound = "404 page not found\n";
const Fields kWholeFile = {{"Content-Type", kText},
                           {"Content-Length", "100"},
                           {"Accept-Ranges", "bytes"},
                           {"Last-Modified", kModified}};
// Error replies are plain text and forbid type sniffing, so a browser does not take them for
// something else.
const Fields kErrorForm = {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}};
// When no range can be met, the header gives only the file's size, after a star.
const Fields kOverlapFailure = {{"Content-Type", kText},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Content-Range", "bytes */100"}};
const std::vector<std::string> kNoEntity = {"Content-Type", "Content-Length"};

// "bytes=0-0" and then `more` further elements `element`.
std::string rangeList(int more, const std::string& element) {
  // rangeList(2, "x") gives "bytes=0-0,x,x". The first element counts too: 199 further ones make
  // 200, which are still read, and 200 make 201, for which the whole file is sent.
  std::string field = "bytes=0-0";
  for (int i = 0; i < more; ++i) field += "," + element;
  return field;
}

// If-Match puts If-Unmodified-Since out of use, and If-None-Match does the same to
// If-Modified-Since. Ranges that start past the end are dropped, and 416 follows when none is
// left: of "500-600, 3-4" only bytes 3 and 4 are sent. The suffix "-5" of 100 bytes means 95 to
// 99. "0-99,0-0" asks for 101 bytes, more than the file has, so the whole file goes out. A failed
// If-Range drops the range before it is read, so even a malformed one gives 200.
const RouteCase kRouteCases[] = {
    // Whole files and their headers.
    {"whole file", "GET", "abcDEF", {}, 200, kContent, kWholeFile},
    {"head", "HEAD", "abcDEF", {}, 200, std::nullopt, kWholeFile},
    {"post answered like get", "POST", "abcDEF", {}, 200, kContent, kWholeFile},
    {"delete answered like get", "DELETE", "abcDEF", {}, 200, kContent, kWholeFile},
    {"sniffed type", "GET", "image", {}, 200, kPng, {{"Content-Type", "image/png"}}},
    {"type by extension",
     "GET",
     "data.json",
     {},
     200,
     "{}",
     {{"Content-Type", "application/json"}}},
    {"extension beats sniffing",
     "GET",
     "page.html",
     {},
     200,
     std::nullopt,
     {{"Content-Type", "text/html; charset=utf-8"}}},
    {"empty file", "GET", "empty", {}, 200, "", {{"Content-Length", "0"}, {"Content-Type", kText}}},
    {"epoch time is not sent", "GET", "epoch", {}, 200, kContent, {}, {"Last-Modified"}},
    {"cleaned inside the root", "GET", "sub/../abcDEF", {}, 200, kContent},

    // Conditional requests.
    {"modified since, same second",
     "GET",
     "abcDEF",
     {{"If-Modified-Since", kModified}},
     304,
     "",
     {{"Last-Modified", kModified}},
     kNoEntity},
    {"modified since, later",
     "HEAD",
     "abcDEF",
     {{"If-Modified-Since", "Fri, 05 Mar 2021 00:00:00 GMT"}},
     304,
     "",
     {},
     kNoEntity},
    {"modified since, earlier",
     "GET",
     "abcDEF",
     {{"If-Modified-Since", "Wed, 03 Mar 2021 00:00:00 GMT"}},
     200,
     kContent},
    {"modified since ignored for post",
     "POST",
     "abcDEF",
     {{"If-Modified-Since", kModified}},
     200,
     kContent},
    {"modified since without a known time",
     "GET",
     "epoch",
     {{"If-Modified-Since", kModified}},
     200,
     kContent},
    {"unreadable date ignored",
     "GET",
     "abcDEF",
     {{"If-Modified-Since", "yesterday"}},
     200,
     kContent},
    {"unmodified since, older",
     "GET",
     "abcDEF",
     {{"If-Unmodified-Since", "Wed, 03 Mar 2021 00:00:00 GMT"}},
     412,
     ""},
    {"unmodified since, same second",
     "GET",
     "abcDEF",
     {{"If-Unmodified-Since", kModified}},
     200,
     kContent},
    {"none match star", "GET", "abcDEF", {{"If-None-Match", "*"}}, 304, "", {}, kNoEntity},
    {"none match star, post", "POST", "abcDEF", {{"If-None-Match", "*"}}, 412, ""},
    {"none match tag, modified since skipped",
     "GET",
     "abcDEF",
     {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModified}},
     200,
     kContent},
    {"match star", "GET", "abcDEF", {{"If-Match", "*"}}, 200, kContent},
    {"match tag", "GET", "abcDEF", {{"If-Match", "\"x\", W/\"y\""}}, 412, ""},
    {"match star, unmodified since skipped",
     "GET",
     "abcDEF",
     {{"If-Match", "*"}, {"If-Unmodified-Since", "Wed, 03 Mar 2021 00:00:00 GMT"}},
     200,
     kContent},

    // Ranges.
    {"200 ranges are read",
     "GET",
     "abcDEF",
     {{"Range", rangeList(199, "500-600")}},
     206,
     kContent.substr(0, 1),
     {{"Content-Range", "bytes 0-0/100"}}},
    {"more than 200 ranges are ignored",
     "GET",
     "abcDEF",
     {{"Range", rangeList(200, "500-600")}},
     200,
     kContent,
     kWholeFile},
    {"empty elements do not count",
     "GET",
     "abcDEF",
     {{"Range", rangeList(300, " ")}},
     206,
     kContent.substr(0, 1)},
    {"more than 200 ranges are ignored unread",
     "GET",
     "abcDEF",
     {{"Range", rangeList(200, "x")}},
     200,
     kContent},
    {"first ten bytes",
     "GET",
     "abcDEF",
     {{"Range", "bytes=0-9"}},
     206,
     kContent.substr(0, 10),
     {{"Content-Range", "bytes 0-9/100"}, {"Content-Length", "10"}, {"Content-Type", kText}}},
    {"suffix",
     "GET",
     "abcDEF",
     {{"Range", "bytes=-5"}},
     206,
     kContent.substr(95),
     {{"Content-Range", "bytes 95-99/100"}, {"Content-Length", "5"}}},
    {"suffix longer than the file",
     "GET",
     "abcDEF",
     {{"Range", "bytes=-500"}},
     206,
     kContent,
     {{"Content-Range", "bytes 0-99/100"}}},
    {"open end",
     "GET",
     "abcDEF",
     {{"Range", "bytes=95-"}},
     206,
     kContent.substr(95),
     {{"Content-Range", "bytes 95-99/100"}}},
    {"end past the file",
     "GET",
     "abcDEF",
     {{"Range", "bytes=90-99999999999999999999999"}},
     206,
     kContent.substr(90),
     {{"Content-Range", "bytes 90-99/100"}}},
    {"unsatisfiable ranges skipped",
     "GET",
     "abcDEF",
     {{"Range", "bytes=500-600, 3-4"}},
     206,
     kContent.substr(3, 2),
     {{"Content-Range", "bytes 3-4/100"}}},
    {"beyond the end",
     "GET",
     "abcDEF",
     {{"Range", "bytes=100-200"}},
     416,
     "invalid range: failed to overlap\n",
     kOverlapFailure},
    {"zero-length suffix",
     "GET",
     "abcDEF",
     {{"Range", "bytes=-0"}},
     416,
     "invalid range: failed to overlap\n",
     kOverlapFailure},
    {"any range of an empty file",
     "GET",
     "empty",
     {{"Range", "bytes=0-"}},
     416,
     "invalid range: failed to overlap\n",
     {{"Content-Range", "bytes */0"}}},
    {"other unit",
     "GET",
     "abcDEF",
     {{"Range", "items=0-9"}},
     416,
     "invalid range\n",
     kErrorForm,
     {"Content-Range"}},
    {"reversed", "GET", "abcDEF", {{"Range", "bytes=5-1"}}, 416, "invalid range\n"},
    {"not numbers", "GET", "abcDEF", {{"Range", "bytes=a-b"}}, 416, "invalid range\n"},
    {"signed number", "GET", "abcDEF", {{"Range", "bytes=+1-2"}}, 416, "invalid range\n"},
    {"no dash", "GET", "abcDEF", {{"Range", "bytes=1"}}, 416, "invalid range\n"},
    {"dash alone", "GET", "abcDEF", {{"Range", "bytes=-"}}, 416, "invalid range\n"},
    {"no range", "GET", "abcDEF", {{"Range", "bytes= , "}}, 416, "invalid range\n"},
    {"overlong set ignored",
     "GET",
     "abcDEF",
     {{"Range", "bytes=0-99,0-0"}},
     200,
     kContent,
     kWholeFile},
    {"if-range date matches",
     "GET",
     "abcDEF",
     {{"Range", "bytes=0-9"}, {"If-Range", kModified}},
     206,
     kContent.substr(0, 10)},
    {"if-range date older",
     "GET",
     "abcDEF",
     {{"Range", "bytes=0-9"}, {"If-Range", "Wed, 03 Mar 2021 00:00:00 GMT"}},
     200,
     kContent},
    {"if-range entity tag",
     "GET",
     "abcDEF",
     {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}},
     200,
     kContent},
    {"if-range failing drops a bad range",
     "GET",
     "abcDEF",
     {{"Range", "nonsense"}, {"If-Range", "\"x\""}},
     200,
     kContent},

    // Redirects.
    {"file with trailing slash", "GET", "abcDEF/", {}, 301, "", {{"Location", "../abcDEF"}}},
    {"trailing slash keeps the query",
     "GET",
     "sub/file/",
     {},
     301,
     "",
     {{"Location", "../file?a=1&b"}},
     {},
     "a=1&b"},
    {"redirect escapes the name", "GET", "my file/", {}, 301, "", {{"Location", "../my%20file"}}},
    {"index.html", "GET", "index.html", {}, 301, "", {{"Location", "./"}}},
    {"index.html below, query kept",
     "GET",
     "sub/index.html",
     {},
     301,
     "",
     {{"Location", "./?x=1"}},
     {},
     "x=1"},

    // Nothing but regular files inside the root.
    {"root", "GET", "", {}, 404, kNotFound, kErrorForm},
    {"root with slash", "GET", "/", {}, 404, kNotFound},
    {"subdirectory", "GET", "sub", {}, 404, kNotFound},
    {"subdirectory with slash", "GET", "sub/", {}, 404, kNotFound},
    {"never stored", "GET", "nosuchfilenosuchfilenosuchfileab", {}, 404, kNotFound, kErrorForm},
    {"below a missing directory", "GET", "nosuch/file", {}, 404, kNotFound},
    {"below a file", "GET", "abcDEF/x", {}, 404, kNotFound},
    {"dot-dot stays in the root", "GET", "../outside/secret", {}, 404, kNotFound},
    {"dot-dot at the start", "GET", "../../../../etc/passwd", {}, 404, kNotFound},
    {"absolute symlink out", "GET", "escape", {}, 404, kNotFound},
    {"relative symlink out", "GET", "relative-escape", {}, 404, kNotFound},
    {"through a directory symlink", "GET", "linkdir/secret", {}, 404, kNotFound},
    {"symlink inside the root", "GET", "inner", {}, 404, kNotFound},
    {"fifo", "GET", "pipe", {}, 404, kNotFound},
    {"NUL inside the name", "GET", std::string("abcDEF\0x", 8), {}, 404, kNotFound},
    {"overlong name", "GET", std::string(300, 'a'), {}, 404, kNotFound},
};

TEST_F(FileServerTest, Route) {
  // All rows run on the same tree, so a request that changed a file would disturb the rows after
  // it.
  for (const RouteCase& c : kRouteCases) {
    SCOPED_TRACE(c.label);
    Reply reply = serve(c.method, c.name, c.request, c.query);
    EXPECT_EQ(reply.status, c.status);
    // An empty expected body is still compared; only a missing one skips the check.
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
    for (const auto& [field, value] : c.want) EXPECT_EQ(reply.header.Get(field), value) << field;
    for (const std::string& field : c.absent) EXPECT_FALSE(reply.header.Has(field)) << field;
    // Checked for every row, so a leak shows even where the body is not compared.
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
  }

  // Serving, whatever the method, left the files as they were.
  std::ifstream in(root_ / "abcDEF", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kContent);
  EXPECT_EQ(fs::status(root_ / "pipe").type(), fs::file_type::fifo);
}

// "%2e%2e" in the target arrives decoded as "..", and the route prefix is
// stripped from the decoded path.
TEST_F(FileServerTest, DecodedDotDotFromTheTarget) {
  // Built by hand because the helper would write the dots into the target as they are, and here
  // target and path must differ.
  Platform::Http::Request request;
  request.Method = "GET";
  request.Target = "/files/%2e%2e/outside/secret";
  request.Path = "/files/../outside/secret";
  Platform::Http::ResponseWriter writer;
  // Seven characters are the length of "/files/", which leaves "../outside/secret" as the name.
  Platform::FileServer(root_.string())
      .Serve(writer, request, std::string_view(request.Path).substr(7));
  EXPECT_EQ(writer.Status(), 404);
  EXPECT_EQ(writer.Body(), kNotFound);
  EXPECT_EQ(writer.Parts().size(), 1u) << "the error text alone, no file";
}

TEST_F(FileServerTest, MultipleRangesGiveParsableMultipart) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // Two ranges of 5 and 10 bytes; the second has an open end and runs to byte 99.
    Reply reply = serve(method, "abcDEF", {{"Range", "bytes=0-4, 90-"}});
    ASSERT_EQ(reply.status, 206);
    std::string type(reply.header.Get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    std::string boundary = type.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);
    // The length covers the delimiters and part heads as well as the data, and it is the same for
    // HEAD as for GET.
    EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(reply.body.size()));

    struct Part {
      std::string range, data;
    };
    const Part want[] = {{"bytes 0-4/100", kContent.substr(0, 5)},
                         {"bytes 90-99/100", kContent.substr(90)}};
    // The view is consumed from the front: each expected piece is compared and then cut off, so an
    // extra byte anywhere makes a later comparison fail.
    std::string_view body = reply.body;
    for (const Part& part : want) {
      std::string head = "--" + boundary + "\r\nContent-Type: " + kText +
                         "\r\nContent-Range: " + part.range + "\r\n\r\n";
      ASSERT_EQ(body.substr(0, head.size()), head);
      body.remove_prefix(head.size());
      // The two further bytes are the line break that ends the data and comes before the next
      // delimiter.
      ASSERT_EQ(body.substr(0, part.data.size() + 2), part.data + "\r\n");
      body.remove_prefix(part.data.size() + 2);
    }
    // After both parts nothing but the closing delimiter, with its two extra dashes, may be left.
    EXPECT_EQ(body, "--" + boundary + "--\r\n");
  }
}

// The bytes of a multipart body stay in the file until the reply goes out:
// the writer holds the parts' heads as text and every range as a part of
// the file.
TEST_F(FileServerTest, MultipartRangesAreFileParts) {
  std::string field = "bytes=0-0";
  // Counts from 1 because the field already holds one range; the total of 200 is the largest that
  // is still read.
  for (int i = 1; i < 200; ++i) field += ",0-0";
  Platform::Http::Request request;
  request.Method = "GET";
  request.Header.Add("Range", field);
  // 200 ranges of one byte ask for 200 bytes. The usual file of 100 bytes would be sent whole for
  // that, so a larger one is needed.
  write(root_ / "large", std::string(1000, 'L'));
  Platform::Http::ResponseWriter writer;
  Platform::FileServer(root_.string()).Serve(writer, request, "large");
  ASSERT_EQ(writer.Status(), 206);
  int fileParts = 0;
  for (const auto& part : writer.Parts()) {
    if (!part.IsFile()) continue;
    ++fileParts;
    EXPECT_EQ(part.Offset, 0u);
    EXPECT_EQ(part.Length, 1u);
  }
  EXPECT_EQ(fileParts, 200);
  // The file consists of this letter alone, so finding it in the text would mean that file data
  // had been copied there.
  EXPECT_EQ(writer.Body().find('L'), std::string::npos);
  // The announced length must count the file parts too, although their bytes are not in memory.
  EXPECT_EQ(writer.SentHeader().Get("Content-Length"), std::to_string(writer.BodyLength()));
}

TEST_F(FileServerTest, RootDirectoryMissing) {
  Platform::Http::Request request;
  request.Method = "GET";
  Platform::Http::ResponseWriter writer;
  // A missing root does not stop the server from being built; a request then gets the same answer
  // as for a missing file.
  Platform::FileServer((base_ / "missing").string()).Serve(writer, request, "abcDEF");
  EXPECT_EQ(writer.Status(), 404);
  EXPECT_EQ(writer.Body(), kNotFound);
}

// The root directory's descriptor is kept between requests: a root that is
// removed and made again, or moved away and replaced, is served afresh.
TEST_F(FileServerTest, ReplacedRootDirectoryIsServedAfresh) {
  // This first request makes the server open the root, so the later ones meet a descriptor that is
  // already held.
  EXPECT_EQ(serve("GET", "abcDEF").body, kContent);
  fs::remove_all(root_);
  // The old directory is gone and no new one exists yet, so the name must not be found.
  EXPECT_EQ(serve("GET", "abcDEF").status, 404);
  fs::create_directories(root_);
  write(root_ / "abcDEF", "made again");
  EXPECT_EQ(serve("GET", "abcDEF").body, "made again");

  // A moved directory still exists, and a descriptor held on it would go on serving "made again".
  // The change may therefore be noticed with a delay, unlike the removal above.
  fs::rename(root_, base_ / "moved");
  fs::create_directories(root_);
  write(root_ / "abcDEF", "replaced");
  std::string body;
  // Up to 40 tries 50 ms apart allow about two seconds, and the loop ends as soon as the new
  // content appears.
  for (int i = 0; i < 40 && body != "replaced"; ++i) {  // within a second
    body = serve("GET", "abcDEF").body;
    if (body != "replaced") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(body, "replaced");
}

TEST_F(FileServerTest, AccessDeniedIsForbidden) {
  // File permissions do not bind the superuser, so the refusals below would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write(root_ / "locked", kContent);
  fs::create_directories(root_ / "closed");
  write(root_ / "closed" / "file", kContent);
  // Permissions are taken away only after the files are written, since closing the directory first
  // would keep the test itself out.
  fs::permissions(root_ / "locked", fs::perms::none);
  fs::permissions(root_ / "closed", fs::perms::none);
  // The first file cannot be read itself; the second could be, but its directory may not be
  // entered. Both must give 403, so that a refusal differs from a missing file.
  for (const char* name : {"locked", "closed/file"}) {
    SCOPED_TRACE(name);
    Reply reply = serve("GET", name);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "403 Forbidden\n");
    EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
