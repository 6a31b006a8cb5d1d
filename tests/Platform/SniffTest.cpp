/*
 * Checks how a content type is guessed from the leading bytes of some data. One table pairs inputs
 * with the type wanted, and two tests walk it: the first compares the result for the whole input,
 * the second feeds every shorter non-empty prefix and asks only that some type comes back. A row
 * added to the table is therefore used by both.
 */
#include "Platform/Sniff.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// Also the answer when no signature matches and no binary byte is seen, so empty data and "<?XML"
// both end here.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
// The fallback when no signature matches and the data holds a binary byte, such as the NULs in the
// size field of a RIFF file of another kind.
constexpr const char* kBinary = "application/octet-stream";

struct Case {
  const char* label;
  // A std::string rather than a pointer, because many signatures hold NUL bytes; the s suffix on a
  // literal keeps them and what follows. Some literals are split because a hex escape swallows
  // every hex digit after it: "\x00asm" would be read as the escape \x00a and then "sm".
  std::string data;
  const char* want;
};

// Only the first 512 bytes count: 507 spaces and "<html" fill them exactly, so the ">" that would
// end the tag is never seen. An MP4 box begins with its big-endian size. 0x14 is 20, the length of
// that row's data, and passes; 0x40 is 64, more than the 24 bytes present; 0x17 is 23, which fits
// its data but is not a multiple of four.
const Case kCases[] = {
    // Text and binary.
    {"empty", "", kText},
    {"plain text", "Hello, world\n", kText},
    {"utf-8 text", "h\xC3\xA9llo", kText},
    {"pretty JSON", "{\n  \"id\": \"1\",\n  \"a\": [\n    1\n  ]\n}", kText},
    {"empty JSON list", "[]", kText},
    {"escape byte is text", "ansi \x1B[1m bold", kText},
    {"NUL is binary", "ab\x00"s + "cd", kBinary},
    {"vertical tab is binary", "ab\x0B", kBinary},
    {"0x1C is binary", "\x1C", kBinary},
    {"binary byte past 512", std::string(512, 'a') + "\x01", kText},

    // HTML and XML, whitespace skipped, case folded, tag must be terminated.
    {"doctype lower case", "<!DOCTYPE html><html>", kHtml},
    {"whitespace before html", " \t\r\n\f<HtMl>", kHtml},
    {"head", "<head>", kHtml},
    {"script with space", "<script src=x>", kHtml},
    {"iframe", "<iframe>", kHtml},
    {"h1", "<h1>T</h1>", kHtml},
    {"h2 is no signature", "<h2>T</h2>", kText},
    {"div", "<div>", kHtml},
    {"font", "<font>", kHtml},
    {"table", "<table>", kHtml},
    {"anchor", "<a href=\"x\">", kHtml},
    {"style", "<style>", kHtml},
    {"title", "<TITLE>", kHtml},
    {"b", "<b>", kHtml},
    {"body", "<body>", kHtml},
    {"br", "<br>", kHtml},
    {"p", "<p>", kHtml},
    {"comment", "<!-- note -->", kHtml},
    {"unterminated tag at end", "<html", kText},
    {"longer tag name", "<htmlx>", kText},
    {"tag cut by the 512-byte limit", std::string(507, ' ') + "<html>", kText},
    {"whitespace beyond the limit", std::string(520, ' ') + "<html>", kText},
    {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml after whitespace", "\n <?xml", "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML", kText},

    // Documents and byte order marks.
    {"pdf", "%PDF-1.7\n", "application/pdf"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhi", kText},

    // Images.
    {"gif87a", "GIF87a\x01\x00", "image/gif"},
    {"gif89a", "GIF89a\x01\x00", "image/gif"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
    {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"riff of another kind", "RIFF\x24\x00\x00\x00WEBPXX"s, kBinary},

    // Audio and video.
    {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"avi",
     "RIFF\x24\x00\x00\x00"
     "AVI LIST"s,
     "video/avi"},
    {"aiff",
     "FORM\x00\x00\x10\x00"
     "AIFFCOMM"s,
     "audio/aiff"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"mp3 with id3", "ID3\x04\x00\x00", "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"webm doctype", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
    {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, kBinary},
    {"mp4 major brand",
     "\x00\x00\x00\x14"
     "ftypmp42\x00\x00\x00\x00mp42"s,
     "video/mp4"},
    {"mp4 compatible brand",
     "\x00\x00\x00\x18"
     "ftypisom\x00\x00\x02\x00isommp41"s,
     "video/mp4"},
    {"ftyp box larger than the data",
     "\x00\x00\x00\x40"
     "ftypisom\x00\x00\x02\x00isommp41"s,
     kBinary},
    {"ftyp box of odd size",
     "\x00\x00\x00\x17"
     "ftypmp42\x00\x00\x00\x00mp42\x00\x00\x00"s,
     kBinary},
    {"ftyp without an mp4 brand",
     "\x00\x00\x00\x14"
     "ftypqt  \x00\x00\x00\x00qt  "s,
     kBinary},

    // Fonts, archives, wasm.
    {"ttf", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
    {"otf", "OTTO\x00\x0A"s, "font/otf"},
    {"collection", "ttcf\x00\x01"s, "font/collection"},
    {"woff", "wOFF\x00\x01"s, "font/woff"},
    {"woff2", "wOF2\x00\x01"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"wasm",
     "\x00"
     "asm\x01\x00\x00\x00"s,
     "application/wasm"},
};

TEST(DetectContentType, SignatureTable) {
  for (const Case& c : kCases)
    EXPECT_EQ(Platform::Sniff::DetectContentType(c.data), c.want) << c.label;
}

// A truncated signature must not read past the data: each prefix lives in a
// heap block of exactly its size, so the sanitizer build catches overreads.
TEST(DetectContentType, TruncatedSignaturesStayInBounds) {
  for (const Case& c : kCases)
    for (std::size_t n = 1; n < c.data.size(); ++n) {
      auto block = std::make_unique<char[]>(n);
      // No terminator is copied, so a scan that relies on a closing NUL would leave the block.
      std::memcpy(block.get(), c.data.data(), n);
      // The type itself is not compared, since a cut signature may rightly mean something else:
      // "<b>" is HTML, but its prefix "<b" is plain text.
      EXPECT_FALSE(Platform::Sniff::DetectContentType({block.get(), n}).empty()) << c.label;
    }
}

}  // namespace
