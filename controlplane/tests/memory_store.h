// An in-memory Store for tests.
//
// Files live in a map from path to bytes. Versions are content hashes in the
// form a git repository gives its blobs (SHA-1 of "blob <size>\0<bytes>", 40
// lower-case hex digits), so the same bytes always carry the same version, as
// on the GitHub lane. PutFile is a real compare-and-swap: ErrConflict when the
// version held is not the file's (or the file exists on a create, or is gone
// on a replace). Directories exist only through the files inside them, and
// ListDir lists files alone, never subdirectories.
//
// Every call through the Store interface is numbered from 1 and recorded.
// A hook, run before each call outside the store's lock, may fail that call
// or act on the store first (write a file, to play another device that got
// in between); FailCall is a shortcut for failing one chosen call. The direct
// accessors (Put, Get, Remove) are neither counted nor hooked.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "controlplane/store.h"

namespace controlplane {

class MemoryStore : public Store {
 public:
  enum class Op { kAuthenticatedLogin, kCreateRepo, kGetFile, kListDir, kPutFile, kRepoExists };

  struct Call {
    size_t index = 0;  // 1 for the store's first call
    Op op = Op::kGetFile;
    std::string path;     // without leading or trailing "/"
    std::string version;  // PutFile's version held
    std::string message;  // PutFile's commit message
  };

  // Returns an error to make the call fail with it (the call then has no
  // effect), or no error to let it run.
  using Hook = std::function<base::Error(const Call&)>;

  MemoryStore() = default;

  // The version a file with these bytes has.
  static std::string VersionOf(std::string_view data);

  void SetHook(Hook hook);
  // Makes the call numbered index fail with err (ErrConflict wrapped as the
  // store reports it when err is ErrConflict itself).
  void FailCall(size_t index, base::Error err);

  // Direct access, outside the call count and the hook.
  std::string Put(std::string_view path, std::string_view data);
  std::optional<File> Get(std::string_view path) const;
  bool Remove(std::string_view path);
  std::vector<std::string> Paths() const;
  void SetRepoExists(bool exists);
  void SetLogin(std::string login);

  std::vector<Call> Calls() const;
  size_t CallCount() const;
  // The PutFile calls made, in order (including ones that failed).
  std::vector<Call> Writes() const;

  base::Result<std::string> AuthenticatedLogin(const base::Context& ctx) override;
  base::Status CreateRepo(const base::Context& ctx) override;
  base::Result<File> GetFile(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<Entry>> ListDir(const base::Context& ctx,
                                           std::string_view path) override;
  base::Result<std::string> PutFile(const base::Context& ctx, std::string_view path,
                                    std::string_view data, std::string_view version,
                                    std::string_view message) override;
  base::Result<bool> RepoExists(const base::Context& ctx) override;

 private:
  // Numbers and records the call, then runs the injected failure or the
  // hook. An error means the call must fail with it.
  base::Error Begin(const base::Context& ctx, Call call);
  // With mu_ held: some file lies below path.
  bool IsDirLocked(const std::string& path) const;

  mutable std::mutex mu_;  // guards every field below; never held across the hook
  std::map<std::string, std::string> files_;  // path -> bytes
  bool repo_exists_ = true;
  std::string login_ = "dovan-tester";
  std::vector<Call> calls_;
  std::map<size_t, base::Error> failures_;
  Hook hook_;
};

}  // namespace controlplane
