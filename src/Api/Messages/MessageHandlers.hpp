// Message handlers.
#pragma once

#include "Models/Message.hpp"
#include "Platform/Http/Request.hpp"

namespace Messages {

using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// POST /api/v1/auth/message
void CreateMessage(ResponseWriter& w, Request& r);
// GET /api/v1/auth/messages/{associationKey}
void MessageList(ResponseWriter& w, Request& r);

// A loaded message as the listing shows it (and live delivery with it): the
// attachment's image link is its file name when the message data links one.
void AsListed(Models::Message& message);

}  // namespace Messages
