// The conversation handlers: a user's entries, details by id, creation,
// update, picture and default expiry. Everything but ids and the expiry
// setting is client-encrypted and passed through unread.
#include "Api/Messages/ConversationHandlers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "Api/Auth/SessionCookie.hpp"
#include "Api/Params.hpp"
#include "Api/Replies.hpp"
#include "Attachments/Upload.hpp"
#include "Database/Operations.hpp"
#include "Models/Models.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Url.hpp"
#include "Platform/Uuid.hpp"

namespace Messages {

namespace {

struct RawCreateConversationData {
  std::string ID;  // any UUID form; anything else means "draw a fresh id"
  std::string Name;
  std::string TwoUser;
  std::optional<std::vector<Models::ConversationDetailUser>> Users;
  std::vector<Models::UserConversation> UserConversations;

  static constexpr auto Fields() {
    using Platform::Column;
    using R = RawCreateConversationData;
    return std::tuple{
        Column(&R::ID, "", "id"),
        Column(&R::Name, "", "name"),
        Column(&R::TwoUser, "", "two_user"),
        Column(&R::Users, "", "users"),
        Column(&R::UserConversations, "", "user_conversations"),
    };
  }
};

struct rawUpdateConversationData {
  std::string ID;
  std::string Name;
  std::optional<std::vector<Models::ConversationDetailUser>> Users;
  std::vector<Models::UserConversation> UserConversations;

  static constexpr auto Fields() {
    using Platform::Column;
    using R = rawUpdateConversationData;
    return std::tuple{
        Column(&R::ID, "", "id"),
        Column(&R::Name, "", "name"),
        Column(&R::Users, "", "users"),
        Column(&R::UserConversations, "", "user_conversations"),
    };
  }
};

Platform::Uuid idOrNil(std::string_view text) {
  return Platform::Uuid::Parse(text).value_or(Platform::Uuid{});
}

// A request only writes the rows the handler itself stores: a member's
// nested conversation would be saved over another conversation's row.
void dropNestedConversations(std::optional<std::vector<Models::ConversationDetailUser>>& users) {
  if (!users) return;
  for (auto& member : *users) member.ConversationDetail = {};
}

// Likewise an entry's nested user would create or change an account.
void dropNestedUsers(std::vector<Models::UserConversation>& entries) {
  for (auto& entry : entries) entry.User = {};
}

// The stored detail the path names; the lookup fails for a missing variable,
// an unknown id and a text that is no UUID alike.
std::optional<Models::ConversationDetail> loadDetail(const Request& r) {
  auto id = Api::PathValue(r, Api::kDetailID);
  if (!id) return std::nullopt;
  auto [detail, err] = Database::GetConversationDetailByID(*id);
  if (err) return std::nullopt;
  return std::move(detail);
}

}  // namespace

void ConversationList(ResponseWriter& w, Request& r) {
  const auto query = Platform::Url::Values::Parse(r.RawQuery);
  const std::int64_t page = Api::ParsePage(query.Get("page"));

  // The owner always comes from the session the middleware accepted, never
  // from the request; without one the nil id matches no entry.
  const Models::Session* session = Auth::CurrentSession(r);
  const std::string userID = session ? session->UserID.String() : Platform::Uuid{}.String();

  auto [entries, err] = Database::GetUserConversationsByUserId(userID, page);
  if (err || !Api::JsonReply(w, entries)) Api::ServerError(w);
}

void ConversationDetailsList(ResponseWriter& w, Request& r) {
  const auto query = Platform::Url::Values::Parse(r.RawQuery);
  if (!query.Has("conversation_detail_ids")) return Api::ErrorReply(w, 502, "Invalid Data");

  // Nothing is trimmed and empty pieces stay: the store refuses them.
  std::vector<std::string> ids;
  const std::string value = query.Get("conversation_detail_ids");
  std::string_view rest = value;
  for (;;) {
    const auto comma = rest.find(',');
    ids.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  auto [details, err] = Database::GetConversationDetailsByIds(ids);
  if (err) return Api::ServerError(w);
  for (auto& detail : details) {
    detail.MessageExpiry = detail.MessageExpiryDefault.Value();
    if (detail.AttachmentID) detail.Attachment.ImageLink = detail.Attachment.FilePath;
  }
  if (!Api::JsonReply(w, details)) Api::ServerError(w);
}

void CreateConversation(ResponseWriter& w, Request& r) {
  RawCreateConversationData body;
  if (!Platform::Json::DecodeFirst(r.Body, body)) return Api::ServerError(w);

  Models::ConversationDetail detail;
  detail.ID = idOrNil(body.ID);
  detail.Name = std::move(body.Name);
  detail.TwoUser = std::move(body.TwoUser);
  detail.Users = std::move(body.Users);
  dropNestedConversations(detail.Users);
  if (!Database::CreateConversationDetail(detail).ok()) return Api::ServerError(w);

  // The entries go in as the client sent them; the detail stays stored when
  // they fail (an empty list included).
  dropNestedUsers(body.UserConversations);
  if (!Database::CreateUserConversations(body.UserConversations).ok()) return Api::ServerError(w);
  Api::EmptyReply(w, 204);
}

void UpdateConversation(ResponseWriter& w, Request& r) {
  rawUpdateConversationData body;
  if (!Platform::Json::DecodeFirst(r.Body, body)) return Api::ServerError(w);

  // Only the id, the name and the members: empty fields are not written, so
  // an empty name keeps the stored one and members are never removed.
  Models::ConversationDetail detail;
  detail.ID = idOrNil(body.ID);
  detail.Name = std::move(body.Name);
  detail.Users = std::move(body.Users);
  dropNestedConversations(detail.Users);
  if (!Database::UpdateConversationDetail(detail).ok()) return Api::ServerError(w);

  if (!body.UserConversations.empty()) {
    dropNestedUsers(body.UserConversations);
    if (!Database::UpdateOrCreateUserConversations(body.UserConversations).ok())
      return Api::ServerError(w);
  }
  Api::EmptyReply(w, 204);
}

void AddConversationImage(ResponseWriter& w, Request& r) {
  // The conversation first: a request for an unknown one is answered without
  // decoding its body.
  auto detail = loadDetail(r);
  if (!detail) return Api::NotFound(w);

  Models::Attachment picture;
  if (!Platform::Json::DecodeFirst(r.Body, picture)) return Api::ServerError(w);
  if (picture.Data.empty()) return Api::ServerError(w);
  // Always a new row (StoreUpload drops an id from the body); the previous
  // picture's row and file stay.
  if (!Attachments::StoreUpload(picture)) return Api::ServerError(w);
  detail->Attachment = std::move(picture);
  if (!Database::UpdateConversationDetail(*detail).ok()) return Api::ServerError(w);
  Api::EmptyReply(w, 204);
}

void ChangeConversationMessageExpiry(ResponseWriter& w, Request& r) {
  auto detail = loadDetail(r);
  if (!detail) return Api::NotFound(w);

  Api::rawChangeMessageExpiry body;
  if (!Platform::Json::DecodeWhole(r.Body, body)) return Api::ServerError(w);
  Models::MessageExpiry expiry;
  if (expiry.Scan(body.MessageExpiry)) return Api::ErrorReply(w, 422, "Error");

  detail->MessageExpiryDefault = expiry;
  if (!Database::UpdateConversationDetail(*detail).ok()) return Api::ServerError(w);
  Api::EmptyReply(w, 204);
}

}  // namespace Messages
