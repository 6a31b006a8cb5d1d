/*
 * Writes, parses and queues the short text notices that announce messages and friend requests over
 * PostgreSQL's pg_notify. NoticePayload and ParseNotice must agree on the format: a kind letter, a
 * space, an identifier and an optional further field. The two plan functions add the sending
 * statement to a Store::Plan beside the row changes.
 */
#include "Database/Notices.hpp"

#include "Database/Store.hpp"

namespace Database {

namespace {

// The text form of a UUID: 32 hex digits and 4 hyphens.
constexpr std::size_t kIdLength = 36;

std::optional<Platform::Uuid> idAt(std::string_view text, std::size_t at) {
  if (text.size() < at + kIdLength) return std::nullopt;
  return Platform::Uuid::Parse(text.substr(at, kIdLength));
}

}  // namespace

std::string NoticePayload(const Models::Message& message) {
  std::string payload = "m " + message.ID.String();
  // A key over the limit is left out whole, not cut, so receivers must cope with a message notice
  // that has only an ID.
  if (message.AssociationKey.size() <= kNoticeKeyLimit) payload += " " + message.AssociationKey;
  return payload;
}

std::string NoticePayload(const Models::FriendRequest& request) {
  return "f " + request.ID.String() + " " + request.UserID.String();
}

std::optional<Notice> ParseNotice(std::string_view payload) {
  // Requires at least 38 characters, which also makes the fixed positions read below valid.
  if (payload.size() < 2 + kIdLength || payload[1] != ' ') return std::nullopt;
  auto id = idAt(payload, 2);
  if (!id) return std::nullopt;
  std::string_view rest = payload.substr(2 + kIdLength);
  Notice notice;
  notice.ID = *id;
  if (payload[0] == 'm') {
    if (!rest.empty()) {
      if (rest[0] != ' ') return std::nullopt;
      // All text after the separating space is the key, so a key may itself contain spaces.
      notice.Key = std::string(rest.substr(1));
    }
    // What is not set for a message, so this relies on its default value.
    return notice;
  }
  // A friend request must have exactly a space and 36 more characters here, 75 in all; anything
  // longer or shorter is rejected.
  if (payload[0] != 'f' || rest.size() != 1 + kIdLength || rest[0] != ' ') return std::nullopt;
  auto user = idAt(rest, 1);
  if (!user) return std::nullopt;
  notice.What = Notice::Kind::FriendRequest;
  notice.UserID = *user;
  return notice;
}

namespace Store {

void PlanNotices(Plan& plan, const std::vector<std::string>& payloads) {
  // One statement sends the whole batch: unnest turns the array into rows, and pg_notify runs for
  // each.
  static const auto sql = std::make_shared<const std::string>(
      "SELECT pg_notify($1, n) FROM unnest($2::text[]) AS n");
  if (payloads.empty()) return;
  Platform::Pg::Params texts;
  texts.reserve(payloads.size());
  for (const auto& p : payloads) texts.push_back(Platform::Pg::Text(p));
  std::vector<const Platform::Pg::Param*> all;
  for (const auto& t : texts) all.push_back(&t);
  plan.Add(sql, {Platform::Pg::Text(std::string(kNoticeChannel)), ArrayOf(all)});
}

void PlanChangeNotice(Plan& plan, const Models::FriendRequest& request) {
  using Models::FriendRequest;
  // Builds the same text as NoticePayload does for a friend request, but from the stored row, so
  // the two have to change together. Without a matching row the SELECT yields nothing and no
  // notice goes out.
  static const auto sql = std::make_shared<const std::string>(
      "SELECT pg_notify($1, 'f ' || " + Col<FriendRequest>(&FriendRequest::ID) + "::text || ' ' || " +
      Col(&FriendRequest::UserID) + "::text) FROM " + Quote(FriendRequest::Table) + " WHERE " +
      Equals<FriendRequest>(&FriendRequest::ID, 2));
  plan.Add(sql, {Platform::Pg::Text(std::string(kNoticeChannel)), BindKey(request)});
}

}  // namespace Store

}  // namespace Database
