#include "Platform/Sniff.hpp"

#include <cstddef>
#include <cstdint>

namespace Platform::Sniff {
namespace {

constexpr std::size_t kMaxBytes = 512;

// Bytes as unsigned values; the data is read through std::string_view.
unsigned char at(std::string_view data, std::size_t i) {
  return static_cast<unsigned char>(data[i]);
}

bool isWhitespace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool isTagTerminating(unsigned char b) {
  return b == 0x20 || b == 0x3E;
}

bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Compares `pattern` with `data` at `offset` under `mask` (0xFF bytes compare
// exactly, 0xDF folds ASCII letters, 0x00 accepts anything).
bool matchesMasked(std::string_view data, std::size_t offset, std::string_view pattern,
                   std::string_view mask) {
  if (offset > data.size() || data.size() - offset < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if ((at(data, offset + i) & at(mask, i)) != at(pattern, i)) return false;
  return true;
}

bool hasPrefix(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// An HTML tag pattern: case-insensitive letters, then a tag-terminating byte.
bool matchesHtmlTag(std::string_view data, std::size_t offset, std::string_view upperTag) {
  if (offset > data.size() || data.size() - offset <= upperTag.size()) return false;
  for (std::size_t i = 0; i < upperTag.size(); ++i) {
    unsigned char want = at(upperTag, i);
    unsigned char got = at(data, offset + i);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  return isTagTerminating(at(data, offset + upperTag.size()));
}

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: compare every byte exactly
  std::string_view type;
};

using namespace std::string_view_literals;

// Images, then audio and video (mp4 and webm follow by their own rules).
constexpr Signature kMediaSignatures[] = {
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Fonts, archives, wasm.
constexpr Signature kOtherSignatures[] = {
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    // RAR 1.5 to 4.x, then RAR 5.
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

bool matches(std::string_view data, const Signature& s) {
  if (s.mask.empty()) return hasPrefix(data, s.pattern);
  return matchesMasked(data, 0, s.pattern, s.mask);
}

std::uint32_t bigEndian32(std::string_view data, std::size_t i) {
  return (std::uint32_t{at(data, i)} << 24) | (std::uint32_t{at(data, i + 1)} << 16) |
         (std::uint32_t{at(data, i + 2)} << 8) | std::uint32_t{at(data, i + 3)};
}

// An ISO base media file whose ftyp box names an "mp4" brand, major or
// compatible.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data, 0);
  if (boxSize > data.size() || boxSize % 4 != 0) return false;
  if (!matchesMasked(data, 4, "ftyp", "\xFF\xFF\xFF\xFF")) return false;
  if (matchesMasked(data, 8, "mp4", "\xFF\xFF\xFF")) return true;
  // Compatible brands follow the major brand and minor version; boxSize is a
  // multiple of 4 within the data, so each 4-byte brand is readable.
  for (std::size_t i = 16; i < boxSize; i += 4)
    if (matchesMasked(data, i, "mp4", "\xFF\xFF\xFF")) return true;
  return false;
}

// An EBML header whose DocType element (ID 0x4282) says "webm", within the
// first 38 bytes.
bool isWebm(std::string_view data) {
  if (!hasPrefix(data, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t i = 4; i < data.size() && i < 38; ++i) {
    if (i + 1 >= data.size() || at(data, i) != 0x42 || at(data, i + 1) != 0x82) continue;
    std::size_t sizeAt = i + 2;
    if (sizeAt >= data.size()) return false;
    // The element size is a variable-length integer: its length is one more
    // than the count of leading zero bits of its first byte (at most 8).
    std::size_t sizeLength = 1;
    for (unsigned mask = 0x80; sizeLength < 8 && (at(data, sizeAt) & mask) == 0; mask >>= 1)
      ++sizeLength;
    std::size_t valueAt = sizeAt + sizeLength;
    if (valueAt + 4 >= data.size()) return false;
    while (valueAt < data.size() && at(data, valueAt) == 0x00) ++valueAt;  // padding
    return matchesMasked(data, valueAt, "webm", "\xFF\xFF\xFF\xFF");
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view content) {
  std::string_view data = content.substr(0, kMaxBytes);

  std::size_t start = 0;
  while (start < data.size() && isWhitespace(at(data, start))) ++start;
  for (std::string_view tag : kHtmlTags)
    if (matchesHtmlTag(data, start, tag)) return "text/html; charset=utf-8";
  if (matchesMasked(data, start, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";

  if (hasPrefix(data, "%PDF-")) return "application/pdf";
  if (hasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
  if (hasPrefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (hasPrefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (hasPrefix(data, "\xEF\xBB\xBF")) return std::string(kPlainText);

  for (const Signature& s : kMediaSignatures)
    if (matches(data, s)) return std::string(s.type);
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const Signature& s : kOtherSignatures)
    if (matches(data, s)) return std::string(s.type);

  for (char c : data)
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return std::string(kPlainText);
}

}  // namespace Platform::Sniff
