#include "Api/Params.hpp"

#include <charconv>
#include <string>

#include "Platform/Base64.hpp"
#include "Platform/Router/Url.hpp"
#include "Util/Files.hpp"

namespace Api {

std::int64_t ParsePage(std::string_view text) {
  // from_chars takes "-" but not "+"; "+-1" must still fail.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  std::int64_t page = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, page, 10);
  if (ec != std::errc() || ptr != end) return 0;
  return page;
}

std::int64_t PageParameter(const Platform::Http::Request& r) {
  return ParsePage(Platform::Url::Values::Parse(r.RawQuery).Get("page"));
}

bool StoreUpload(Models::Attachment& attachment) {
  auto bytes = Platform::Base64::Decode(attachment.Data);
  if (!bytes) return false;
  // The text is not needed any more; a large upload should not be held twice.
  std::string().swap(attachment.Data);
  auto [name, err] = Util::WriteFile(*bytes);
  if (err) return false;
  attachment.ID = Platform::Uuid{};
  attachment.FilePath = std::move(name);
  attachment.ImageLink.clear();
  return true;
}

}  // namespace Api
