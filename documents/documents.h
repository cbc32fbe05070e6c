// The network and device documents of the control plane.
//
// A network's control plane is a handful of JSON files in a Store: one
// network document, "network.json", and one device document per device,
// "devices/<id>.json". Every device reads all of them on each poll and keeps
// its own document current; the authority also writes the network document
// and, when it revokes or renames a device, that device's document.
//
// This header holds the two document types, their parsing and writing rules,
// and the helpers that read and write them through any Store. The network's
// switches (relay, LAN lane, purpose) are in documents/switches.h. Nothing
// here keeps state; every function may be called from any thread.
//
// Layout of a written document: JSON indented by two spaces, keys in the
// order of the fields below, one newline at the end. Readers ignore keys they
// do not know (they are not written back), except inside "relay" and
// "lan_lane", whose whole values are carried as raw JSON so that a device
// never drops what a newer one put there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace documents {

inline const base::Error ErrInvalidDeviceID = base::NewSentinel("invalid device id");
inline const base::Error ErrMalformedDevice = base::NewSentinel("device file cannot be parsed");

// The only network document version this build reads and writes.
inline constexpr int kSchemaVersion = 1;

// The network document's path in the store.
inline constexpr std::string_view kNetworkPath = "network.json";
// The directory of the device documents.
inline constexpr std::string_view kDevicesDir = "devices";

// The largest document read: 256 KiB. Every device reads every document on
// each poll, so one oversized file must not cost the network its polls. The
// largest real document, an authority's with a roster row for each of the
// 253 members of a /24, is a small part of it.
inline constexpr size_t kMaxDocumentBytes = 256 * 1024;

// The purposes a network may be given ("" is none).
inline constexpr std::string_view kPurposePlace = "place";
inline constexpr std::string_view kPurposeAlwaysOn = "always-on";

// True for "", "place" and "always-on".
bool ValidPurpose(std::string_view purpose);

// Document times are wall-clock instants written as RFC 3339 in UTC with up
// to nine fractional digits. The default value, WallTime{}, is "never set"
// and is written as the first instant of year 1 ("0001-01-01T00:00:00Z").
using DocTime = base::WallTime;

// "network.json".
struct Network {
  int schema = 0;                // "schema": always kSchemaVersion
  std::string name;              // "name": display name
  DocTime created_at{};          // "created_at"
  std::string authority_device;  // "authority_device": the authority's (hub's) device id
  std::string overlay_cidr;      // "overlay_cidr": the overlay IPv4 /24
  std::string dns_label;         // "dns_label", left out when empty
  std::string link;              // "link", left out when empty: the HTTPS link URL
  std::string purpose;           // "purpose", left out when empty: "", "place", "always-on"
  // Raw JSON text of the value under "relay" (an object, null or anything
  // else), "" when the key was absent. Always written; "" is written as null.
  std::string relay;
  // Raw JSON text of the value under "lan_lane"; left out when "".
  std::string lan_lane;

  // The relay setting is on. Off when unset, null, not an object with a
  // boolean "enabled", or "enabled" is false.
  bool RelayEnabled() const;
  // The relay setting follows the book keeper's default: unset, null, or an
  // object whose "from" is "keeper".
  bool RelayFollowsKeeper() const;
  // "keeper" while the relay follows the keeper, else "record".
  std::string RelaySource() const;
  // The LAN lane is on unless the setting is an object with "enabled" false.
  bool LANLaneEnabled() const;

  // The document as one compact JSON object. Fails only when relay or
  // lan_lane holds text that is not JSON.
  base::Result<std::string> MarshalJSON() const;

  bool operator==(const Network&) const = default;
};

// Where peers may reach a device: "ip:port" texts (IPv6 in brackets).
struct Endpoints {
  std::vector<std::string> lan;       // "lan": local-network endpoints of the home UDP port
  std::vector<std::string> observed;  // "observed": public endpoints as discovered
  DocTime updated_at{};               // "updated_at"

  bool operator==(const Endpoints&) const = default;
};

// One row of the authority's roster of admitted devices.
struct AdmittedDevice {
  std::string device_id;      // "device_id"
  std::string wg_public_key;  // "wg_public_key"

  bool operator==(const AdmittedDevice&) const = default;
};

// "devices/<device_id>.json".
struct Device {
  std::string device_id;           // "device_id"
  std::string name;                // "name"
  std::string platform;            // "platform": "darwin" on this system
  std::string wg_public_key;       // "wg_public_key": standard base64 of 32 bytes
  std::string overlay_ip;          // "overlay_ip": inside the network's /24
  std::string role;                // "role": "authority" or "member"
  DocTime added_at{};              // "added_at"
  bool revoked = false;            // "revoked"
  int backend_port = 0;            // "backend_port": the station backend
  int front_door_port = 0;         // "front_door_port": the overlay front door
  int keeper_port = 0;             // "keeper_port": loopback port of a hosted book keeper, or 0
  std::string keeper_url;          // "keeper_url", left out when empty
  std::vector<int> ingress_ports;  // "ingress_ports", left out when empty
  int lan_door_port = 0;           // "lan_door_port", left out when 0
  std::string daemon_build;        // "daemon_build", left out when empty
  Endpoints endpoints;             // "endpoints": every key always written
  DocTime last_seen{};             // "last_seen": heartbeat
  std::string sign_in_receipt;     // "signin_receipt", left out when empty
  std::vector<AdmittedDevice> admitted;  // "admitted", left out when empty (authority only)

  bool operator==(const Device&) const = default;
};

// A document together with the store version it was read or written at.
template <class T>
struct Versioned {
  T doc;
  std::string version;
};

// True when id is one or more of A-Z, a-z, 0-9, ".", "_" and "-".
bool ValidDeviceID(std::string_view id);

// "devices/" + id + ".json"; for an id that breaks the rule, the error
// "invalid device id: \"<id>\"" wrapping ErrInvalidDeviceID.
base::Result<std::string> DevicePath(std::string_view id);

// Decodes "network.json". Fails with "parse network.json: ..." when the text
// does not decode and with "network schema N not supported" for any schema
// but 1 (a missing "schema" is 0). A text over kMaxDocumentBytes is refused
// unread: "parse network.json: the document is N bytes, over the limit of
// 262144".
base::Result<Network> ParseNetwork(std::string_view data);

// Decodes a device document. Fails with "parse device file: <ErrMalformedDevice>:
// <decoder's error>", wrapping ErrMalformedDevice. Validates no field. A text
// over kMaxDocumentBytes is refused unread the same way ("...: the document
// is N bytes, over the limit of 262144"), so that lists skip it as they skip
// any malformed document.
base::Result<Device> ParseDevice(std::string_view data);

// The documents as stored: two-space indented JSON and one newline.
base::Result<std::string> MarshalDocument(const Network& network);
base::Result<std::string> MarshalDocument(const Device& device);

// The commit message of a write of path: "coravel: create <path>" for a
// first write (empty version), else "coravel: update <path>".
std::string CommitMessage(std::string_view path, std::string_view version);

// Reads and parses "network.json". Store errors (ErrNotFound included) come
// back unchanged.
base::Result<Versioned<Network>> ReadNetwork(const base::Context& ctx, store::Store& store);

// Writes "network.json" against the version read ("" creates it); returns
// the new version. A lost compare-and-swap is the store's ErrConflict,
// unchanged.
base::Result<std::string> WriteNetwork(const base::Context& ctx, store::Store& store,
                                       std::string_view version, const Network& network);

// Reads and parses one device document. An id that breaks the rule fails
// with ErrInvalidDeviceID before the store is asked. A file the store holds
// but will not hand out for its size (store::ErrTooLarge) is refused like a
// document over kMaxDocumentBytes, wrapping ErrMalformedDevice.
base::Result<Versioned<Device>> ReadDevice(const base::Context& ctx, store::Store& store,
                                           std::string_view device_id);

// Writes a device document at the path named by its own device_id (checked
// first) against the version read; returns the new version.
base::Result<std::string> WriteDevice(const base::Context& ctx, store::Store& store,
                                      std::string_view version, const Device& device);

// The ids of the device documents under "devices", in ascending byte order.
// Names that are not "<valid id>.json" are skipped. Listing errors
// (ErrNotFound for a network with no devices yet) come back unchanged.
base::Result<std::vector<std::string>> ListDeviceIDs(const base::Context& ctx, store::Store& store);

}  // namespace documents
