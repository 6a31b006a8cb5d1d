// An attachment as a client uploads it: its bytes in base64 under "data".
#pragma once

#include "Models/Attachment.hpp"

namespace Attachments {

// Decodes the attachment's base64 "data" and writes the bytes to a new file
// of the attachment directory. On success the attachment holds the file's
// name as FilePath and is ready to be stored as a new row: "data" and
// "image_link" are cleared, and so is any id from the body, which could name
// another user's attachment. False when the text is no base64 or the file
// cannot be written.
bool StoreUpload(Models::Attachment& attachment);

}  // namespace Attachments
