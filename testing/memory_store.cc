// The in-memory test store: git-blob versions, compare-and-swap, numbered
// and hookable calls.
#include "testing/memory_store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace storetest {

using store::AddressBook;
using store::Entry;
using store::ErrConflict;
using store::ErrNotFound;
using store::File;

namespace {

// Keeps files in a sorted map and plays a remote store on top of it, with failures and pauses that
// a test can script. Each method of the Store interface first passes through Begin, which numbers
// and records the call and may hold it or fail it; only then does the method lock the state again
// and do its work. The direct accessors skip Begin and touch the map at once. Paths are trimmed of
// outer slashes on every way in, so that map keys, recorded calls and matchers compare equal. The
// address book at the end is built from the direct accessors.
std::string TrimSlashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

base::Error NotFound(std::string_view method, std::string_view path) {
  return base::Wrapf(ErrNotFound, "memory store: {} {}: {}", method, path, ErrNotFound);
}

base::Error Conflict(std::string_view path) {
  return base::Wrapf(ErrConflict, "memory store: PUT {}: {}", path, ErrConflict);
}

}  // namespace

std::string MemoryStore::VersionOf(std::string_view data) {
  // For the two bytes "hi" the hashed text is "blob 2", a zero byte, then "hi".
  std::string blob = fmt::format("blob {}", data.size());
  blob.push_back('\0');
  blob.append(data);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha1(), nullptr);
  std::string hex;
  // Two digits a byte, zero-padded, so the 20 bytes of SHA-1 always give 40 digits.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

void MemoryStore::SetHook(Hook hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

void MemoryStore::FailCall(size_t index, base::Error err) {
  std::lock_guard lk(mu_);
  // Numbers count from the store's creation, so CallCount() + 1 names the next call. A second
  // error for the same number replaces the first.
  failures_[index] = std::move(err);
}

void MemoryStore::FailWhen(Match match, base::Error err, int times) {
  std::lock_guard lk(mu_);
  failing_.push_back(Failing{std::move(match), std::move(err), times});
}

std::shared_ptr<MemoryStore::Gate> MemoryStore::PauseAt(Match match) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard lk(mu_);
  pauses_.push_back(Pause{std::move(match), gate});
  return gate;
}

MemoryStore::Match MemoryStore::PutOf(std::string path) {
  return
      [path = TrimSlashes(path)](const Call& c) { return c.op == Op::kPutFile && c.path == path; };
}

MemoryStore::Match MemoryStore::GetOf(std::string path) {
  return
      [path = TrimSlashes(path)](const Call& c) { return c.op == Op::kGetFile && c.path == path; };
}

MemoryStore::Match MemoryStore::ListOf(std::string path) {
  return
      [path = TrimSlashes(path)](const Call& c) { return c.op == Op::kListDir && c.path == path; };
}

bool MemoryStore::Gate::AwaitReached(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The condition is tested before waiting, so a call that arrived earlier is seen at once. False
  // means the limit ran out.
  return cv_.wait_for(lk, limit, [this] { return reached_; });
}

void MemoryStore::Gate::Release() {
  std::lock_guard lk(mu_);
  // Never reset: a gate released before its call arrives does not hold that call at all.
  released_ = true;
  cv_.notify_all();
}

bool MemoryStore::Gate::Reached() {
  std::lock_guard lk(mu_);
  return reached_;
}

void MemoryStore::Gate::Pass() {
  std::unique_lock lk(mu_);
  reached_ = true;
  // The test in AwaitReached and the paused call share one condition variable, hence notify_all on
  // both sides.
  cv_.notify_all();
  cv_.wait(lk, [this] { return released_; });
}

std::string MemoryStore::Put(std::string_view path, std::string_view data) {
  std::lock_guard lk(mu_);
  Stored& f = files_[TrimSlashes(path)];
  // Overwrites without comparing versions, which lets a hook play another writer and make the
  // pending PutFile conflict.
  f = Stored{std::string(data), VersionOf(data)};
  return f.version;
}

std::optional<File> MemoryStore::Get(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(TrimSlashes(path));
  if (it == files_.end()) return std::nullopt;
  return File{it->second.data, it->second.version};
}

bool MemoryStore::Remove(std::string_view path) {
  std::lock_guard lk(mu_);
  return files_.erase(TrimSlashes(path)) > 0;
}

std::vector<std::string> MemoryStore::Paths() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [path, data] : files_) out.push_back(path);
  return out;
}

void MemoryStore::SetRepoExists(bool exists) {
  std::lock_guard lk(mu_);
  repo_exists_ = exists;
}

void MemoryStore::SetLogin(std::string login) {
  std::lock_guard lk(mu_);
  login_ = std::move(login);
}

std::vector<MemoryStore::Call> MemoryStore::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

size_t MemoryStore::CallCount() const {
  std::lock_guard lk(mu_);
  return calls_.size();
}

std::vector<MemoryStore::Call> MemoryStore::Writes() const {
  std::lock_guard lk(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.op == Op::kPutFile) out.push_back(c);
  }
  return out;
}

base::Error MemoryStore::Begin(const base::Context& ctx, Call call) {
  Hook hook;
  base::Error injected;
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lk(mu_);
    // Recorded before anything can fail, so Calls and Writes include failed calls.
    call.index = calls_.size() + 1;
    calls_.push_back(call);
    for (Pause& p : pauses_) {
      // Matchers run with mu_ held and must not call back into the store. Marking the gate taken
      // under the same lock keeps a second caller from waiting at it; one call may collect several
      // gates.
      if (!p.taken && p.match(call)) {
        p.taken = true;
        gates.push_back(p.gate);
      }
    }
  }
  // Outside the lock: the other callers of the script go on meanwhile.
  for (const auto& gate : gates) gate->Pass();
  {
    std::lock_guard lk(mu_);
    // Looked up after the gates, so a failure set while the call was paused still hits it. It is
    // used up by this one call.
    if (auto it = failures_.find(call.index); it != failures_.end()) {
      injected = it->second;
      failures_.erase(it);
    }
    for (Failing& f : failing_) {
      // The first error found wins, and rules passed over keep their count. A count of 0 is spent;
      // a negative one is never lowered, so it lasts.
      if (injected || f.times == 0 || !f.match(call)) continue;
      injected = f.err;
      if (f.times > 0) --f.times;
    }
    // Copied so that it runs without the lock and may itself use the store.
    hook = hook_;
  }
  if (injected) return injected.SameAs(ErrConflict) ? Conflict(call.path) : injected;
  // Checked after the gates, so a context that ended during a pause fails the call before the hook
  // runs.
  if (base::Error err = ctx.Err()) return err;
  if (hook) return hook(call);
  return base::Error();
}

bool MemoryStore::IsDirLocked(const std::string& path) const {
  if (path.empty()) return true;  // the root
  // The slash keeps "devices-old/a" from counting as below "devices". Any key with this prefix
  // sorts at or after it, so looking at the first such key is enough.
  std::string prefix = path + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

base::Result<std::string> MemoryStore::AuthenticatedLogin(const base::Context& ctx) {
  if (base::Error err = Begin(ctx, Call{.op = Op::kAuthenticatedLogin})) return base::Fail(err);
  std::lock_guard lk(mu_);
  return login_;
}

base::Status MemoryStore::CreateRepo(const base::Context& ctx) {
  if (base::Error err = Begin(ctx, Call{.op = Op::kCreateRepo})) return base::Fail(err);
  std::lock_guard lk(mu_);
  if (repo_exists_) return base::Failf("memory store: the repository exists already");
  repo_exists_ = true;
  return base::Ok();
}

base::Result<bool> MemoryStore::RepoExists(const base::Context& ctx) {
  if (base::Error err = Begin(ctx, Call{.op = Op::kRepoExists})) return base::Fail(err);
  std::lock_guard lk(mu_);
  return repo_exists_;
}

base::Result<File> MemoryStore::GetFile(const base::Context& ctx, std::string_view raw_path) {
  std::string path = TrimSlashes(raw_path);
  if (base::Error err = Begin(ctx, Call{.op = Op::kGetFile, .path = path})) return base::Fail(err);
  // Locked only after Begin, so the lookup sees what a hook or a paused test wrote meanwhile.
  std::lock_guard lk(mu_);
  if (!repo_exists_) return base::Fail(NotFound("GET", path));
  if (auto it = files_.find(path); it != files_.end()) {
    return File{it->second.data, it->second.version};
  }
  if (IsDirLocked(path))
    return base::Failf("memory store: GET {}: is a directory, not a file", path);
  return base::Fail(NotFound("GET", path));
}

base::Result<std::vector<Entry>> MemoryStore::ListDir(const base::Context& ctx,
                                                      std::string_view raw_path) {
  std::string path = TrimSlashes(raw_path);
  if (base::Error err = Begin(ctx, Call{.op = Op::kListDir, .path = path})) return base::Fail(err);
  std::lock_guard lk(mu_);
  if (!repo_exists_) return base::Fail(NotFound("GET", path));
  if (files_.contains(path)) {
    return base::Failf("memory store: GET {}: is a file, not a directory", path);
  }
  if (!IsDirLocked(path)) return base::Fail(NotFound("GET", path));
  // The root gets an empty prefix, which every path starts with, so the walk covers the whole map.
  std::string prefix = path.empty() ? "" : path + "/";
  std::vector<Entry> out;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    std::string name = it->first.substr(prefix.size());
    // Listing "devices" turns "devices/a.json" into "a.json", which is kept, and
    // "devices/x/b.json" into "x/b.json", which is skipped.
    if (name.find('/') != std::string::npos) continue;  // inside a subdirectory
    out.push_back(Entry{name, it->first, it->second.version});
  }
  return out;
}

base::Result<std::string> MemoryStore::PutFile(const base::Context& ctx, std::string_view raw_path,
                                               std::string_view data, std::string_view version,
                                               std::string_view message) {
  std::string path = TrimSlashes(raw_path);
  Call call{.op = Op::kPutFile,
            .path = path,
            .version = std::string(version),
            .message = std::string(message)};
  if (base::Error err = Begin(ctx, std::move(call))) return base::Fail(err);
  std::lock_guard lk(mu_);
  if (!repo_exists_) return base::Fail(NotFound("PUT", path));
  if (path.empty() || IsDirLocked(path)) {
    return base::Failf("memory store: PUT {}: is a directory, not a file", path);
  }
  // Tests each parent in turn: for "a/b/c" first "a", then "a/b". Without this a path could be
  // both file and directory.
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (files_.contains(path.substr(0, slash))) {
      return base::Failf("memory store: PUT {}: {} is a file", path, path.substr(0, slash));
    }
  }
  auto it = files_.find(path);
  // An empty version means create and conflicts if the file exists; any other must equal the
  // current one. The lock is held from here through the write, so of two writers holding the same
  // version only one can win, unless the bytes are unchanged.
  if (version.empty() ? it != files_.end() : it == files_.end() || it->second.version != version) {
    return base::Fail(Conflict(path));
  }
  Stored& f = files_[path];
  f = Stored{std::string(data), VersionOf(data)};
  return f.version;
}

}  // namespace storetest

namespace storetest {

void MemoryBookStore::SetBookError(base::Error err) {
  std::lock_guard lk(book_mu_);
  book_err_ = std::move(err);
}

size_t MemoryBookStore::BookCalls() const {
  std::lock_guard lk(book_mu_);
  return book_calls_;
}

base::Result<AddressBook> MemoryBookStore::AddressBook(const base::Context& ctx) {
  {
    std::lock_guard lk(book_mu_);
    // Counted even when the call fails. These calls do not go through Begin, so they have no
    // number and meet no hook or gate.
    ++book_calls_;
    if (book_err_) return base::Fail(book_err_);
  }
  if (base::Error err = ctx.Err()) return base::Fail(err);
  // Qualified because inside this method the bare name means the method itself.
  store::AddressBook book;
  // Paths and Get lock separately, so the book is not one snapshot: a file changed during the loop
  // appears with its newer content.
  for (const std::string& path : Paths()) {
    auto file = Get(path);
    if (!file) continue;  // removed meanwhile
    if (path == "network.json") {
      book.network = file->data;
      book.network_sha = file->sha;
      book.network_found = true;
    } else if (path.starts_with("devices/") && path.find('/', 8) == std::string::npos) {
      // The search starts at 8, just past "devices/", so "devices/a.json" gets here and
      // "devices/x/b.json" does not.
      book.devices.push_back({path, file->data, file->sha});
    }
  }
  return book;
}

}  // namespace storetest
