// The old tool's sudoers line, root copy and folder.
#include "probe/helper/retirement.h"

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "probe/helper/nofollow.h"
#include "probe/shared/policy.h"
#include "probe/shared/text.h"

namespace probe::helper {

// Deletes the legacy sudoers file, the legacy files and their folder under the store's root, and
// appends one record line saying how it went. The sudoers file is the gate for all of it: when it
// cannot be read, nothing is touched or recorded, and when its text fails the policy check, only a
// refusal is recorded.
void retireLegacy(const Store& store, const std::function<std::string()>& now) {
  const auto& root = store.root();
  const auto sudoers = underRoot(root, Probe::kLegacySudoers);
  // A link in the sudoers folder is not the old installer's file.
  auto text = readNoFollow(sudoers, kSudoersMaxBytes + 1);
  if (!text) return;
  Json e = Json::object();
  e["at"] = now();
  e["action"] = "retire-sudo";
  e["by"] = "the probe";
  // The read asked for one byte past the limit, so a size of 65537 means the file is too large,
  // not cut to fit.
  if (text->size() > kSudoersMaxBytes || !Policy::isLegacySudoers(validUtf8(*text))) {
    e["ok"] = false;
    e["refused"] = std::string(Probe::kLegacySudoers) +
                   " is not the line the old installer wrote; left as it is";
    store.append(e);
    return;
  }
  std::vector<std::string> removed;
  if (::unlink(sudoers.c_str()) == 0) removed.emplace_back(Probe::kLegacySudoers);
  for (auto file : Probe::kLegacyFiles) {
    if (::unlink(underRoot(root, file).c_str()) == 0) removed.emplace_back(file);
  }
  const auto dir = underRoot(root, Probe::kLegacyDir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (!ec) {
    bool visible = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Dot names do not count: a folder holding only those still goes, while one plain name keeps
      // it.
      if (!it->path().filename().string().starts_with(".")) visible = true;
    }
    if (!ec && !visible) std::filesystem::remove_all(dir, ec);
  }
  e["ok"] = true;
  e["said"] = "the sudoers line and the old root copy are gone: " + base::Join(removed, ", ");
  store.append(e);
}

}  // namespace probe::helper
