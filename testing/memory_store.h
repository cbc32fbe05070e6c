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
// in between); FailCall is a shortcut for failing one chosen call, FailWhen
// for failing the calls that match. PauseAt scripts an interleaving of
// several callers: the first call that matches waits, before it takes
// effect, until the test releases it. The direct accessors (Put, Get,
// Remove) are neither counted nor hooked.
//
// MemoryBookStore adds the bulk address book over the same files.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace storetest {

class MemoryStore : public store::Store {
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
  using Match = std::function<bool(const Call&)>;

  // A point where one call waits for the test (see PauseAt).
  class Gate {
   public:
    // Blocks (in real time, up to limit) until the paused call has arrived.
    bool AwaitReached(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Lets the paused call go on (and any call that arrives later pass).
    void Release();
    bool Reached();

   private:
    friend class MemoryStore;
    // Called by the matching call: marks it arrived, waits for Release.
    void Pass();

    std::mutex mu_;  // guards reached_ and released_
    std::condition_variable cv_;
    bool reached_ = false;
    bool released_ = false;
  };

  MemoryStore() = default;

  // The version a file with these bytes has.
  static std::string VersionOf(std::string_view data);

  void SetHook(Hook hook);
  // Makes the call numbered index fail with err (ErrConflict wrapped as the
  // store reports it when err is ErrConflict itself).
  void FailCall(size_t index, base::Error err);
  // Makes the next `times` calls that match fail with err (ErrConflict as
  // FailCall reports it); times < 0 fails every one.
  void FailWhen(Match match, base::Error err, int times = -1);
  // The first call that matches waits at the returned gate. Gates are tried
  // in the order they were made; a call passes each gate only once it is
  // released.
  std::shared_ptr<Gate> PauseAt(Match match);

  // Matches a PutFile (any version) or a GetFile of path.
  static Match PutOf(std::string path);
  static Match GetOf(std::string path);
  // Matches a ListDir of path.
  static Match ListOf(std::string path);

  // Direct access, outside the call count and the hook.
  std::string Put(std::string_view path, std::string_view data);
  std::optional<store::File> Get(std::string_view path) const;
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
  base::Result<store::File> GetFile(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<store::Entry>> ListDir(const base::Context& ctx,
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
  // A file's bytes and its blob id, worked out once when it is written (the
  // id hashes the whole file; benchmarks read hundreds of files a pass).
  struct Stored {
    std::string data;
    std::string version;
  };
  std::map<std::string, Stored> files_;  // path -> file
  bool repo_exists_ = true;
  std::string login_ = "dovan-tester";
  std::vector<Call> calls_;
  std::map<size_t, base::Error> failures_;
  struct Failing {
    Match match;
    base::Error err;
    int times;
  };
  std::vector<Failing> failing_;
  struct Pause {
    Match match;
    std::shared_ptr<Gate> gate;
    bool taken = false;
  };
  std::vector<Pause> pauses_;
  Hook hook_;
};

// A MemoryStore that also offers the bulk address book, built from its
// files: "network.json" and every file directly inside "devices". A chosen
// error can stand in for the answer.
class MemoryBookStore : public MemoryStore, public store::AddressBookReader {
 public:
  // Every AddressBook call fails with err (no error: answer again).
  void SetBookError(base::Error err);
  size_t BookCalls() const;

  base::Result<store::AddressBook> AddressBook(const base::Context& ctx) override;

 private:
  mutable std::mutex book_mu_;  // guards the two fields below
  base::Error book_err_;
  size_t book_calls_ = 0;
};

}  // namespace storetest
