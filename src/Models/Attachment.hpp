// A stored file: profile picture, conversation picture or message attachment.
#pragma once

#include <string>

#include "Models/Base.hpp"

namespace Models {

struct Attachment : Base {
  std::string FilePath;   // the file's name inside the attachment directory
  std::string Mimetype;   // as the client gave it
  std::string Extension;  // as the client gave it
  std::string Data;       // requests only: the file's content in base64
  std::string ImageLink;  // replies only: filled by handlers with FilePath

  static constexpr std::string_view Table = "attachments";
  static constexpr auto Fields() {
    using namespace Platform;
    return std::tuple{
        IdColumn<Attachment>(&Attachment::ID),
        Column(&Attachment::FilePath, "file_path", "-", NotNull),
        Column(&Attachment::Mimetype, "mimetype", "mimetype", NotNull),
        Column(&Attachment::Extension, "extension", "extension", NotNull),
        Column(&Attachment::Data, "", "data"),
        Column(&Attachment::ImageLink, "", "image_link"),
    };
  }
};

}  // namespace Models
