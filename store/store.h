// The store contract: where a network keeps its control-plane documents.
//
// A Store is a set of files addressed by relative, "/"-separated paths
// ("network.json", "devices/dev-0123456789ab.json", group files) and versioned
// by a content hash, its "sha". Two back ends implement it: a private GitHub
// repository reached through the REST contents API, and the hosted
// control-plane service. Everything above the back ends (the documents,
// enrolment, the syncer) codes against this interface only.
//
// Rules every store keeps:
//   - A leading or trailing "/" of a path is ignored.
//   - A version is opaque; every read and write hands one out. PutFile with a
//     non-empty version replaces the file only while it still has that
//     version; with the empty version it creates the file and fails when the
//     file exists. A lost compare-and-swap satisfies base::Is(err, ErrConflict).
//   - A missing file or directory satisfies base::Is(err, ErrNotFound), through
//     any wrapping.
//   - A file that is there but larger than the store hands out satisfies
//     base::Is(err, ErrTooLarge): its reader treats it as one unusable file,
//     not as a store that cannot be read. Callers branch on these three
//     sentinels only.
//   - The message is a commit message for stores that keep history; a store may
//     ignore it.
//
// Stores are used from several threads at once (the syncer's pass, the
// daemon's commands); an implementation is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace store {

inline const base::Error ErrNotFound = base::NewSentinel("not found");
inline const base::Error ErrConflict = base::NewSentinel("conflict");
inline const base::Error ErrTooLarge = base::NewSentinel("file too large");
// The store sheds load (the hosted service answered 429 or 503): callers
// back off for at least a minute. Raised by the hosted store; the syncer's
// cadence tests for it.
inline const base::Error ErrOverloaded = base::NewSentinel("overloaded");

// One row of a directory listing. Only files are listed, never directories.
struct Entry {
  std::string name;  // the last path element
  std::string path;  // the full store path
  std::string sha;   // the file's version
};

// A file as read: its bytes and its version.
struct File {
  std::string data;
  std::string sha;
};

class Store {
 public:
  virtual ~Store() = default;

  // The account name the credential belongs to (the GitHub lane uses it as
  // the repository's owner).
  virtual base::Result<std::string> AuthenticatedLogin(const base::Context& ctx) = 0;
  // Makes the network's container when RepoExists said it is missing.
  virtual base::Status CreateRepo(const base::Context& ctx) = 0;
  // The file's content and version; ErrNotFound when there is no such file.
  virtual base::Result<File> GetFile(const base::Context& ctx, std::string_view path) = 0;
  // Every file directly inside a directory; ErrNotFound when there is no
  // such directory.
  virtual base::Result<std::vector<Entry>> ListDir(const base::Context& ctx,
                                                   std::string_view path) = 0;
  // Compare-and-swap write (rules above); returns the new version.
  virtual base::Result<std::string> PutFile(const base::Context& ctx, std::string_view path,
                                            std::string_view data, std::string_view version,
                                            std::string_view message) = 0;
  // Whether the network's container exists.
  virtual base::Result<bool> RepoExists(const base::Context& ctx) = 0;
};

// Optional abilities. A caller asks a store for one at run time with
// dynamic_cast; only the hosted store offers them, the GitHub store none.

// Pushes a notification for every change of the network.
class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  // Runs until ctx ends, leaving a wake in `changed` for each change (a wake
  // already pending absorbs the next). Never reports to the caller.
  virtual void WatchChanges(const base::Context& ctx, std::shared_ptr<base::Notifier> changed) = 0;
  // True while a watch connection is open.
  virtual bool WatchHealthy() = 0;
};

// One device file of the bulk membership.
struct AddressBookFile {
  std::string path;  // "devices/" + the file name
  std::string data;
  std::string sha;
};

// The whole membership in one answer: the network document and every device
// file.
struct AddressBook {
  std::string network;  // bytes of "network.json"
  std::string network_sha;
  bool network_found = false;  // the service holds a network document
  std::vector<AddressBookFile> devices;
};

// Reads the whole membership in one call. (Inside a class that implements
// it, the member function hides the type: spell the type
// store::AddressBook there.)
class AddressBookReader {
 public:
  virtual ~AddressBookReader() = default;
  virtual base::Result<store::AddressBook> AddressBook(const base::Context& ctx) = 0;
};

// The relay default of the network's book keeper, as last learnt.
struct KeeperRelayDefaultValue {
  bool on = false;
  bool known = false;
};

class KeeperRelayDefaulter {
 public:
  virtual ~KeeperRelayDefaulter() = default;
  virtual KeeperRelayDefaultValue KeeperRelayDefault() = 0;
};

}  // namespace store
