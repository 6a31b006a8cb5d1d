// Small values the API tests make and read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "Platform/Uuid.hpp"

namespace TestSupport {

// A new random id in its canonical text.
inline std::string FreshId() {
  auto [id, err] = Platform::Uuid::NewRandom();
  EXPECT_FALSE(err) << err.message();
  return id.String();
}

// The text as an SQL string literal.
inline std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The whole content of a file; nothing when it cannot be opened.
inline std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How many entries a directory holds.
inline int FileCount(const std::filesystem::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace TestSupport
