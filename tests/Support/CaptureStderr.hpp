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
  // Everything written since construction, read through the descriptor the
  // capture holds open: no new one is needed.
  std::string Text() const;
  // The descriptor standard error writes to meanwhile.
  int Fd() const { return file_; }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace TestSupport
