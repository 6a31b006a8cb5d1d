// Friend request handlers.
#pragma once

#include "Platform/Http/Request.hpp"

namespace Friends {

using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// GET /api/v1/auth/friend_requests
void FriendRequestList(ResponseWriter& w, Request& r);
// POST /api/v1/auth/friend_request
void CreateFriendRequest(ResponseWriter& w, Request& r);
// POST /api/v1/auth/friend_request/qr_code
void CreateFriendRequestQrCode(ResponseWriter& w, Request& r);
// POST /api/v1/auth/friend_request/{requestID}
void AcceptFriendRequest(ResponseWriter& w, Request& r);
// DELETE /api/v1/auth/friend_request/{requestID}
void RejectFriendRequest(ResponseWriter& w, Request& r);

}  // namespace Friends
