// The keychain store: generic-password items of service "coravel", driven
// through the `security` tool.
//
// find and delete pass the service and account as arguments; an add runs
// the tool in its interactive mode (-i, its only argument) and writes the
// add command, secret included, as one line on its standard input, so the
// secret shows in no process's arguments or environment. The tool's error
// output is put into error texts with the secret cut out, in case the tool
// echoes the line it could not take.
#include <string>

#include "base/process.h"
#include "base/text.h"
#include "keystore/keystore.h"

namespace keystore {

namespace {

// The account of a device's token item.
constexpr std::string_view kTokenAccountPrefix = "token:";

// "keychain item not found": the tool's exit status 44.
inline const base::Error ErrItemNotFound = base::NewSentinel("keychain item not found");

// How the tool ended when it failed, so find and delete can tell status 44.
struct ToolExit {
  int status;
};

base::Error Prefixed(const base::Error& err) { return base::Wrap(err, "keystore"); }

// One word of the interactive command line: in double quotes, with
// backslash before a double quote or a backslash.
std::string LineWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Redacted(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

}  // namespace

base::Result<std::string> KeychainStore::Run(std::vector<std::string> args) {
  const std::string subcommand = args.empty() ? std::string() : args.front();
  std::vector<std::string> argv{security_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!keychain_.empty()) argv.push_back(keychain_.string());
  auto ran = base::RunProgram(argv);
  if (!ran) {
    return base::Fail(
        base::Wrapf(ran.error(), "keystore: security {}: {}: ", subcommand, ran.error()));
  }
  if (!ran->Success()) {
    const base::Error cause = base::WithPayload(ran->StatusText(), ToolExit{ran->exit_status});
    return base::Fail(base::Wrapf(cause, "keystore: security {}: {}: {}", subcommand, cause,
                                  base::TrimSpace(ran->errors)));
  }
  return std::move(ran->output);
}

base::Result<std::string> KeychainStore::Find(const std::string& account) {
  auto out = Run({"find-generic-password", "-w", "-s", std::string(kService), "-a", account});
  if (!out) {
    if (const ToolExit* exit = base::As<ToolExit>(out.error());
        exit && exit->status == kItemNotFoundExit) {
      return base::Fail(ErrItemNotFound);
    }
    return base::Fail(out.error());
  }
  return std::string(base::TrimSpace(*out));
}

base::Status KeychainStore::Remove(const std::string& account) {
  auto out = Run({"delete-generic-password", "-s", std::string(kService), "-a", account});
  if (!out) {
    if (const ToolExit* exit = base::As<ToolExit>(out.error());
        exit && exit->status == kItemNotFoundExit) {
      return base::Fail(ErrItemNotFound);
    }
    return base::Fail(out.error());
  }
  return base::Ok();
}

base::Status KeychainStore::Add(const std::string& account, std::string_view secret) {
  // -U: an existing item of this service and account gets the new secret.
  std::string line = "add-generic-password -U -s " + LineWord(kService) + " -a " +
                     LineWord(account) + " -w " + LineWord(secret);
  if (!keychain_.empty()) line += " " + LineWord(keychain_.string());
  line += '\n';
  auto ran = base::RunProgram({security_.string(), "-i"}, line);
  if (!ran) {
    return base::Fail(
        base::Wrapf(ran.error(), "keystore: security add-generic-password: {}: ", ran.error()));
  }
  // The interactive tool may go on after a failed command, so a complaint
  // on its error output counts as a failure as much as its exit status.
  const std::string complaint = Redacted(std::string(base::TrimSpace(ran->errors)), secret);
  if (!ran->Success() || !complaint.empty()) {
    const base::Error cause = base::WithPayload(ran->StatusText(), ToolExit{ran->exit_status});
    return base::Fail(
        base::Wrapf(cause, "keystore: security add-generic-password: {}: {}", cause, complaint));
  }
  return base::Ok();
}

base::Result<engine::Keystore::PrivateKeyResult> KeychainStore::PrivateKey(
    std::string_view device_id) {
  if (auto st = ValidateDeviceID(device_id); !st) return base::Fail(Prefixed(st.error()));
  const std::string account(device_id);
  auto found = Find(account);
  if (found) {
    if (auto st = ValidateKey(*found); !st) {
      return base::Fail(base::Wrapf(st.error(), "keystore: keychain item {}/{}: {}", kService,
                                    account, st.error()));
    }
    return PrivateKeyResult{std::move(*found), false};
  }
  if (!base::Is(found.error(), ErrItemNotFound)) return base::Fail(found.error());
  auto pair = engine::GenerateKeypair();
  if (!pair) return base::Fail(base::Wrap(pair.error(), "keystore: generate key"));
  if (auto st = Add(account, pair->private_key); !st) return base::Fail(st.error());
  return PrivateKeyResult{std::move(pair->private_key), true};
}

base::Status KeychainStore::SaveToken(std::string_view device_id, std::string_view token) {
  if (auto st = ValidateDeviceID(device_id); !st) return base::Fail(Prefixed(st.error()));
  if (auto st = ValidateToken(token); !st) return base::Fail(Prefixed(st.error()));
  return Add(std::string(kTokenAccountPrefix) + std::string(device_id), token);
}

base::Result<std::string> KeychainStore::LoadToken(std::string_view device_id) {
  if (auto st = ValidateDeviceID(device_id); !st) return base::Fail(Prefixed(st.error()));
  auto found = Find(std::string(kTokenAccountPrefix) + std::string(device_id));
  if (!found) {
    if (base::Is(found.error(), ErrItemNotFound)) return base::Fail(Prefixed(ErrNoToken));
    return base::Fail(found.error());
  }
  if (auto st = ValidateToken(*found); !st) {
    return base::Fail(base::Wrapf(st.error(), "keystore: keychain item {}/{}{}: {}", kService,
                                  kTokenAccountPrefix, device_id, st.error()));
  }
  return found;
}

base::Status KeychainStore::Forget(std::string_view device_id) {
  if (auto st = ValidateDeviceID(device_id); !st) return base::Fail(Prefixed(st.error()));
  base::Error first;
  for (const std::string& account :
       {std::string(device_id), std::string(kTokenAccountPrefix) + std::string(device_id)}) {
    if (auto st = Remove(account); !st && !base::Is(st.error(), ErrItemNotFound) && !first)
      first = st.error();
  }
  if (first) return base::Fail(first);
  return base::Ok();
}

}  // namespace keystore
