// Files the daemon keeps: atomic replacement, create-once, capped reads.
//
// WriteFileAtomic is for every file that is rewritten (documents, caches,
// ledgers): readers see the old content or the new one, never a mix, and a
// crash leaves one of the two. CreateExclusive is for files written once
// (device id, private keys): the file appears with its whole content or not
// at all, and a second creator learns ErrExist so it can read the winner's
// file instead. ReadFileCapped bounds what a file read may cost.
//
// Errors name the path and wrap a sentinel where a caller may decide on it:
// base::Is(err, base::ErrNotExist). Paths are used as given; no shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Go's fs.ErrExist and fs.ErrNotExist, and a read over its cap.
inline const Error ErrExist = NewSentinel("file already exists");
inline const Error ErrNotExist = NewSentinel("file does not exist");
inline const Error ErrTooLarge = NewSentinel("file too large");

// Replaces path with data: a temporary file beside it (unique name, created
// exclusively), all of data written, fsync, mode set, renamed over path, the
// directory fsynced. On a failure before the rename the old file is left as
// it was and the temporary file is removed. A failure of the final directory
// fsync is reported although the new content is already in place.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates path with data, failing with an error that wraps ErrExist when the
// path exists (whoever created it). The content is written and synced in a
// temporary file first and linked into place, so a concurrent reader never
// sees a partly written file.
Status CreateExclusive(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The whole content of path. A file longer than max_bytes fails with an error
// wrapping ErrTooLarge; a missing file with one wrapping ErrNotExist.
Result<std::string> ReadFileCapped(const std::filesystem::path& path, size_t max_bytes);

// "<op> <path>: <errno text>" as Go's *PathError prints it, wrapping
// ErrNotExist for ENOENT and ErrExist for EEXIST.
Error PathError(std::string_view op, const std::filesystem::path& path, int err);

// A temporary file that is gone again on every way out: named prefix, 12
// random lower-case hex digits and suffix, created exclusively (mode 0600)
// in an existing directory, and removed when the object goes unless
// RenameOver or LinkAs put it in place. Errors name the temporary file, or
// named_in_errors when one is given (the file the caller is replacing).
// One owner, one thread.
class TempFile {
 public:
  static Result<TempFile> Create(const std::filesystem::path& dir, std::string_view prefix,
                                 std::string_view suffix = {},
                                 const std::filesystem::path& named_in_errors = {});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

  // All of data, at the end of what was written so far.
  Status Write(std::string_view data);
  // The content on stable storage.
  Status Sync();
  Status Chmod(mode_t mode);
  // Closes the file, reporting close's own (delayed write) failure. The
  // file stays until it is put in place or the object goes.
  Status Close();
  // Closes the file if it is open and renames it over target; afterwards
  // there is nothing left to remove. The directory is synced then; a failure
  // of that sync is reported although target already holds the file.
  Status RenameOver(const std::filesystem::path& target);
  // Closes the file if it is open and links it as target, failing with an
  // error that wraps ErrExist when target exists; the temporary name is
  // removed either way, so target appears whole or not at all. The
  // directory sync is as for RenameOver.
  Status LinkAs(const std::filesystem::path& target);

 private:
  TempFile(std::filesystem::path path, int fd, std::filesystem::path named);
  Error PathFailure(std::string_view op, int err) const;

  std::filesystem::path path_;   // empty once put in place or moved from
  int fd_ = -1;                  // open until Close
  std::filesystem::path named_;  // the path error texts name
};

// Creates path and any missing parents with mode (less the umask), like Go's
// os.MkdirAll; an existing directory is fine, an existing non-directory fails.
Status MkdirAll(const std::filesystem::path& path, mode_t mode);

}  // namespace base
