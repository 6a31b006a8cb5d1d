// A JSON reply names the content type that sniffing its body would give, so
// the bytes on the wire are those a sniffed reply had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Api/Replies.hpp"
#include "Models/Attachment.hpp"
#include "Platform/Sniff.hpp"

namespace {

TEST(JsonReply, NamesTheTypeSniffingItsBodyGives) {
  auto file = [](std::string text) {
    Models::Attachment a;
    a.FilePath = std::move(text);
    return a;
  };
  // Texts that would sniff as something else, or as binary, unescaped.
  const std::vector<std::vector<Models::Attachment>> values = {
      {},
      {file("<html><body>")},
      {file(std::string("\x00\x01\x1b\x7f", 4))},
      {file("%PDF-1.7"),
       file("\xEF\xBB\xBF"
            "GIF89a"),
       file("\xF0\x9F\x98\x80")},
  };
  for (const auto& value : values) {
    Platform::Http::ResponseWriter w;
    ASSERT_TRUE(Api::JsonReply(w, value));
    const std::string body(w.Body());
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), Platform::Sniff::DetectContentType(body)) << body;
  }
}

}  // namespace
