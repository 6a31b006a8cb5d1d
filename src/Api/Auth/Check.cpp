/*
 * Answers with an empty 200 without looking at the request.
 */
#include "Api/Auth/Check.hpp"

#include "Api/Replies.hpp"

namespace Auth {

void Check(Platform::Http::ResponseWriter& w, Platform::Http::Request&) {
  Api::EmptyReply(w, 200);
}

}  // namespace Auth
