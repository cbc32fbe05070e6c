// The LAN lane's handshake: TLS 1.3 with the lane's own application
// protocol, then a short framed exchange in which each end proves, with an
// HMAC keyed by the X25519 secret of the two devices' WireGuard keys and
// bound to this TLS session by its exported keying material, that it holds
// the key its device document publishes.
//
// The dialing side runs ClientHandshake over a fresh TCP connection; the
// door runs ServerTLS and then Prove in the server role. Nothing here keeps
// state: each call runs on the task that owns its connection.
//
// Bytes after the TLS handshake (C the dialer, S the door), each one frame
// (a length byte and that many bytes):
//   C->S client id, C->S target, S->C server id, C->S proof, S->C proof.
// The server sends its id before it looks the client up, and an unadmitted
// client is refused before its proof is read.
//
// Secrets: the shared secret and the proofs never reach a log or an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "netio/conn.h"
#include "netio/tls.h"

namespace lanlane {

// The one application protocol either end offers or accepts, and the label
// of the keying-material export.
inline constexpr std::string_view kLabel = "coravel-lan-lane/1";
inline constexpr std::string_view kRoleClient = "client";
inline constexpr std::string_view kRoleServer = "server";
inline constexpr std::string_view kTargetBackend = "backend";
inline constexpr std::string_view kTargetFrontDoor = "frontdoor";
// Longest device id or target a reader takes, and a proof's length.
inline constexpr size_t kMaxDeviceID = 64;
inline constexpr size_t kProofBytes = 32;
inline constexpr base::Duration kHandshakeTimeout = base::seconds(3);

// "lan lane: refused": every refusal of the exchange wraps it.
inline const base::Error ErrRefused = base::NewSentinel("lan lane: refused");

// "backend" or "frontdoor".
bool validTarget(std::string_view target);

// One length byte and the body in one write; a body of 256 bytes or more is
// refused ("lan lane: frame too long").
base::Status writeFrame(netio::Conn& c, std::string_view body);
// A frame whose length is at most limit ("lan lane: frame of %d bytes,
// limit %d"); a short read fails.
base::Result<std::string> readFrame(netio::Conn& c, size_t limit);

// Device id -> its WireGuard public key (text), when admitted.
using Admitted = std::function<std::optional<std::string>(std::string_view device_id)>;
// A peer's public key (text) -> the 32-byte shared secret.
using SecretFunc = std::function<base::Result<std::string>(std::string_view public_key)>;

// HMAC-SHA256 keyed by secret over role, client id, server id, target and
// the exported bytes, concatenated.
std::string proof(std::string_view secret, std::string_view role, std::string_view client_id,
                  std::string_view server_id, std::string_view target, std::string_view exported);

struct Proven {
  std::string peer_id;
  std::string target;
};

// The exchange on a TLS connection whose handshake is done. The client
// passes its target; the server passes "" and gets the client's. The
// connection's deadline is timeout from now while it runs and cleared when
// it returns.
base::Result<Proven> prove(netio::TLSConn& c, std::string_view self_id, std::string_view target,
                           const Admitted& admitted, const SecretFunc& secret, bool client,
                           base::Duration timeout = kHandshakeTimeout);

// A self-signed ECDSA P-256 certificate for the door ("coravel-lan-lane",
// server and client authentication, ten years).
base::Result<std::shared_ptr<const netio::TLSCertificate>> ephemeralCert();

// The client's whole handshake over raw, a fresh TCP connection to the door
// at door_addr, for the device device_id holding public_key. On failure raw
// is closed. The result has no deadline.
base::Result<std::shared_ptr<netio::TLSConn>> ClientHandshake(
    std::shared_ptr<netio::Conn> raw, std::string_view self_id, std::string_view device_id,
    std::string_view public_key, std::string_view target, std::string_view door_addr,
    const SecretFunc& secret, base::Duration timeout = kHandshakeTimeout);

// The server's TLS step on an accepted connection; the caller closes raw on
// failure. cert null fails every handshake.
base::Result<std::shared_ptr<netio::TLSConn>> ServerTLS(
    std::shared_ptr<netio::Conn> raw, std::shared_ptr<const netio::TLSCertificate> cert,
    base::Duration timeout = kHandshakeTimeout);

}  // namespace lanlane
