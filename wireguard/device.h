// The WireGuard device in user space: the protocol between this device and
// its peers, over a pluggable Bind (the datagram transport) and a Tun (the
// packet interface toward the TCP/IP stack).
//
// Made by Device::Create, configured through the text configuration
// protocol (IpcSet / IpcGet, uapi.cc), brought up and down with Up and
// Down, and finished by Close, which joins every thread it started.
//
// Threads, all owned by the device and joined by Close:
//   "wg-tun-read"     reads packets from the Tun and routes them to peers;
//                     it waits while a running peer's outbound queue is
//                     full (no lock held), so a full peer slows the stack;
//   "wg-recv-N"       one per receive function of the open bind; it waits
//                     while a peer's inbound queue is full only for a
//                     datagram it has opened itself (a forged one is
//                     dropped), so no flood in one peer's name holds the
//                     others' datagrams back;
//   "wg-handshake"    takes handshake messages off a queue (cookie checks,
//                     the Noise work, responses);
//   "wg-crypto-N"     the crypto workers: seal and open transport messages,
//                     deliver one peer's packets in order (queue.h).
// Timer callbacks run on the clock's thread.
//
// Locks, in the order they may be taken:
//   ipc_mu_       serialises configuration and Up/Down/Close; held across
//                 the bind's Open and Close (never taken by a data-path or
//                 timer thread);
//   peers_mu_     (shared) guards peers_ and identity_;
//   a peer's locks (peer.h); the tables' own leaf locks.
// No lock is held across Send on the bind or Write on the Tun.
//
// Logging: errors only, through the logger's error function; the verbose
// function is empty unless the owner gives one. No key ever reaches a log
// line or an error text.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/bind.h"
#include "wireguard/constants.h"
#include "wireguard/cookie.h"
#include "wireguard/index_table.h"
#include "wireguard/noise.h"
#include "wireguard/peer.h"
#include "wireguard/queue.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/tun.h"

namespace wireguard {

struct Logger {
  std::function<void(std::string_view)> error;
  std::function<void(std::string_view)> verbose;  // empty: verbose lines go nowhere
};

struct DeviceOptions {
  base::Clock* clock = nullptr;  // nullptr: base::SystemClock()
  Timings timings;
  // Crypto workers; 0 picks min(4, hardware threads).
  int crypto_workers = 0;
};

// The errno value a failed configuration operation carries (the
// configuration protocol answers "errno=N"). Found with IpcErrno.
struct IpcError {
  int code;
};
// The errno of an IpcSet / IpcGet failure; EIO (5) for an error without one.
int IpcErrno(const base::Error& err);

class Device {
 public:
  static std::shared_ptr<Device> Create(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind,
                                        Logger logger, DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured port and starts the peers.
  base::Status Up();
  // Stops the peers and closes the bind. The configuration stays.
  base::Status Down();
  // Down, then closes the Tun and joins every thread. Later calls fail.
  void Close();
  bool IsUp() const;
  bool IsClosed() const;

  // Applies a configuration text (set operation); lines "key=value", each
  // ended by a newline. On failure the lines before the failing one stay
  // applied; the error carries an IpcError.
  base::Status IpcSet(std::string_view text);
  // The device's state as configuration text (get operation). Its first
  // line is the private key: never log it.
  base::Result<std::string> IpcGet();

  // Closes the bind and opens it again on the same port (a rebind after a
  // network change). Sessions survive.
  base::Status BindUpdate();
  // The port the bind is open on (0 while down with port 0 configured).
  uint16_t ListenPort() const { return listen_port_.load(); }

  // The peer with this public key, or null. Use it only while the device
  // lives: a peer refers to its device.
  std::shared_ptr<Peer> LookupPeer(const Key& public_key);
  // Expires the current session keys of the peer with this key; false when
  // there is no such peer.
  bool ExpireCurrentKeypairs(const Key& public_key);
  // Starts a handshake with the peer with this key at its current endpoint
  // even while its session is live (Peer::InitiateHandshake); false when
  // there is no such peer.
  bool InitiateHandshake(const Key& public_key);
  void RemovePeer(const Key& public_key);
  void RemoveAllPeers();
  size_t PeerCount();

  base::Clock& clock() const { return *clock_; }
  const Timings& timings() const { return timings_; }

  void LogError(std::string_view msg) const;
  void LogVerbose(std::string_view msg) const;

 private:
  friend class Peer;
  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions opts);
  void Start();

  // uapi.cc; peers that should send a keep-alive once the lock is released
  // are added to kick.
  base::Status IpcSetLocked(std::string_view text, std::vector<std::shared_ptr<Peer>>& kick);

  // device.cc, with ipc_mu_ held
  base::Status UpLocked(std::vector<std::shared_ptr<Peer>>& kick);
  base::Status DownLocked();
  base::Status OpenBindLocked(uint16_t port);
  void CloseBindLocked();
  base::Status SetListenPortLocked(uint16_t port);
  void SetPrivateKeyLocked(const std::optional<Key>& key);
  std::shared_ptr<Peer> NewPeerLocked(const Key& public_key);
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);
  void RemoveAllPeersLocked();

  // receive.cc
  void ReceiveLoop(ReceiveFunc fn, int n);
  // Sorts one datagram; transport messages for decryption are appended to
  // decrypt (already in their peer's in-order queue).
  void HandleDatagram(Bytes datagram, const Endpoint& from, std::vector<Element*>& decrypt);
  // Hands a receive thread's transport elements to the crypto workers and
  // empties the list.
  void HandOver(std::vector<Element*>& decrypt);
  // Copies a transport datagram and what it belongs to into e.
  static void FillElement(Element& e, Bytes datagram, const Endpoint& from,
                          const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> kp);
  void HandshakeLoop();
  void HandleHandshakeMessage(std::vector<uint8_t>& msg, const Endpoint& from);
  void CryptoLoop(int slot);
  // Seals or opens e, then delivers what its peer's in-order queue allows.
  void Process(Element* e, int slot);
  bool UnderLoad();

  // send.cc
  void TunReadLoop();
  void SealElement(Element& e, int slot);
  // receive.cc; slot kSpareSlot for a thread that is not a crypto worker.
  static constexpr int kSpareSlot = -1;
  void OpenElement(Element& e, int slot);

  std::shared_ptr<Peer> PeerByKey(const Key& k);
  void DeleteIndex(uint32_t index) { indices_.Delete(index); }
  int CryptoSlots() const { return crypto_workers_; }

  base::Clock* const clock_;
  const Timings timings_;
  const Logger logger_;
  const std::shared_ptr<Tun> tun_;
  const std::shared_ptr<Bind> bind_;
  const int mtu_;
  const int crypto_workers_;

  mutable std::mutex ipc_mu_;                 // see the file comment
  bool up_ = false;                           // guarded by ipc_mu_
  bool bind_open_ = false;                    // guarded by ipc_mu_
  uint16_t configured_port_ = 0;              // guarded by ipc_mu_
  uint32_t fwmark_ = 0;                       // guarded by ipc_mu_
  std::vector<std::thread> receive_threads_;  // guarded by ipc_mu_
  // The receive threads may wait for room in a peer's in-order queue; they
  // stop waiting once the bind is being closed.
  std::atomic<bool> receiving_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint16_t> listen_port_{0};

  mutable std::shared_mutex peers_mu_;  // guards identity_ and peers_
  StaticIdentity identity_;
  std::map<Key, std::shared_ptr<Peer>> peers_;

  AllowedIPs<std::shared_ptr<Peer>> allowed_ips_;
  IndexTable indices_;
  CookieChecker cookie_checker_;
  RateLimiter rate_limiter_;

  ElementPool pool_;
  CryptoQueue crypto_queue_;
  std::vector<std::thread> crypto_threads_;

  // Handshake messages waiting for the handshake thread.
  struct HandshakeItem {
    std::vector<uint8_t> msg;
    Endpoint from;
  };
  std::mutex handshake_mu_;  // guards handshake_queue_, handshake_closed_
  std::condition_variable handshake_cv_;
  std::deque<HandshakeItem> handshake_queue_;
  bool handshake_closed_ = false;
  std::atomic<int64_t> under_load_until_ns_{0};
  std::thread handshake_thread_;

  std::thread tun_thread_;
};

}  // namespace wireguard
