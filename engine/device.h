// The WireGuard device as the engine drives it, and the packet interface
// that joins the device to the overlay's TCP/IP stack.
//
// WgDevice is the handful of device operations the engine uses: the text
// configuration's set and get, bringing the device up, reopening its
// transport, expiring one peer's session keys or starting a handshake with
// it, and closing. The real one
// is wireguard::Device; tests hand the engine a recording double through
// withDeviceMaker (engine/config.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/config.h"
#include "wireguard/bind.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/tun.h"

namespace netstack {
class Interface;
}

namespace engine {

class WgDevice {
 public:
  virtual ~WgDevice() = default;
  // The set operation: applies a configuration text.
  virtual base::Status IpcSet(std::string_view text) = 0;
  // The get operation: the device state (its first line is the private
  // key; never log it).
  virtual base::Result<std::string> IpcGet() = 0;
  // Opens the transport on the configured port and starts the peers.
  virtual base::Status Up() = 0;
  // Closes the transport and opens it again on the same port.
  virtual base::Status BindUpdate() = 0;
  // Expires the current session keys of the peer with this key, so the
  // next packet to it starts a fresh handshake; false when the device holds
  // no such peer.
  virtual bool ExpireSession(const wireguard::Key& public_key) = 0;
  // Starts a handshake with the peer with this key at its current endpoint,
  // also while its session is live (within the handshake rate limit it
  // starts when the limit ends); false when the device holds no such peer.
  virtual bool InitiateHandshake(const wireguard::Key& public_key) = 0;
  // Closes the transport, the packet interface and every thread.
  virtual void Close() = 0;
};

// The real device (wireguard::Device) behind the engine's interface, its
// timers and handshake times on clock (the engine's, so the session ages
// the engine reads are on the clock it compares them with).
DeviceMaker realDevice(base::Clock& clock);

// The packet interface over one interface of the overlay stack: packets the
// stack sends go to the device, packets the device decrypts go into the
// stack. Closing it closes the interface.
std::shared_ptr<wireguard::Tun> overlayTun(std::shared_ptr<netstack::Interface> iface);

}  // namespace engine
