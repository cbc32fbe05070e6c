// The group's file lane as the control API sees it: the path checks that
// run before the daemon is asked (and that the daemon reuses), the limits,
// and the group-file errors whose text is their code.
//
// A group-file error reads "<code>: <sentence>": it wraps one of the
// sentinels below, so base::Is finds the code through any wrapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace control {

// The longest path relative to the lane, in bytes.
inline constexpr size_t kMaxGroupPathBytes = 512;
// The largest file, in bytes after decoding.
inline constexpr size_t kMaxGroupFileBytes = 65536;

// The lane's root in the store; a file's store path is "group/" and its
// relative path.
inline constexpr std::string_view kGroupRoot = "group";

inline const base::Error ErrBadPath = base::NewSentinel("bad-path");
inline const base::Error ErrBadContent = base::NewSentinel("bad-content");
inline const base::Error ErrNotOnTeamNetwork = base::NewSentinel("not-on-team-network");
inline const base::Error ErrShaMismatch = base::NewSentinel("sha-mismatch");
inline const base::Error ErrNotAWriter = base::NewSentinel("not-a-writer");
inline const base::Error ErrNoSuchFile = base::NewSentinel("no-such-file");
inline const base::Error ErrFileTooLarge = base::NewSentinel("file-too-large");
inline const base::Error ErrUpstream = base::NewSentinel("upstream");

// code wrapped with a sentence: "<code>: <sentence>".
base::Error GroupFileError(const base::Error& code, std::string_view sentence);

// A file's store path; an empty path is refused (bad-path).
base::Result<std::string> GroupFilePath(std::string_view rel);
// A directory's store path; empty is the lane's root, "group".
base::Result<std::string> GroupDirPath(std::string_view rel);

// The answer's code and HTTP status of an error: the first code of the
// table found in its chain, else "fault" with 500.
struct GroupFileVerdict {
  std::string code;
  int status = 0;
};
GroupFileVerdict GroupFileVerdictOf(const base::Error& err);
// The error's text without its leading "<code>: ", else the whole text.
std::string GroupFileDetail(const base::Error& err, std::string_view code);

}  // namespace control
