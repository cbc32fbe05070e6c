// The disk keep: what may be kept, the key, answering from disk, the
// recording writer, the commit and the budget.
#include "frontdoor/keep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace frontdoor {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Headers that belong to one exchange, never to a stored head.
constexpr std::string_view kHopHeaders[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade",
    "Date",       "Trailer",    "X-Porch",          "X-Link-Keep",
};
constexpr mode_t kKeepDirMode = 0700;
constexpr mode_t kKeepFileMode = 0600;
// A head file is small; anything larger is not one of ours.
constexpr size_t kHeadFileMax = 1 << 20;
constexpr std::string_view kHeadSuffix = ".h";
constexpr std::string_view kBodySuffix = ".b";
constexpr std::string_view kWritingSuffix = ".in";
constexpr std::string_view kBodyTempPrefix = "in-";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Every value of name joined as one comma-separated list.
std::string joined(const http::Header& h, std::string_view name) {
  return base::Join(h.Values(name), ",");
}

// The value of the request's cookie name, and whether it carries one.
std::pair<std::string, bool> cookie(const http::Request& r, std::string_view name) {
  for (const std::string& line : r.header.Values("Cookie")) {
    for (std::string_view part : split(line, ';')) {
      part = base::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || base::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = base::TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return {std::string(v), true};
    }
  }
  return {"", false};
}

// Whether text parses whole as a number above zero.
bool positiveNumber(std::string_view text) {
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno == 0 && v > 0;
}

// The coding a request's key is made with.
std::string codingOf(const http::Request& r) {
  if (AcceptsCoding(r.header, "br")) return "br";
  if (AcceptsCoding(r.header, "gzip")) return "gzip";
  return "identity";
}

// Whether a comma-separated directive list holds name as a directive of
// its own (case and surrounding space aside, a value after "=" allowed).
bool hasDirective(std::string_view list, std::string_view name) {
  for (std::string_view item : split(list, ',')) {
    item = base::TrimSpace(item);
    item = base::TrimSpace(item.substr(0, item.find('=')));
    if (item == name) return true;
  }
  return false;
}

std::optional<int64_t> parseLength(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A stored head, read back.
struct StoredHead {
  int status = 0;
  http::Header header;
  int64_t length = 0;
};

std::optional<StoredHead> readHead(const fs::path& path) {
  auto text = base::ReadFileCapped(path, kHeadFileMax);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto status = j.find("status");
  auto header = j.find("header");
  auto length = j.find("length");
  if (status == j.end() || !status->is_number_integer() || header == j.end() ||
      !header->is_object() || length == j.end() || !length->is_number_integer()) {
    return std::nullopt;
  }
  StoredHead h;
  h.status = status->get<int>();
  h.length = length->get<int64_t>();
  if (h.status < 100 || h.status > 999 || h.length < 0) return std::nullopt;
  for (const auto& [name, values] : header->items()) {
    if (!values.is_array()) return std::nullopt;
    std::vector<std::string> vs;
    for (const auto& v : values) {
      if (!v.is_string()) return std::nullopt;
      vs.push_back(v.get<std::string>());
    }
    h.header.SetValues(name, std::move(vs));
  }
  return h;
}

std::string encodeHead(int status, const http::Header& header, int64_t length) {
  Json fields = Json::object();
  for (const auto& f : header.Fields()) fields[f.name] = f.values;
  Json j = {{"status", status}, {"header", std::move(fields)}, {"length", length}};
  return j.dump();
}

// Sets both times of path to now when its modification time is more than
// kKeepTouchEvery before now.
void touch(const fs::path& path, base::WallTime now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  auto mtime = base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (now - mtime <= kKeepTouchEvery) return;
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(since.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(since.count() % 1000000000);
  timespec times[2] = {ts, ts};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Writes data to path (created or truncated, mode 0600), synced.
bool writeSynced(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kKeepFileMode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, kKeepFileMode) == 0;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

void syncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool KeepUsable(const http::Request& r) {
  return r.method == "GET" && !r.header.Has("Range") && !r.header.Has("Upgrade") &&
         !r.url.path.starts_with("/api/");
}

bool AcceptsCoding(const http::Header& request, std::string_view coding) {
  std::string ae = lower(joined(request, "Accept-Encoding"));
  for (std::string_view item : split(ae, ',')) {
    auto parts = split(item, ';');
    if (base::TrimSpace(parts[0]) != coding) continue;
    bool ok = true;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = base::TrimSpace(parts[i]);
      if (p.starts_with("q=")) ok = positiveNumber(base::TrimSpace(p.substr(2)));
    }
    if (ok) return true;
  }
  return false;
}

std::string KeepKey(const http::Request& r) {
  std::vector<std::string> parts = {r.host, r.url.RequestURI(), codingOf(r),
                                    r.header.Get("Origin")};
  if (auto [v, has] = cookie(r, kTakesBrCookie); has && !v.empty()) {
    parts.push_back(v);
    parts.push_back(r.header.Get("User-Agent"));
  }
  return base::Sha256Hex(base::Join(parts, "\n"));
}

bool KeepStorable(int status, const http::Header& answer, const http::Request& r) {
  if (status != http::kStatusOK || answer.Has("Set-Cookie") || answer.Has("Content-Range")) {
    return false;
  }
  std::string cc = lower(base::Join(answer.Values("Cache-Control"), ", "));
  if (cc.find("immutable") == std::string::npos || cc.find("private") != std::string::npos ||
      cc.find("no-store") != std::string::npos) {
    return false;
  }
  for (const std::string& v : answer.Values("Vary")) {
    for (std::string_view item : split(v, ',')) {
      std::string it = lower(base::TrimSpace(item));
      if (!it.empty() && it != "accept-encoding" && it != "origin") return false;
    }
  }
  // An answer to a signed-in request is kept only when the station says
  // anyone may have it.
  if ((r.header.Has("Authorization") || r.header.Has("Cookie")) && !hasDirective(cc, "public")) {
    return false;
  }
  return true;
}

bool NoneMatch(const http::Header& request, std::string_view etag) {
  auto weakless = [](std::string_view t) {
    t = base::TrimSpace(t);
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  for (const std::string& v : request.Values("If-None-Match")) {
    for (std::string_view item : split(v, ',')) {
      item = base::TrimSpace(item);
      if (item == "*") return true;
      if (weakless(item) == weakless(etag)) return true;
    }
  }
  return false;
}

// One fetch in flight: its followers wait for done.
struct DiskKeep::Flight {
  std::mutex mu;  // guards done and kept
  std::condition_variable cv;
  bool done = false;
  bool kept = false;
};

// The recording writer: the live answer goes to the real writer, and an
// answer that may be kept is copied to a temporary body file on the way.
class DiskKeep::Recorder : public http::ResponseWriter {
 public:
  Recorder(DiskKeep& keep, http::ResponseWriter& real, const http::Request& r)
      : keep_(keep), real_(real), r_(r) {}

  http::Header& Header() override { return real_.Header(); }

  void WriteHeader(int status) override {
    if (!decided_) {
      decided_ = true;
      decide(status);
    }
    real_.WriteHeader(status);
  }

  base::Result<size_t> Write(const void* buf, size_t len) override {
    if (!decided_) WriteHeader(http::kStatusOK);
    auto n = real_.Write(buf, len);
    if (!n) return n;
    if (file_ && !failed_ && *n > 0) {
      if (!file_->Write(std::string_view(static_cast<const char*>(buf), *n))) failed_ = true;
    }
    written_ += static_cast<int64_t>(*n);
    return n;
  }

  base::Status Flush() override { return real_.Flush(); }

  base::Result<http::Hijacked> Hijack() override {
    failed_ = true;
    return real_.Hijack();
  }

  void Abort() override {
    failed_ = true;
    real_.Abort();
  }

  http::ResponseWriter& Unwrap() { return real_; }

 private:
  friend class DiskKeep;

  void decide(int status) {
    const http::Header& h = real_.Header();
    if (!KeepStorable(status, h, r_)) return;
    auto length = parseLength(h.Get("Content-Length"));
    if (!length || *length > kKeepFileMax) return;
    if (!base::MkdirAll(keep_.dir_, kKeepDirMode)) return;
    auto file = base::TempFile::Create(keep_.dir_, kBodyTempPrefix);
    if (!file) return;
    keep_.holdTemp(file->path().filename().string());
    file_.emplace(std::move(*file));
    status_ = status;
    length_ = *length;
    head_ = h;
    real_.Header().Set(kKeepMarkHeader, "kept");
  }

  DiskKeep& keep_;
  http::ResponseWriter& real_;
  const http::Request& r_;
  bool decided_ = false;
  std::optional<base::TempFile> file_;  // present while recording
  bool failed_ = false;
  int status_ = 0;
  int64_t length_ = 0;
  int64_t written_ = 0;
  http::Header head_;  // the head as it stood at the status
};

DiskKeep::DiskKeep(fs::path dir, int64_t max, base::Clock* clock)
    : dir_(std::move(dir)), max_(max), clock_(clock ? *clock : base::SystemClock()) {}

std::shared_ptr<DiskKeep> NewKeep(fs::path dir, int64_t max, base::Clock* clock) {
  return std::make_shared<DiskKeep>(std::move(dir), max, clock);
}

bool DiskKeep::Answered(http::ResponseWriter& w, http::Request& r) {
  if (!KeepUsable(r)) return false;
  return fromDisk(w, r, KeepKey(r));
}

bool DiskKeep::fromDisk(http::ResponseWriter& w, const http::Request& r,
                        const std::string& key) const {
  const fs::path body_path = dir_ / (key + std::string(kBodySuffix));
  const fs::path head_path = dir_ / (key + std::string(kHeadSuffix));
  // The body is opened before the head is read, and must still be the file
  // under the body's name afterwards: a store that replaced it meanwhile
  // would pair an old head with a new body.
  int fd = ::open(body_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto head = readHead(head_path);
  if (!head) return false;
  std::string ce = lower(head->header.Get("Content-Encoding"));
  if (!ce.empty() && ce != "identity" && !AcceptsCoding(r.header, ce)) {
    if (!(cookie(r, kTakesBrCookie).second && ce == "br")) return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0 || st.st_size != head->length) return false;

  const base::WallTime now = clock_.WallNow();
  touch(head_path, now);
  touch(body_path, now);

  http::Header& out = w.Header();
  for (const auto& f : head->header.Fields()) out.SetValues(f.name, f.values);
  out.Set(kKeepMarkHeader, "hit");
  if (std::string etag = head->header.Get("ETag"); !etag.empty() && NoneMatch(r.header, etag)) {
    out.Del("Content-Length");
    w.WriteHeader(http::kStatusNotModified);
    return true;
  }
  out.Set("Content-Length", std::to_string(head->length));
  w.WriteHeader(head->status);
  char buf[64 * 1024];
  int64_t left = head->length;
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !w.Write(buf, static_cast<size_t>(n))) {
      w.Abort();  // the browser sees a broken answer, not a short one
      return true;
    }
    left -= n;
  }
  return true;
}

void DiskKeep::Serve(http::ResponseWriter& w, http::Request& r, const http::Handler& produce) {
  if (!KeepUsable(r)) {
    produce(w, r);
    return;
  }
  const std::string key = KeepKey(r);
  if (fromDisk(w, r, key)) return;

  std::shared_ptr<Flight> flight;
  bool leads = false;
  {
    std::lock_guard lk(mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      leads = true;
    }
  }
  if (!leads) {
    auto gone = r.ctx.OnDone([flight] {
      std::lock_guard lk(flight->mu);
      flight->cv.notify_all();
    });
    bool kept;
    {
      std::unique_lock lk(flight->mu);
      flight->cv.wait(lk, [&] { return flight->done || r.ctx.Done(); });
      if (!flight->done) return;  // the caller went away: nothing to write
      kept = flight->kept;
    }
    gone.Reset();
    if (kept && fromDisk(w, r, key)) return;
    produce(w, r);
    return;
  }

  Recorder rec(*this, w, r);
  produce(rec, r);
  bool kept = commit(rec, r, key);
  {
    std::lock_guard lk(mu_);
    flights_.erase(key);
  }
  {
    std::lock_guard lk(flight->mu);
    flight->done = true;
    flight->kept = kept;
  }
  flight->cv.notify_all();
}

bool DiskKeep::commit(Recorder& rec, const http::Request& r, const std::string& key) {
  if (!rec.file_) return false;
  const std::string temp_name = rec.file_->path().filename().string();
  struct Release {
    DiskKeep& k;
    std::string name;
    ~Release() { k.dropTemp(name); }
  } release{*this, temp_name};

  bool whole = !rec.failed_ && rec.written_ == rec.length_ && !r.ctx.Done();
  if (!whole || !rec.file_->Sync() || !rec.file_->Close()) return false;

  http::Header head = rec.head_;
  for (std::string_view h : kHopHeaders) head.Del(h);
  const std::string encoded = encodeHead(rec.status_, head, rec.length_);
  const fs::path head_path = dir_ / (key + std::string(kHeadSuffix));
  const fs::path body_path = dir_ / (key + std::string(kBodySuffix));
  const std::string writing_name = key + std::string(kHeadSuffix) + std::string(kWritingSuffix);
  const fs::path writing = dir_ / writing_name;

  // The old head goes first: until the new one is in place the entry has
  // none, so no crash can pair a head with a body it does not describe.
  std::error_code ec;
  fs::remove(head_path, ec);
  if (ec) return false;
  if (!rec.file_->RenameOver(body_path)) return false;
  holdTemp(writing_name);
  bool ok = writeSynced(writing, encoded);
  if (ok) {
    ok = ::rename(writing.c_str(), head_path.c_str()) == 0;
    if (ok) syncDir(dir_);
  }
  if (!ok) {
    fs::remove(writing, ec);
    fs::remove(body_path, ec);
  }
  dropTemp(writing_name);
  if (!ok) return false;
  grow(static_cast<int64_t>(encoded.size()) + rec.length_);
  return true;
}

void DiskKeep::holdTemp(const std::string& name) {
  std::lock_guard lk(mu_);
  active_.insert(name);
}

void DiskKeep::dropTemp(const std::string& name) {
  std::lock_guard lk(mu_);
  active_.erase(name);
}

void DiskKeep::grow(int64_t n) {
  std::lock_guard lk(mu_);
  if (sized_) {
    size_ += n;
  } else {
    measureLocked();
  }
  if (size_ > max_) trimLocked();
}

void DiskKeep::measureLocked() {
  size_ = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    // A temporary file that nobody writes now was left by a life that
    // ended mid-store: it would count against the budget for ever.
    if ((name.starts_with(kBodyTempPrefix) || name.ends_with(kWritingSuffix)) &&
        !active_.contains(name)) {
      fs::remove(it->path(), sec);
      continue;
    }
    auto n = it->file_size(sec);
    if (!sec) size_ += static_cast<int64_t>(n);
  }
  sized_ = true;
}

void DiskKeep::trimLocked() {
  struct Entry {
    int64_t bytes = 0;
    fs::file_time_type age = fs::file_time_type::min();
    std::vector<fs::path> files;
  };
  std::map<std::string, Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool head = name.ends_with(kHeadSuffix);
    if (!head && !name.ends_with(kBodySuffix)) continue;
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    Entry& e = entries[name.substr(0, name.size() - 2)];
    auto n = it->file_size(sec);
    if (!sec) e.bytes += static_cast<int64_t>(n);
    e.files.push_back(it->path());
    if (head) {
      auto t = it->last_write_time(sec);
      if (!sec) e.age = t;
    }
  }
  std::vector<const Entry*> order;
  for (const auto& [key, e] : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry* a, const Entry* b) { return a->age < b->age; });
  const int64_t goal = max_ * 9 / 10;
  for (const Entry* e : order) {
    if (size_ <= goal) break;
    for (const fs::path& p : e->files) {
      std::error_code rec;
      fs::remove(p, rec);
    }
    size_ -= e->bytes;
  }
}

}  // namespace frontdoor
