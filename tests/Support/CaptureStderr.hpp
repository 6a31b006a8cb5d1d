// Collects what the process writes to standard error while it lives.
#pragma once

#include <string>

namespace TestSupport {

class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;
  // Everything written since construction.
  std::string Text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace TestSupport
