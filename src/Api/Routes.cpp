#include "Api/Routes.hpp"

#include "Platform/Log.hpp"

namespace Api {

int Serve() {
  Platform::Log::Print("Initializing API routes...");
  Platform::Log::Print("Listening on port :8080");
  Platform::Log::Panic("serving is not available yet");
}

}  // namespace Api
