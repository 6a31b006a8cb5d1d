#include "Attachments/Upload.hpp"

#include <string>
#include <utility>

#include "Attachments/Files.hpp"
#include "Platform/Base64.hpp"

namespace Attachments {

bool StoreUpload(Models::Attachment& attachment) {
  auto bytes = Platform::Base64::Decode(attachment.Data);
  if (!bytes) return false;
  // The text is not needed any more; a large upload should not be held twice.
  std::string().swap(attachment.Data);
  auto [name, err] = WriteFile(*bytes);
  if (err) return false;
  attachment.ID = Platform::Uuid{};
  attachment.FilePath = std::move(name);
  attachment.ImageLink.clear();
  return true;
}

}  // namespace Attachments
