// Documents of a small network, written straight into a MemoryStore.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "documents/documents.h"
#include "testing/memory_store.h"

namespace membershiptest {

// Builds network and device documents with fixed names and times, so that a test states only the
// fields it cares about, and moves them in and out of a MemoryStore. Writes and reads go through
// the store's direct accessors, so they use up no call numbers and set off no hooks or gates.
// Conversions end in value(), so callers get plain values and no error to check.
inline documents::DocTime At(std::string_view rfc3339) {
  return base::ParseRFC3339(rfc3339).value();
}

inline documents::Network NetworkOf(std::string authority, std::string cidr = "100.83.0.0/24") {
  return documents::Network{.schema = documents::kSchemaVersion,
                            .name = "wendle-network",
                            .created_at = At("2026-01-01T00:00:00Z"),
                            .authority_device = std::move(authority),
                            .overlay_cidr = std::move(cidr)};
}

inline documents::Device DeviceOf(std::string id, std::string ip, std::string role = "member") {
  return documents::Device{.device_id = std::move(id),
                           .name = "device",
                           .platform = "darwin",
                           .overlay_ip = std::move(ip),
                           .role = std::move(role),
                           .added_at = At("2026-01-01T00:00:00Z")};
}

// Writes the document and returns its version.
inline std::string PutNetwork(storetest::MemoryStore& store, const documents::Network& n) {
  return store.Put(documents::kNetworkPath, documents::MarshalDocument(n).value());
}

inline std::string PutDevice(storetest::MemoryStore& store, const documents::Device& d) {
  // The path comes from the id alone, so a second device with the same id replaces the first,
  // whatever its version.
  return store.Put("devices/" + d.device_id + ".json", documents::MarshalDocument(d).value());
}

// The stored document of a device (parse failures fail the test's value()).
inline documents::Device StoredDevice(storetest::MemoryStore& store, std::string_view id) {
  auto file = store.Get("devices/" + std::string(id) + ".json");
  // A missing file gives a default document; compare a field such as device_id to tell it from a
  // stored one.
  if (!file) return documents::Device{};
  return documents::ParseDevice(file->data).value();
}

inline documents::Network StoredNetwork(storetest::MemoryStore& store) {
  auto file = store.Get(documents::kNetworkPath);
  if (!file) return documents::Network{};
  return documents::ParseNetwork(file->data).value();
}

}  // namespace membershiptest
