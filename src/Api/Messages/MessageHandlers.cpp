// The message handlers: posting a batch of messages and paging through the
// messages filed under one association key.
#include "Api/Messages/MessageHandlers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "Api/Params.hpp"
#include "Api/Replies.hpp"
#include "Attachments/Upload.hpp"
#include "Database/Operations.hpp"
#include "Models/Models.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Time.hpp"
#include "Platform/Url.hpp"
#include "Platform/Uuid.hpp"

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
// lost behind another user's row. An attachment given with an id still
// counts as given, so it gets a row of its own under a freshly drawn id.
bool freshAttachment(Models::MessageData& data) {
  Platform::Uuid& id = data.Attachment.ID;
  if (id.IsNil()) return true;
  auto [fresh, err] = Platform::Uuid::NewRandom();
  if (err) return false;
  id = fresh;
  return true;
}

// Stores one element: its file (attachment messages), its message data, then
// its messages. The first failure ends it with what was stored so far left
// in place.
bool storeElement(rawMessageData& element) {
  Models::MessageData& data = element.MessageData;
  if (!freshAttachment(data)) return false;
  if (data.Data.empty()) {
    // An empty "data" decodes to no bytes and still gets its (empty) file.
    if (!Attachments::StoreUpload(data.Attachment)) return false;
  }

  for (auto& message : element.Message) {
    if (!freshAttachment(message.MessageData)) return false;
    message.Expiry = {};
    if (auto expiry = parseExpiry(message.ExpiryRaw)) message.Expiry = {*expiry, true};
  }

  return !Database::CreateMessageDataAndMessages(data, element.Message);
}

}  // namespace

void CreateMessage(ResponseWriter& w, Request& r) {
  std::vector<rawMessageData> elements;
  if (!Platform::Json::DecodeFirst(r.Body, elements)) return Api::ServerError(w);
  // No transaction around the batch: earlier elements stay when one fails.
  for (auto& element : elements) {
    if (!storeElement(element)) return Api::ServerError(w);
  }
  Api::EmptyReply(w, 204);
}

void MessageList(ResponseWriter& w, Request& r) {
  auto key = Api::PathValue(r, Api::kAssociationKey);
  if (!key) return Api::NotFound(w);
  const auto query = Platform::Url::Values::Parse(r.RawQuery);
  const std::int64_t page = Api::ParsePage(query.Get("page"));

  auto [messages, err] = Database::GetMessagesByAssociationKey(*key, page);
  if (err) return Api::ServerError(w);
  for (auto& message : messages) AsListed(message);
  if (!Api::JsonReply(w, messages)) Api::ServerError(w);
}

void AsListed(Models::Message& message) {
  Models::MessageData& data = message.MessageData;
  if (data.AttachmentID) data.Attachment.ImageLink = data.Attachment.FilePath;
}

}  // namespace Messages
