// Account handlers: signup, login and logout, and the account settings.
#pragma once

#include "Platform/Http/Request.hpp"

namespace Auth {

using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// POST /api/v1/signup
void Signup(ResponseWriter& w, Request& r);
// POST /api/v1/login
void Login(ResponseWriter& w, Request& r);
// GET /api/v1/logout
void Logout(ResponseWriter& w, Request& r);
// POST /api/v1/auth/change_password
void ChangePassword(ResponseWriter& w, Request& r);
// POST /api/v1/auth/message_expiry
void ChangeUserMessageExpiry(ResponseWriter& w, Request& r);
// POST /api/v1/auth/image
void AddProfileImage(ResponseWriter& w, Request& r);

}  // namespace Auth
