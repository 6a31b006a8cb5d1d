// The message handlers: posting a batch of messages and paging through the
// messages filed under one association key.
#include "Api/Messages/Messages.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "Api/Replies.hpp"
#include "Database/Operations.hpp"
#include "Models/Models.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Router/Url.hpp"
#include "Platform/Time.hpp"
#include "Util/Files.hpp"

namespace Messages {

namespace {

// One element of a posted batch: the shared content and the per-member
// copies.
struct rawMessageData {
  Models::MessageData MessageData;
  std::vector<Models::Message> Message;

  static constexpr auto Fields() {
    using Platform::Column;
    return std::tuple{
        Column(&rawMessageData::MessageData, "", "message_data"),
        Column(&rawMessageData::Message, "", "message"),
    };
  }
};

void serverError(ResponseWriter& w) {
  Api::ErrorReply(w, 500, "Error");
}

// A decimal integer with an optional sign; 0 when the text is no such
// number or lies beyond 64 bits.
std::int64_t parsePage(std::string_view text) {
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

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The expiry a client sends: "YYYY-MM-DDTH[H]:MM:SS[(.|,)digits]Z", a UTC
// time; the day must exist and nothing may follow the "Z". Fraction digits
// beyond nine are read and ignored.
std::optional<Platform::Time> parseExpiry(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !literal(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !literal(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || *day < 1 || *day > Platform::DaysInMonth(*year, *month)) return std::nullopt;
  if (!literal(text, pos, 'T')) return std::nullopt;
  auto hour = digits(text, pos, 1);
  if (!hour) return std::nullopt;
  if (auto units = digits(text, pos, 1)) *hour = *hour * 10 + *units;
  if (*hour > 23 || !literal(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59 || !literal(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second || *second > 59) return std::nullopt;

  std::int32_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }
  if (!literal(text, pos, 'Z') || pos != text.size()) return std::nullopt;

  const std::int64_t days = Platform::DaysFromCivil(*year, *month, *day);
  return Platform::Time(days * 86400 + *hour * 3600 + *minute * 60 + *second, nanos, 0);
}

// An attachment id from the body is never used: the store keeps an existing
// attachment of that id as it is and links to it, so a fresh file would be
// lost behind another user's row.
void freshAttachment(Models::MessageData& data) {
  data.Attachment.ID = Platform::Uuid{};
}

// Stores one element: its file (attachment messages), its message data, then
// its messages. The first failure ends it with what was stored so far left
// in place.
bool storeElement(rawMessageData& element) {
  Models::MessageData& data = element.MessageData;
  freshAttachment(data);
  if (data.Data.empty()) {
    // An empty "data" decodes to no bytes and still gets its (empty) file.
    auto bytes = Platform::Base64::Decode(data.Attachment.Data);
    if (!bytes) return false;
    // The base64 text is no longer needed; large uploads should not be held
    // twice while the rest of the batch is stored.
    std::string().swap(data.Attachment.Data);
    auto [name, err] = Util::WriteFile(*bytes);
    if (err) return false;
    data.Attachment.FilePath = std::move(name);
  }

  for (auto& message : element.Message) {
    freshAttachment(message.MessageData);
    message.Expiry = {};
    if (auto expiry = parseExpiry(message.ExpiryRaw)) message.Expiry = {*expiry, true};
  }

  if (Database::CreateMessageData(data)) return false;
  return !Database::CreateMessages(element.Message);
}

}  // namespace

void CreateMessage(ResponseWriter& w, Request& r) {
  std::vector<rawMessageData> elements;
  if (!Platform::Json::DecodeFirst(r.Body, elements)) return serverError(w);
  // No transaction around the batch: earlier elements stay when one fails.
  for (auto& element : elements) {
    if (!storeElement(element)) return serverError(w);
  }
  Api::EmptyReply(w, 204);
}

void Messages(ResponseWriter& w, Request& r) {
  auto it = r.Vars.find("associationKey");
  if (it == r.Vars.end()) return Api::ErrorReply(w, 404, "Not Found");
  const auto query = Platform::Url::Values::Parse(r.RawQuery);
  const std::int64_t page = parsePage(query.Get("page"));

  auto [messages, err] = Database::GetMessagesByAssociationKey(it->second, page);
  if (err) return serverError(w);
  for (auto& message : messages) {
    Models::MessageData& data = message.MessageData;
    if (data.AttachmentID) data.Attachment.ImageLink = data.Attachment.FilePath;
  }
  if (!Api::JsonReply(w, messages)) serverError(w);
}

}  // namespace Messages
