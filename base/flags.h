// A command-line flag parser that behaves like Go's flag package.
//
// Flags are written with one or two leading dashes; a value follows an "="
// or comes as the next argument ("-port=8" or "-port 8"); a boolean flag
// takes no next argument ("-quiet", "-quiet=false"). Parsing stops at the
// first argument that is not a flag, at "-" alone, or after "--"; what is
// left is Args(). An unknown flag, a bad value or a missing argument writes
// the error and the usage to the output and fails; "-h" and "-help" (when no
// flag of that name is defined) write the usage and fail with ErrHelp. A
// flag given twice takes its last value; a Func flag sees every occurrence in
// order, which is how repeatable flags are made.
//
// The usage is "Usage of <name>:" and every flag sorted by name, each with
// its type ("string", "int", "duration", "value" for a Func flag, nothing for
// a boolean), its help text and its default when that is not the zero value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// The error a help request ends with; its text is "flag: help requested".
inline const Error ErrFlagHelp = NewSentinel("flag: help requested");

// Go's strconv.ParseInt of s with base 0 ("0x", "0o", "0b" and a leading "0"
// choose the base; underscores may separate digits after a prefix), for
// 64-bit integers. Errors: "parse error" or "value out of range".
Result<int64_t> ParseGoInt(std::string_view s, int base = 0);

class FlagSet {
 public:
  // output receives the error lines and the usage text.
  FlagSet(std::string name, std::function<void(std::string_view)> output);

  // Each definer stores the default in the target at once; Parse overwrites
  // it when the flag is given.
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);
  void Duration(std::string name, base::Duration* target, base::Duration def, std::string usage);
  // Calls fn with each occurrence's value; an error is the flag's refusal.
  void Func(std::string name, std::string usage, std::function<Status(std::string_view)> fn);

  // Parses args (without the program name). The error of a failure has
  // already been written to the output, followed by the usage.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:\n" and the flags' lines.
  void Usage() const;
  std::string Defaults() const;

 private:
  enum class Kind { kBool, kString, kInt, kDuration, kFunc };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def_text;  // the default as the usage prints it
    std::function<Status(std::string_view)> set;
  };

  void Define(Flag f);
  Error Failf(std::string text) const;

  std::string name_;
  std::function<void(std::string_view)> output_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> args_;
};

}  // namespace base
