// The group-file routes: GET /group-files, GET /group-file and
// PUT /group-file, with the path and content checks that run before the
// daemon is asked and the {"error": code, "detail"} answer of every
// failure.
#include "control/group_files.h"

#include <array>

#include "base/encoding.h"
#include "base/text.h"
#include "control/internal/api.h"
#include "control/internal/commands.h"

namespace control {

// The code goes in twice: as the wrapped error, which GroupFileVerdictOf matches, and as leading
// text, which GroupFileDetail strips again.
base::Error GroupFileError(const base::Error& code, std::string_view sentence) {
  return base::Wrapf(code, "{}: {}", code, sentence);
}

namespace {

// The shared test of a file's or a directory's relative path.
base::Result<std::string> groupJoin(std::string_view rel) {
  // Counted in bytes, not characters; exactly 512 passes. Testing the length first bounds the
  // scans below.
  if (rel.size() > kMaxGroupPathBytes) {
    return base::Fail(
        GroupFileError(ErrBadPath, fmt::format("the path is {} bytes, over the {}-byte limit",
                                               rel.size(), kMaxGroupPathBytes)));
  }
  // The unsigned type matters: UTF-8 bytes from 0x80 up would be negative in a signed char, and
  // the test for c < 32 would refuse them.
  for (unsigned char c : rel) {
    if (c == 0) return base::Fail(GroupFileError(ErrBadPath, "the path carries a NUL byte"));
    if (c < 32 || c == 127) {
      return base::Fail(GroupFileError(
          ErrBadPath, fmt::format("the path carries a control character (byte {})", c)));
    }
    if (c == '\\') {
      return base::Fail(GroupFileError(
          ErrBadPath, "a backslash is not a path separator here \xe2\x80\x94 use /"));
    }
  }
  // The segment loop would refuse a leading slash too, as an empty segment; this test only gives a
  // clearer sentence.
  if (rel.starts_with('/')) {
    return base::Fail(GroupFileError(
        ErrBadPath, "the path is relative to the group's lane, so it does not start with /"));
  }
  // Walks the segments between slashes. "a/b" gives "a" (start 0, slash 1), then "b" (start 2, no
  // slash, last one). "a/" leaves start at the end of the text, so its last segment is empty and
  // refused, as is the middle one of "a//b".
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view seg =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) return base::Fail(GroupFileError(ErrBadPath, "the path has an empty segment"));
    // Only the exact names are refused; ".git" and "..." pass. Without this test "../x" would
    // become "group/../x" and point outside the lane.
    if (seg == "." || seg == "..") {
      return base::Fail(GroupFileError(
          ErrBadPath,
          fmt::format("{} is not a name a file in the group's lane can have", base::Quote(seg))));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // For example "notes/a.md" becomes "group/notes/a.md".
  return fmt::format("{}/{}", kGroupRoot, rel);
}

}  // namespace

// groupJoin would refuse an empty path as well, but as an empty segment; the test here says what
// is missing. Nothing tells a file from a directory: "notes" passes both functions.
base::Result<std::string> GroupFilePath(std::string_view rel) {
  if (rel.empty()) {
    return base::Fail(GroupFileError(
        ErrBadPath, "a path is required \xe2\x80\x94 it names one file inside the group's lane"));
  }
  return groupJoin(rel);
}

base::Result<std::string> GroupDirPath(std::string_view rel) {
  // Must come before groupJoin, which takes an empty path for an empty segment and refuses it.
  if (rel.empty()) return std::string(kGroupRoot);
  return groupJoin(rel);
}

GroupFileVerdict GroupFileVerdictOf(const base::Error& err) {
  struct Row {
    const base::Error* code;
    int status;
  };
  // Order decides when an error's chain holds two codes: the earlier row wins. A new sentinel
  // needs a row here, or its errors answer "fault" with 500.
  const std::array<Row, 8> table = {{
      {&ErrBadPath, http::kStatusBadRequest},
      {&ErrBadContent, http::kStatusBadRequest},
      {&ErrNotOnTeamNetwork, http::kStatusConflict},
      {&ErrShaMismatch, http::kStatusConflict},
      {&ErrNotAWriter, http::kStatusForbidden},
      {&ErrNoSuchFile, http::kStatusNotFound},
      {&ErrFileTooLarge, http::kStatusRequestEntityTooLarge},
      {&ErrUpstream, http::kStatusBadGateway},
  }};
  for (const Row& row : table) {
    if (base::Is(err, *row.code)) return {row.code->text(), row.status};
  }
  return {"fault", http::kStatusInternalServerError};
}

// Strips the code only at the very front: "bad-path: x" gives "x", while "put: bad-path: x" stays
// whole, although GroupFileVerdictOf still finds its code. A "fault" error normally keeps its full
// text too.
std::string GroupFileDetail(const base::Error& err, std::string_view code) {
  std::string text = err.text();
  const std::string lead = fmt::format("{}: ", code);
  if (text.starts_with(lead)) return text.substr(lead.size());
  return text;
}

namespace internal {
namespace {

using ApiPtr = std::shared_ptr<const Api>;

constexpr std::string_view kWhatList = "list the group's files";
constexpr std::string_view kWhatRead = "read one of the group's files";
constexpr std::string_view kWhatWrite = "write one of the group's files";

void writeGroupFileError(http::ResponseWriter& w, const base::Error& err) {
  GroupFileVerdict v = GroupFileVerdictOf(err);
  Json body = Json::object();
  body["error"] = v.code;
  // The key is left out when nothing follows the code and its colon.
  if (std::string detail = GroupFileDetail(err, v.code); !detail.empty()) body["detail"] = detail;
  WriteJSON(w, v.status, body);
}

// The request of PUT /group-file.
struct GroupFileWrite {
  std::string Path;     // "path"
  std::string Content;  // "content": standard base64
  // Passed on as expected_sha, so empty means the writer expects a new file.
  std::string SHA;      // "sha" ?
};

void serveList(const Api& api, http::ResponseWriter& w, http::Request& r) {
  const auto& commands = api.config().Commands;
  if (!commands) return WriteUnavailable(w, kWhatList);
  const std::string dir = QueryValue(r.url.raw_query, "dir");
  // The check is used only for its refusal: the store path it builds is dropped, and the commander
  // gets the relative directory, empty for the lane's root.
  if (!dir.empty()) {
    if (auto checked = GroupDirPath(dir); !checked) return writeGroupFileError(w, checked.error());
  }
  auto listing = commands->GroupFiles(r.ctx, dir);
  if (!listing) return writeGroupFileError(w, listing.error());
  // Made an array up front so that an empty directory answers [] and not null.
  Json entries = Json::array();
  for (const GroupEntry& e : listing->Entries) {
    Json row = Json::object();
    row["name"] = e.Name;
    row["path"] = e.Path;
    row["kind"] = e.Kind;
    if (!e.SHA.empty()) row["sha"] = e.SHA;
    entries.push_back(std::move(row));
  }
  Json body = Json::object();
  body["group_id"] = listing->GroupID;
  body["entries"] = std::move(entries);
  WriteJSON(w, http::kStatusOK, body);
}

void serveRead(const Api& api, http::ResponseWriter& w, http::Request& r) {
  const auto& commands = api.config().Commands;
  if (!commands) return WriteUnavailable(w, kWhatRead);
  const std::string path = QueryValue(r.url.raw_query, "path");
  // A missing "path" reads as an empty string and is refused here, before the commander is called.
  if (auto checked = GroupFilePath(path); !checked) return writeGroupFileError(w, checked.error());
  auto file = commands->GroupFile(r.ctx, path);
  if (!file) return writeGroupFileError(w, file.error());
  Json body = Json::object();
  body["path"] = file->Path;
  // A file may hold bytes that are not UTF-8, which WriteJSON would replace with U+FFFD; base64
  // carries them unchanged.
  body["content"] = base::Base64Encode(file->Content);
  body["sha"] = file->SHA;
  WriteJSON(w, http::kStatusOK, body);
}

void serveWrite(const Api& api, http::ResponseWriter& w, http::Request& r) {
  const auto& commands = api.config().Commands;
  if (!commands) return WriteUnavailable(w, kWhatWrite);
  GroupFileWrite req;
  Fields f;
  f.Text("path", &req.Path).Text("content", &req.Content).Text("sha", &req.SHA);
  if (auto st = DecodeBody(r, f, false); !st) {
    // The command error form: nothing of this request is a secret.
    return WriteCommandError(w, kWhatWrite, http::kStatusBadRequest, st.error(), {});
  }
  if (auto checked = GroupFilePath(req.Path); !checked)
    return writeGroupFileError(w, checked.error());
  auto bytes = base::Base64Decode(req.Content);
  if (!bytes) {
    return writeGroupFileError(
        w, GroupFileError(ErrBadContent, "content is the file's bytes as base64"));
  }
  // Measures the decoded bytes: a file of exactly 65536 passes, though its padded base64 text is
  // 87384 characters long.
  if (bytes->size() > kMaxGroupFileBytes) {
    return writeGroupFileError(
        w, GroupFileError(ErrFileTooLarge,
                          fmt::format("the file is {} bytes, over the network's {}-byte cap",
                                      bytes->size(), kMaxGroupFileBytes)));
  }
  // The hash is not compared here; when the commander answers ErrShaMismatch, the verdict table
  // turns it into 409.
  auto written = commands->PutGroupFile(r.ctx, req.Path, *bytes, req.SHA);
  if (!written) return writeGroupFileError(w, written.error());
  Json body = Json::object();
  body["sha"] = written->SHA;
  WriteJSON(w, http::kStatusOK, body);
}

}  // namespace

void RegisterGroupFiles(Routes& routes, const std::shared_ptr<const Api>& api) {
  using W = http::ResponseWriter;
  using R = http::Request;
  // Each handler holds its own shared pointer to the Api, so the Api lives as long as the routes
  // do.
  routes.Handle("GET", "/group-files", [api](W& w, R& r) { serveList(*api, w, r); });
  routes.Handle("GET", "/group-file", [api](W& w, R& r) { serveRead(*api, w, r); });
  routes.Handle("PUT", "/group-file", [api](W& w, R& r) { serveWrite(*api, w, r); });
}

}  // namespace internal
}  // namespace control
