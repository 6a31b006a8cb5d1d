#include "Api/WebApp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>

#include "Platform/FileServer/FileServer.hpp"

namespace Api {

namespace {

using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// connect-src 'self' takes the events WebSocket (ws: and wss: of this
// host) too. No inline script or style anywhere: the page's own files only.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

void securityHeaders(ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Security-Policy", std::string(kPolicy));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  h.Set("X-Frame-Options", "DENY");
}

bool isUpperOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// esbuild's "[name]-[hash]" names: a hash of 8 capital letters and digits
// between the last "-" and the extension, in a name without a "/".
bool isHashedName(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 10 || dot + 1 == name.size()) return false;
  if (name[dot - 9] != '-') return false;
  for (std::size_t i = dot - 8; i < dot; ++i)
    if (!isUpperOrDigit(name[i])) return false;
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string WebAppDir() {
  std::array<char, 4096> exe{};
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  std::string dir = n > 0 ? std::string(exe.data(), static_cast<std::size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  const std::string beside = dir + "/app";
  const std::string installed = dir + "/../share/quorvel/app";
  return isDirectory(beside) ? beside : installed;
}

void InitWebApp(Platform::Router& router, std::string directory) {
  if (directory.empty()) directory = WebAppDir();
  auto files = std::make_shared<Platform::FileServer>(directory);

  router.Handle("/app", [](ResponseWriter& w, Request& r) {
    securityHeaders(w);
    w.Header().Set("Location", r.RawQuery.empty() ? "/app/" : "/app/?" + r.RawQuery);
    w.WriteHeader(301);
  });

  auto serve = [files, directory](ResponseWriter& w, Request& r) {
    // Set first, so every reply of the route carries them.
    securityHeaders(w);
    std::string_view name = r.Path;
    name.remove_prefix(std::string_view("/app/").size());
    // A hashed name changes with its content, so it may be kept; but never
    // a 404, which would outlive the deployment that lacked the file.
    const bool immutable = isHashedName(name) && isRegularFile(directory + "/" + std::string(name));
    w.Header().Set("Cache-Control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
    if (name.empty()) return files->ServeNamed(w, r, "index.html");
    files->Serve(w, r, name);
  };
  router.PathPrefix("/app/", serve).Methods({"GET", "HEAD"});
}

}  // namespace Api
