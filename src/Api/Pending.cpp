// Handlers that are registered in the route table but not built yet. Each
// answers 501 until its real definition replaces the line here.
#include "Api/Auth/Auth.hpp"
#include "Api/Friends/Friends.hpp"
#include "Api/Messages/Messages.hpp"
#include "Api/Replies.hpp"
#include "Api/Users/Users.hpp"

using Platform::Http::Request;
using Platform::Http::ResponseWriter;

namespace {
// The one body behind the definitions below, so their status and text change together here. The
// request isn't passed on, which is why they leave it unnamed.
void pending(ResponseWriter& w) { Api::ErrorReply(w, 501, "Not Implemented"); }
}  // namespace

// These are ordinary external definitions: a second one with the same signature elsewhere breaks
// the link, so a line has to go in the same change that adds its real handler.
void Auth::Signup(ResponseWriter& w, Request&) { pending(w); }
void Auth::Login(ResponseWriter& w, Request&) { pending(w); }
void Auth::Logout(ResponseWriter& w, Request&) { pending(w); }
void Auth::ChangePassword(ResponseWriter& w, Request&) { pending(w); }
void Auth::ChangeUserMessageExpiry(ResponseWriter& w, Request&) { pending(w); }
void Auth::AddProfileImage(ResponseWriter& w, Request&) { pending(w); }
void Messages::ConversationList(ResponseWriter& w, Request&) { pending(w); }
void Messages::ConversationDetailsList(ResponseWriter& w, Request&) { pending(w); }
void Messages::CreateConversation(ResponseWriter& w, Request&) { pending(w); }
void Messages::UpdateConversation(ResponseWriter& w, Request&) { pending(w); }
void Messages::AddConversationImage(ResponseWriter& w, Request&) { pending(w); }
void Messages::ChangeConversationMessageExpiry(ResponseWriter& w, Request&) { pending(w); }
void Messages::CreateMessage(ResponseWriter& w, Request&) { pending(w); }
// The function shares its namespace's name, hence the doubled qualifier.
void Messages::Messages(ResponseWriter& w, Request&) { pending(w); }
