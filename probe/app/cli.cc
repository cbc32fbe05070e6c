// The verbs of the command line.
#include "probe/app/cli.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace probe {

namespace {

// Turns one argument list into one JSON answer and an exit status. The run method hands "carry"
// and "lan" to the carrier; for other input, answer matches the verb, pulls named options out of
// the list, reads what is left by position and calls the client, and emit prints the result and
// exits. Usage mistakes come back as the object built here, so they too are printed as JSON and
// end with status 2.
Json refused(std::string why) { return Json{{"ok", false}, {"refused", std::move(why)}}; }

}  // namespace

std::optional<std::string> CLI::option(std::vector<std::string>& arguments, std::string_view name) {
  auto it = std::find(arguments.begin(), arguments.end(), name);
  if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  std::string value = *std::next(it);
  arguments.erase(it, std::next(it, 2));
  return value;
}

std::optional<std::int64_t> CLI::count(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading minus but no plus, so only the minus is put back: "+7" is parsed as
  // "7" and "-7" as it stands. Digits too large for 64 bits get this far and are turned down by
  // ec.
  const std::string number = (text[0] == '-' ? "-" : "") + std::string(digits);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return n;
}

int CLI::exitStatus(const Json& answer) {
  // A null, array or string answer counts as a failure here, and the type check below keeps get
  // from throwing on something like "ok": 1.
  auto it = answer.is_object() ? answer.find("ok") : answer.end();
  return it != answer.end() && it->is_boolean() && it->get<bool>() ? 0 : 2;
}

void CLI::emit(const Json& answer) {
  const std::string text = JSON::string(answer) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(exitStatus(answer));
}

void CLI::run(std::vector<std::string> arguments) const {
  if (!arguments.empty()) {
    // This is a view into arguments, so the list must not change while the carrier uses it.
    const std::span<const std::string> rest(arguments.begin() + 1, arguments.end());
    if (arguments[0] == "carry") carrier_.carry(rest);
    if (arguments[0] == "lan") carrier_.lan(rest);
  }
  emit(answer(std::move(arguments)));
}

Json CLI::answer(std::vector<std::string> arguments) const {
  if (arguments.empty()) return refused("no verb");
  const std::string verb = arguments.front();
  arguments.erase(arguments.begin());
  const auto has = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };

  if (verb == "status") return client_.status();
  if (verb == "register") return client_.registerHelper(has("--open-settings"));
  if (verb == "act") {
    auto by = option(arguments, "--by");
    // With the option and its value gone, "act open --by ann" leaves only "open", so positions
    // hold wherever --by stood.
    if (arguments.empty()) return refused("act <action> [arg] --by <who>");
    Json request{{"action", arguments[0]}, {"by", by.value_or("unnamed")}};
    if (arguments.size() > 1) request["arg"] = arguments[1];
    return client_.perform(JSON::string(request));
  }
  if (verb == "record") {
    auto limit = option(arguments, "--limit");
    std::int64_t n = kDefaultRecordLines;
    // "--limit ten" falls back to 30, while "--limit -5" is a number and is passed on as -5.
    if (limit) n = count(*limit).value_or(kDefaultRecordLines);
    return client_.record(n);
  }
  if (verb == "grant") {
    // Looked up before the flag is erased below, which leaves just the positional words to count.
    const bool noDialog = has("--no-dialog");
    auto by = option(arguments, "--by");
    std::erase(arguments, "--no-dialog");
    std::optional<Grant> grant;
    if (arguments.size() == 2) grant = Grant::fromRaw(arguments[0]);
    // The grant is set only when exactly two words are left, so testing it first guards the reads
    // of arguments[1].
    if (!grant || (arguments[1] != "on" && arguments[1] != "off")) {
      return refused("grant <see|act> <on|off> [--no-dialog] [--by <who>]");
    }
    return client_.setGrant(*grant, arguments[1] == "on", !noDialog,
                            by.value_or("the command line"));
  }
  if (verb == "uninstall") return client_.uninstall();
  if (verb == "daemon") return client_.daemonStatus();
  if (verb == "version") return Json{{"ok", true}, {"version", Probe::kVersion}};
  return refused("not a verb: " + verb +
                 " — status, daemon, register, act, record, grant, uninstall, version, carry, lan");
}

}  // namespace probe
