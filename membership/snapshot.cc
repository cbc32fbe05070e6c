// "controlplane-cache.json": encoding, atomic replacement and the checked
// read.
#include "membership/snapshot.h"

#include <cstddef>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "documents/document_json.h"
#include "documents/json_codec.h"

namespace membership {

using documents::Device;
using documents::DeviceFromValue;
using documents::EncodeDevice;
using documents::NetworkToValue;
using documents::ParseNetwork;
namespace json = documents::json;

namespace {

// Far above any membership; a file this large is not a cache we wrote.
constexpr size_t kMaxCacheBytes = 64 << 20;

// base::WriteFileAtomic names the step that failed at the start of its
// text; the cache reports each step in its own words.
base::Error SaveStepError(const base::Error& err) {
  const std::string& t = err.text();
  std::string_view step = "replace the control plane cache";
  if (t.starts_with("create a temporary file")) {
    step = "create the control plane cache";
  } else if (t.starts_with("write ") || t.starts_with("close ") ||
             (t.starts_with("sync ") && !t.starts_with("sync directory"))) {
    step = "write the control plane cache";
  } else if (t.starts_with("chmod ")) {
    step = "set the control plane cache mode";
  }
  return base::Wrap(err, step);
}

}  // namespace

base::Status SaveSnapshot(const std::filesystem::path& dir, const Snapshot& snapshot) {
  // The network document goes through its tree (it carries raw JSON), the
  // devices, nearly all of the text, straight from their records.
  auto network = NetworkToValue(snapshot.network);
  if (!network) return base::Fail(base::Wrap(network.error(), "encode the control plane cache"));
  // The text of the last save on this thread (the syncer's, a pass after
  // another) keeps its buffer: the next text is written into it without an
  // allocation of its own.
  thread_local std::string data;
  data.clear();
  json::Writer w(data);
  w.BeginObject();
  w.Key("network");
  w.Tree(*network);
  w.Key("devices");
  w.BeginArray();
  for (const Device& d : snapshot.devices) EncodeDevice(w, d);
  w.EndArray();
  w.Key("fetched_at");
  w.String(base::FormatRFC3339Nano(snapshot.fetched_at));
  w.EndObject();
  data += '\n';

  if (auto ok = base::MkdirAll(dir, kCacheDirMode); !ok) {
    return base::Fail(base::Wrap(ok.error(), "create the data directory"));
  }
  if (auto ok = base::WriteFileAtomic(dir / kCacheFileName, data, kCacheFileMode); !ok) {
    return base::Fail(SaveStepError(ok.error()));
  }
  return base::Ok();
}

base::Result<Snapshot> LoadSnapshot(const std::filesystem::path& dir) {
  auto data = base::ReadFileCapped(dir / kCacheFileName, kMaxCacheBytes);
  if (!data) return base::Fail(base::Wrap(data.error(), "read the control plane cache"));

  const auto parse_error = [](const base::Error& err) {
    return base::Fail(base::Wrap(err, "parse the control plane cache"));
  };
  auto v = json::Decode(*data);
  if (!v) return parse_error(v.error());
  if (auto ok = json::ExpectObject(*v, ""); !ok) return parse_error(ok.error());

  Snapshot s;
  std::string raw_network;
  json::FieldReader f(*v, "");
  f.Raw("network", raw_network);
  f.Time("fetched_at", s.fetched_at);
  if (const json::Value* list = f.Find("devices")) {
    if (!list->is_array()) {
      f.Fail("devices", fmt::format("want a list of objects, have {}", json::KindOf(*list)));
    } else {
      for (size_t i = 0; i < list->size(); ++i) {
        auto d = DeviceFromValue((*list)[i]);
        if (!d) return parse_error(base::Wrap(d.error(), fmt::format("devices[{}]", i)));
        s.devices.push_back(std::move(*d));
      }
    }
  }
  if (!f.ok()) return parse_error(f.err());

  auto network = ParseNetwork(raw_network);
  if (!network) return base::Fail(base::Wrap(network.error(), "the control plane cache"));
  s.network = std::move(*network);
  return s;
}

}  // namespace membership
