// Documents of a small network, written straight into a MemoryStore.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "controlplane/documents.h"
#include "testing/memory_store.h"

namespace controlplane::testing {

inline DocTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

inline Network NetworkOf(std::string authority, std::string cidr = "100.83.0.0/24") {
  return Network{.schema = SchemaVersion,
                 .name = "wendle-network",
                 .created_at = At("2026-01-01T00:00:00Z"),
                 .authority_device = std::move(authority),
                 .overlay_cidr = std::move(cidr)};
}

inline Device DeviceOf(std::string id, std::string ip, std::string role = "member") {
  return Device{.device_id = std::move(id),
                .name = "device",
                .platform = "darwin",
                .overlay_ip = std::move(ip),
                .role = std::move(role),
                .added_at = At("2026-01-01T00:00:00Z")};
}

// Writes the document and returns its version.
inline std::string PutNetwork(MemoryStore& store, const Network& n) {
  return store.Put(kNetworkPath, MarshalDocument(n).value());
}

inline std::string PutDevice(MemoryStore& store, const Device& d) {
  return store.Put("devices/" + d.device_id + ".json", MarshalDocument(d).value());
}

// The stored document of a device (parse failures fail the test's value()).
inline Device StoredDevice(MemoryStore& store, std::string_view id) {
  auto file = store.Get("devices/" + std::string(id) + ".json");
  if (!file) return Device{};
  return ParseDevice(file->data).value();
}

inline Network StoredNetwork(MemoryStore& store) {
  auto file = store.Get(kNetworkPath);
  if (!file) return Network{};
  return ParseNetwork(file->data).value();
}

}  // namespace controlplane::testing
