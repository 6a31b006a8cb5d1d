/*
 * Points descriptor 2 at an unnamed temporary file for the object's lifetime, so stdio output and
 * raw writes alike are captured, then restores the old target.
 */
#include "Support/CaptureStderr.hpp"

#include <stdio.h>
#include <unistd.h>

namespace TestSupport {

CaptureStderr::CaptureStderr() {
  fflush(stderr);
  saved_ = dup(2);
  FILE* tmp = tmpfile();
  file_ = dup(fileno(tmp));
  fclose(tmp);
  dup2(file_, 2);
}

CaptureStderr::~CaptureStderr() {
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  close(file_);
}

std::string CaptureStderr::Text() const {
  fflush(stderr);
  std::string out;
  char buf[4096];
  off_t offset = 0;
  ssize_t n;
  // Explicit offsets leave the file position shared with the writers unmoved.
  while ((n = pread(file_, buf, sizeof buf, offset)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace TestSupport
