// The client: registration through the launcher's service, requests over the
// helper's socket, the person's proof through the helper's broker.
#include "probe/app/client.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "base/encoding.h"
#include "probe/shared/signing.h"

namespace probe {

namespace {

// Carries out the app's operations and turns their outcome into JSON answers. Requests pass
// through ask, which picks the time-out, calls the transport and turns a failed or empty reply
// into the unreachable object, so callers need only look at fields. Giving a grant with the dialog
// and uninstalling an enabled helper first need a proof from askPerson, which travels as the third
// part of the request. Registration state is read again after a change instead of being
// remembered. The text below closes the quotation mark that registerHelper opens before the
// probe's name.
constexpr std::string_view kSettingsPath =
    "” in System Settings › General › Login Items & Extensions";

// explicit_bzero is used because the compiler may drop a plain memset of memory that is not read
// again. The bytes are cleared first, since clear sets the size to zero and would leave nothing to
// overwrite.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// A missing key and a value of another type both give nothing, which lets uninstall try "said" and
// then "refused".
std::optional<std::string> stringAt(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool okOf(const Json& j) {
  if (!j.is_object()) return false;
  auto it = j.find("ok");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Credentials::~Credentials() {
  wipe(password);
  wipe(user);
}

// Declaring a destructor leaves this type without an implicit move, so handing a proof on copies
// it, and each copy wipes its own bytes.
Client::Proof::~Proof() { wipe(data); }

// The person is borrowed, not owned, and must outlive the client when it is not null.
Client::Client(Settings settings, ServiceFactory daemon, Transport transport, Person* person)
    : settings_(std::move(settings)),
      daemon_(std::move(daemon)),
      transport_(std::move(transport)),
      person_(person) {}

Client::Transport Client::socketTransport(std::filesystem::path socket,
                                          std::filesystem::path teamKey) {
  // The function keeps its own copies of both paths, so it does not depend on the arguments it was
  // made from.
  return [socket = std::move(socket), teamKey = std::move(teamKey)](
             const wire::Request& r, base::Duration timeout) -> base::Result<std::string> {
    // Without the team's key no helper can be recognised: nothing is sent.
    auto key = signing::readTeamKey(teamKey);
    if (!key) return std::unexpected(key.error());
    const signing::Requirement helper{std::string(Probe::kDaemonID), *key};
    return wire::ask(socket.string(), r, timeout, &helper);
  };
}

std::string Client::registrationWord(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::notRegistered:
      return "not_registered";
    case ServiceStatus::enabled:
      return "enabled";
    case ServiceStatus::requiresApproval:
      return "requires_approval";
    case ServiceStatus::notFound:
      return "not_found";
  }
  // Reached only by a value outside the enumerators; having no default case lets the compiler warn
  // when a new one is not handled.
  return "unknown";
}

std::string Client::registration() const { return registrationWord(daemon_()->status()); }

Json Client::unreachable(std::optional<std::string> why) {
  std::string refused = "the probe's daemon did not answer";
  if (why) refused += " (" + *why + ")";
  return Json{{"ok", false}, {"unreachable", true}, {"refused", refused}};
}

Json Client::ask(const wire::Request& request) const {
  // With the default settings a "perform" request may take 630 seconds and the others 30.
  const auto timeout = request.name == "perform" ? settings_.performTimeout : settings_.askTimeout;
  auto reply = transport_(request, timeout);
  if (!reply) return unreachable(reply.error().text());
  if (reply->empty()) return unreachable(std::nullopt);
  return JSON::object(*reply);
}

std::optional<std::string> Client::ownTeam() const {
  auto key = signing::readTeamKey(settings_.teamKey);
  if (!key) return std::nullopt;
  int fd = ::open(settings_.executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto ok =
      signing::verify(fd, settings_.executable.string() + std::string(signing::kSignatureSuffix),
                      {std::string(Probe::kAppID), *key});
  ::close(fd);
  if (!ok) return std::nullopt;
  return key->team;
}

Json Client::status() const {
  const std::string word = registration();
  const auto team = ownTeam();
  Json app{{"version", Probe::kVersion},
           {"path", settings_.bundle.string()},
           {"team", team ? Json(*team) : Json(nullptr)},
           {"ours", team && *team == Probe::kTeam}};
  // The helper is asked only when enabled; otherwise "daemon" is null and no time-out is spent.
  // The outer "ok" stays true even if the nested daemon answer is the unreachable one.
  return Json{{"ok", true},
              {"app", app},
              {"registration", word},
              {"daemon", word == "enabled" ? daemonStatus() : Json(nullptr)}};
}

std::optional<Client::Proof> Client::askPerson(std::string_view prompt) const {
  if (!person_) return std::nullopt;
  std::string again;
  // A refusal uses up one try and its reason is shown at the next: after two refusals the third
  // prompt is the last. Cancelling ends the loop at once.
  for (int i = 0; i < kPasswordTries; ++i) {
    auto typed = person_->askPassword(prompt, again);
    if (!typed) return std::nullopt;
    std::string text = JSON::string(Json{{"user", typed->user}, {"password", typed->password}});
    Json reply = ask({"authorize", text, ""});
    wipe(text);
    auto form = stringAt(reply, "form");
    if (okOf(reply) && form) {
      auto bytes = base::Base64Decode(*form);
      // The name and password were accepted here, so a form that does not decode to 32 bytes ends
      // the attempt instead of prompting again.
      if (!bytes || bytes->size() != 32) return std::nullopt;
      return Proof{std::move(*bytes)};
    }
    // A helper that does not answer will not answer a second try either.
    if (reply.contains("unreachable")) return std::nullopt;
    again = stringAt(reply, "refused").value_or("the name or password was not accepted");
  }
  return std::nullopt;
}

Json Client::setGrant(Grant grant, bool on, bool dialog, std::string_view by) const {
  std::optional<Proof> proof;
  // Turning a grant off never prompts; without a proof the request goes out with empty
  // authorization bytes.
  if (on && dialog) {
    const std::string prompt = "Wendle Probe wants to let the station " +
                               std::string(grant.rawValue()) +
                               " on this Mac: " + std::string(grant.what()) + ".";
    proof = askPerson(prompt);
    if (!proof) {
      return Json{
          {"ok", false},
          {"refused", "the person did not give the " + std::string(grant.rawValue()) + " grant"}};
    }
  }
  // The grant's own name is the key, as in {"see": true, "by": "ann"}, so one request changes one
  // grant.
  const std::string request =
      JSON::string(Json{{std::string(grant.rawValue()), on}, {"by", std::string(by)}});
  return ask({"setGrants", request, proof ? proof->data : std::string()});
}

Json Client::registerHelper(bool openSettings) const {
  std::optional<std::string> error;
  // A helper still awaiting approval is registered again too; only an enabled one is left as it
  // is.
  if (daemon_()->status() != ServiceStatus::enabled) {
    if (auto done = daemon_()->registerService(); !done) error = done.error().text();
  }
  const std::string word = registration();
  if (word == "requires_approval" && openSettings) (void)daemon_()->openSettings();
  // The state decides, not the error: if registering fails but the helper was already awaiting
  // approval, "ok" is true and "error" is still reported.
  Json answer{{"ok", word == "enabled" || word == "requires_approval"}, {"registration", word}};
  if (error) answer["error"] = *error;
  if (word == "requires_approval") {
    answer["next"] = "allow “" + std::string(Probe::kName) + std::string(kSettingsPath);
  }
  return answer;
}

Json Client::uninstall() const {
  std::vector<std::string> lines;
  bool ok = true;
  // Erasing comes before unregistering because it needs a running helper to answer. Without a
  // proof the method returns before either step, so nothing has changed.
  if (daemon_()->status() == ServiceStatus::enabled) {
    auto proof = askPerson("Wendle Probe wants to erase its grants and its record, and stop.");
    if (!proof) {
      return Json{{"ok", false}, {"refused", "uninstalling needs the person's admin password"}};
    }
    Json reply = ask({"forget", "", proof->data});
    if (auto said = stringAt(reply, "said")) {
      lines.push_back(*said);
    } else if (auto refused = stringAt(reply, "refused")) {
      lines.push_back(*refused);
    } else {
      // An unreachable answer carries "refused" and is handled above; this covers a reply with
      // neither text.
      lines.push_back("the daemon did not answer");
    }
    // The grants and the record are still there: the uninstall did not do
    // what it was for, whatever unregistering does next.
    if (!okOf(reply)) ok = false;
  }
  if (auto gone = daemon_()->unregisterService(); gone) {
    lines.push_back("macOS no longer runs the daemon");
  } else {
    const std::string why = gone.error().text();
    // Errors from the registration directory may already begin with this prefix, which is then not
    // doubled.
    lines.push_back(why.starts_with("unregister: ") ? why : "unregister: " + why);
    ok = false;
  }
  std::string said;
  // Two lines "a" and "b" become "a; b", with no separator before the first.
  for (const auto& l : lines) said += (said.empty() ? "" : "; ") + l;
  Json answer{{"ok", ok}, {"said", said}};
  if (ok) answer["next"] = "move " + std::string(Probe::kName) + " to the Trash";
  return answer;
}

}  // namespace probe
