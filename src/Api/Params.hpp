// Request inputs that several handlers read the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "Models/Attachment.hpp"
#include "Platform/Fields.hpp"
#include "Platform/Http/Message.hpp"

namespace Api {

// The body of the routes that change a message expiry default, the
// user's or a conversation's.
struct rawChangeMessageExpiry {
  std::string MessageExpiry;

  static constexpr auto Fields() {
    return std::tuple{
        Platform::Column(&rawChangeMessageExpiry::MessageExpiry, "", "message_expiry"),
    };
  }
};

// A decimal integer with an optional "+" or "-"; 0 when the text is no such
// number or lies beyond the signed 64-bit range.
std::int64_t ParsePage(std::string_view text);

// The first value of the query parameter "page", read by ParsePage.
std::int64_t PageParameter(const Platform::Http::Request& r);

// Decodes the attachment's base64 "data" and writes the bytes to a new file
// of the attachment directory. On success the attachment holds the file's
// name as FilePath and is ready to be stored as a new row: "data" and
// "image_link" are cleared, and so is any id from the body, which could name
// another user's attachment. False when the text is no base64 or the file
// cannot be written.
bool StoreUpload(Models::Attachment& attachment);

}  // namespace Api
