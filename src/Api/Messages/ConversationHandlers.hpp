// Conversation handlers.
#pragma once

#include "Platform/Http/Request.hpp"

namespace Messages {

using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// GET /api/v1/auth/conversations
void ConversationList(ResponseWriter& w, Request& r);
// GET /api/v1/auth/conversation_details?conversation_detail_ids=...
void ConversationDetailsList(ResponseWriter& w, Request& r);
// POST /api/v1/auth/conversations
void CreateConversation(ResponseWriter& w, Request& r);
// PUT /api/v1/auth/conversations
void UpdateConversation(ResponseWriter& w, Request& r);
// POST /api/v1/auth/conversations/{detailID}/image
void AddConversationImage(ResponseWriter& w, Request& r);
// POST /api/v1/auth/conversations/{detailID}/message_expiry
void ChangeConversationMessageExpiry(ResponseWriter& w, Request& r);

}  // namespace Messages
