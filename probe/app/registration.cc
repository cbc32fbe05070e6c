// The registration directory: status from three files, register and
// unregister as file writes and removals, "open settings" as a spawned
// command.
#include "probe/app/registration.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

// Keeps a daemon's registration as plain files, so the state is whatever is on disk at the moment
// of the call. The status is worked out from which of three files exist: the bundled list, its
// registered copy and the approval mark. Registering writes the second, approving writes the
// third, and unregistering removes both. The methods that touch these files check the name first,
// because it is joined to the folder paths. The environment declared here is passed to the
// settings command.
extern char** environ;

namespace probe {

namespace {

// stat follows symbolic links, so a link to a regular file counts. A folder of that name, or a
// failing stat for whatever reason, does not.
bool isFile(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a file; one that is already gone is fine.
base::Status removeFile(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Failf("remove {}: {}", p.string(), std::strerror(errno));
}

}  // namespace

RegistrationDirectory::RegistrationDirectory(std::string name, Settings settings)
    : name_(std::move(name)), settings_(std::move(settings)) {}

// A name that stays inside both folders: no separator, not a dot entry.
bool RegistrationDirectory::nameIsPlain() const {
  // The suffix alone is 6 characters, so ".plist" is turned down and "a.plist", with 7, passes. A
  // NUL is refused because c_str() would end the path there.
  return name_.size() > 6 && name_.ends_with(".plist") && name_.find('/') == std::string::npos &&
         name_.find('\0') == std::string::npos;
}

// The order of the checks is the rule: an approval mark without a registered copy is
// notRegistered, and a missing bundled list gives notFound even when a copy is registered. Only
// existence counts, not content.
ServiceStatus RegistrationDirectory::status() const {
  if (!nameIsPlain() || !isFile(bundled())) return ServiceStatus::notFound;
  if (!isFile(registered())) return ServiceStatus::notRegistered;
  if (!isFile(approval())) return ServiceStatus::requiresApproval;
  return ServiceStatus::enabled;
}

base::Status RegistrationDirectory::registerService() {
  if (!nameIsPlain()) return base::Failf("register: not a property list name: {}", name_);
  // Read before the folder is made or the copy written, so an unreadable list leaves an earlier
  // registration as it was.
  auto plist = base::ReadFileCapped(bundled(), kMaxPlistBytes);
  if (!plist) return base::Fail(base::Wrap(plist.error(), "register " + name_));
  if (auto made = base::MkdirAll(settings_.registrationDir, 0755); !made) {
    return base::Fail(base::Wrap(made.error(), "register " + name_));
  }
  if (auto written = base::WriteFileAtomic(registered(), *plist, 0644); !written) {
    return base::Fail(base::Wrap(written.error(), "register " + name_));
  }
  return base::Ok();
}

base::Status RegistrationDirectory::unregisterService() {
  if (!nameIsPlain()) return base::Failf("unregister: not a property list name: {}", name_);
  // The registration first: once it is gone the launcher no longer runs the
  // daemon, whatever happens to the approval mark.
  if (auto gone = removeFile(registered()); !gone) {
    return base::Fail(base::Wrap(gone.error(), "unregister"));
  }
  // If only this removal fails, the caller gets an error although the registration is gone;
  // calling again can finish the job, since a missing file is no error.
  if (auto gone = removeFile(approval()); !gone) {
    return base::Fail(base::Wrap(gone.error(), "unregister"));
  }
  return base::Ok();
}

base::Status RegistrationDirectory::approve() {
  if (!nameIsPlain()) return base::Failf("approve: not a property list name: {}", name_);
  if (auto made = base::MkdirAll(approval().parent_path(), 0755); !made) {
    return base::Fail(base::Wrap(made.error(), "approve " + name_));
  }
  // The mark is empty because status looks only at whether it exists.
  if (auto written = base::WriteFileAtomic(approval(), "", 0644); !written) {
    return base::Fail(base::Wrap(written.error(), "approve " + name_));
  }
  return base::Ok();
}

base::Status RegistrationDirectory::openSettings() {
  if (settings_.settingsCommand.empty()) return base::Failf("open settings: no command is set");
  std::vector<std::string> words = settings_.settingsCommand;
  std::vector<char*> argv;
  // These pointers lead into words, which must not change until the spawn; the null pointer after
  // them ends the list.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return base::Failf("open settings: {}: {}", words[0], std::strerror(rc));
  int status = 0;
  // A signal may interrupt the wait; it is then repeated, so the child is still reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Failf("open settings: wait: {}", std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  if (WIFSIGNALED(status)) {
    return base::Failf("open settings: {} ended by signal {}", words[0], WTERMSIG(status));
  }
  return base::Failf("open settings: {} exited with status {}", words[0], WEXITSTATUS(status));
}

}  // namespace probe
