// The Go-style flag parser: the definers, one argument at a time, and the
// usage text.
#include "base/flags.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace base {
namespace {

// Parse appends these texts to its own message, so a bad integer ends in "for flag -n: parse
// error".
const Error kParseError("parse error");
const Error kRangeError("value out of range");

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores only between digits, or right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Remembers the kind of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a
  // digit after it, so "0x_1f" passes while "1__2" fails at its second underscore and "12_" fails
  // at the end.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<uint64_t> ParseGoUint(std::string_view s, int base) {
  if (s.empty()) return Fail(kParseError);
  // Kept whole because the underscore check needs the base prefix that is stripped from s below.
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix letter. A bare "0x" falls through to the
      // octal branch, where 'x' counts as digit 33 and is refused. A bare "0" also lands there,
      // leaves nothing to loop over and gives 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  const uint64_t max_val = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162: ten times that is 18446744073709551620, just over the maximum of
  // 18446744073709551615.
  const uint64_t cutoff = max_val / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // With an explicit base an underscore is not skipped; it reaches the last branch and is a
    // parse error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(kParseError);
    }
    if (d >= base) return Fail(kParseError);
    if (n >= cutoff) return Fail(kRangeError);
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product can fit while the added digit wraps: 18446744073709551610 plus 6 becomes 0,
    // which is less than n.
    if (n1 < n) return Fail(kRangeError);
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail(kParseError);
  return n;
}

Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(kParseError);
}

}  // namespace

// Strips one sign and leaves the magnitude to ParseGoUint, which accepts no sign of its own. So
// "+-5" fails on the '-', and "-" alone fails as empty.
Result<int64_t> ParseGoInt(std::string_view s, int base) {
  if (s.empty()) return Fail(kParseError);
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  auto un = ParseGoUint(digits, base);
  if (!un) return Fail(un.error());
  // 2^63 is one more than the largest int64_t, yet it is a valid magnitude for a negative number.
  // The minimum gets its own case below because negating it as an int64_t would overflow.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return Fail(kRangeError);
  if (neg && *un > cutoff) return Fail(kRangeError);
  if (neg) return *un == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*un);
  return static_cast<int64_t>(*un);
}

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::Define(Flag f) {
  // The key needs its own copy, taken before f is moved into the map. Defining a name again
  // replaces the earlier flag, whose target keeps its default but is no longer written.
  std::string name = f.name;
  flags_.insert_or_assign(std::move(name), std::move(f));
}

// The setter keeps the raw target pointer, so the target must outlive each Parse call; the same
// holds for String, Int and Duration. A refused value returns before the assignment and leaves the
// target as it was.
void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Define({std::move(name), std::move(usage), Kind::kBool, def ? "true" : "false",
          [target](std::string_view v) -> Status {
            auto b = ParseGoBool(v);
            if (!b) return Fail(b.error());
            *target = *b;
            return Ok();
          }});
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Define({std::move(name), std::move(usage), Kind::kString, std::move(def),
          [target](std::string_view v) -> Status {
            *target = std::string(v);
            return Ok();
          }});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Define({std::move(name), std::move(usage), Kind::kInt, fmt::format("{}", def),
          [target](std::string_view v) -> Status {
            auto n = ParseGoInt(v);
            if (!n) return Fail(n.error());
            *target = *n;
            return Ok();
          }});
}

void FlagSet::Duration(std::string name, base::Duration* target, base::Duration def,
                       std::string usage) {
  *target = def;
  Define({std::move(name), std::move(usage), Kind::kDuration, FormatDuration(def),
          [target](std::string_view v) -> Status {
            auto d = ParseDuration(v);
            // ParseDuration's own error is replaced so that the message ends like that of the
            // other kinds.
            if (!d) return Fail(kParseError);
            *target = *d;
            return Ok();
          }});
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Status(std::string_view)> fn) {
  // The empty default text keeps "(default ...)" out of the usage for these flags.
  Define({std::move(name), std::move(usage), Kind::kFunc, "", std::move(fn)});
}

// Writes the message and the usage, then returns the error for Parse to hand to its caller. Parse
// calls finish() first, so Args() is already set when the output callback runs.
Error FlagSet::Failf(std::string text) const {
  Error err(std::move(text));
  if (output_) output_(err.text() + "\n");
  Usage();
  return err;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Captures i by reference, so it stores whatever is unread at the moment of the call. A flag
  // with bad syntax is still among Args(), because i has not moved past it; later failures leave
  // the offending flag out.
  auto finish = [&] { args_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument also ends the flags here, and like "-" it stays in Args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return Fail(Failf("bad flag syntax: " + s));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Position 0 was ruled out above, so the search starts at 1. Only the first '=' splits:
    // "-a=b=c" sets a to "b=c". "-a=" gives an empty value that still counts as given, so the next
    // argument is not consumed.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish();
      if (name == "help" || name == "h") {
        Usage();
        return Fail(ErrFlagHelp);
      }
      return Fail(Failf("flag provided but not defined: -" + name));
    }
    const Flag& f = it->second;
    // Handled before the next argument is looked at. In "-quiet false" the flag becomes true, and
    // "false" then stops parsing as the first non-flag.
    if (f.kind == Kind::kBool) {
      if (has_value) {
        if (auto st = f.set(value); !st) {
          finish();
          return Fail(Failf(
              fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, st.error())));
        }
      } else if (auto st = f.set("true"); !st) {
        finish();
        return Fail(Failf(fmt::format("invalid boolean flag {}: {}", name, st.error())));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      // Taken as it stands, even with a leading dash, so "-n -5" passes "-5" to the setter.
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      finish();
      return Fail(Failf("flag needs an argument: -" + name));
    }
    // Flags are applied as they are read: when this one fails, the targets set by earlier
    // arguments keep their new values.
    if (auto st = f.set(value); !st) {
      finish();
      return Fail(
          Failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error())));
    }
  }
  finish();
  return Ok();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    const char* type = "";
    switch (f.kind) {
      case Kind::kBool:
        break;
      case Kind::kString:
        type = "string";
        break;
      case Kind::kInt:
        type = "int";
        break;
      case Kind::kDuration:
        type = "duration";
        break;
      case Kind::kFunc:
        type = "value";
        break;
    }
    if (*type) b += std::string(" ") + type;
    // A one-letter flag without a type keeps its help on the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    // Continuation lines of a multi-line help text get the same indent as its first line.
    for (char c : f.usage) {
      b += c;
      if (c == '\n') b += "    \t";
    }
    bool zero = false;
    // Compares the text recorded by the definer, not the target's current value, so a usage
    // printed after a partly applied Parse still shows the original defaults. The spellings here
    // must match what the definers store: an Int default of 8080 prints "(default 8080)", while 0
    // prints nothing.
    switch (f.kind) {
      case Kind::kBool:
        zero = f.def_text == "false";
        break;
      case Kind::kString:
      case Kind::kFunc:
        zero = f.def_text.empty();
        break;
      case Kind::kInt:
        zero = f.def_text == "0";
        break;
      case Kind::kDuration:
        zero = f.def_text == "0s";
        break;
    }
    if (!zero) {
      b += f.kind == Kind::kString ? fmt::format(" (default {})", Quote(f.def_text))
                                   : fmt::format(" (default {})", f.def_text);
    }
    out += b + "\n";
  }
  return out;
}

void FlagSet::Usage() const {
  // Without an output function both the usage and the error lines are dropped; Parse still returns
  // its error.
  if (!output_) return;
  output_(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  output_(Defaults());
}

}  // namespace base
