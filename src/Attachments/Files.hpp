// The attachment store: uploaded bytes kept as files under random names in
// the one attachment directory (Config::CurrentSettings().AttachmentsDir).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Error.hpp"

namespace Attachments {

// Stores `contents` (possibly empty) in a new file named by RandomString(32)
// inside the attachment directory and returns that name, which callers keep
// as the attachment's FilePath.
//
// The file is opened read-write, created with mode 0666 (less the umask),
// truncated if a file of that name exists, and not inherited by child
// processes; it is closed before returning on every path.
//
// The name is returned also on failure. Errors: the name could not be drawn
// (empty name), the file could not be created (nothing exists under the
// name), or writing failed (the partly written file is removed again).
//
// Contents over 64 KiB are written on a small pool of blocking threads (see
// WritesOffLoop) so a slow disk never stalls the caller's event loop.
[[nodiscard]] std::pair<std::string, Platform::Error> WriteFile(std::string_view contents);

// Whether WriteFile writes `size` bytes on its blocking pool.
bool WritesOffLoop(std::size_t size);

// Bytes of the files WriteFile stored in full since the start.
std::uint64_t BytesWritten();

}  // namespace Attachments
