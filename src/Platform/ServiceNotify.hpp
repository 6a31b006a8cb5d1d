// Tells the service manager (systemd, Type=notify) how the service is
// doing: one datagram with the state text to the Unix socket named by
// $NOTIFY_SOCKET ("/path" or "@abstract"). Without that variable it does
// nothing.
#pragma once

#include <string_view>

#include "Platform/Error.hpp"

namespace Platform {

// Sends e.g. "READY=1" or "STOPPING=1". An empty Error when sent or when no
// service manager listens; otherwise what failed.
Error NotifyServiceManager(std::string_view state);

}  // namespace Platform
