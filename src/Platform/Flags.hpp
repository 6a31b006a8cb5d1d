// A command-line parser for boolean options with the conventional single-
// and double-dash forms, "-name=value", "--" and the first non-option
// argument ending the options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a boolean option; `target` must outlive Parse.
  void Bool(bool* target, std::string name, std::string usage);

  // Parses the arguments after the program path. Errors and the usage text
  // are appended to `diagnostics` (the caller writes them to standard error).
  Outcome Parse(const std::vector<std::string>& args, std::string& diagnostics);

  // "Usage of <program>:" followed by one entry per option.
  std::string Usage() const;

 private:
  struct Option {
    bool* target;
    std::string name;
    std::string usage;
  };
  std::string program_;
  std::vector<Option> options_;
};

// The boolean texts an option (and a boolean setting) takes: 1 for 1, t, T,
// TRUE, true, True; 0 for 0, f, F, FALSE, false, False; -1 for anything else.
int ParseBool(std::string_view text);

// Go-style double-quoted text with escapes, as "%q" writes it.
std::string QuoteText(std::string_view text);

}  // namespace Platform
