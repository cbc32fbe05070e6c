// The sending side: packets from the packet interface routed to their
// peer, staged until a session exists, numbered, sealed by the crypto
// workers and sent in order; handshake initiations and responses; and the
// rekeying rules that run after a send.
#include <cerrno>
#include <cstring>

#include "netio/conn.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"

namespace wireguard {
namespace {

// Only the threads that read the interface and the sockets wait for room in
// the crypto queue, and only the interface's reader waits for room in a
// peer's outbound queue: that is how a full pipeline slows its sources.
// Workers, timer callbacks and configuration calls drop a packet instead
// (the workers are the ones who make room).
thread_local bool tl_may_wait = false;

// Pads a packet to a multiple of 16 without passing the MTU.
size_t PaddedSize(size_t size, int mtu) {
  // With a multiple of 16 and an MTU of 1420, 100 bytes become 112, while 1415 would become 1424
  // and is cut to 1420. A packet already above the MTU keeps its full padding, and an empty one
  // stays empty.
  size_t padded = (size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu > 0 && size <= static_cast<size_t>(mtu) && padded > static_cast<size_t>(mtu)) {
    padded = static_cast<size_t>(mtu);
  }
  return padded;
}

}  // namespace

void Device::TunReadLoop() {
  // Set once for this thread, so the sends it makes through SendStagedPackets wait for room in the
  // queues instead of dropping.
  tl_may_wait = true;
  std::vector<uint8_t> scratch(kMaxMessageSize);
  for (;;) {
    auto r = tun_->Read(scratch);
    if (!r) {
      if (closed_.load() || base::Is(r.error(), netio::ErrClosed)) return;
      LogError(fmt::format("read a packet from the interface: {}", r.error()));
      return;
    }
    size_t n = *r;
    auto dst = PacketDestination(scratch.data(), n);
    if (!dst) continue;
    std::shared_ptr<Peer> peer = allowed_ips_.Lookup(*dst);
    if (!peer || !peer->IsRunning()) continue;
    auto e = pool_.Get();
    // The packet sits behind a gap for the header, with room for the largest padding and the tag,
    // so SealElement can work in place without growing the buffer.
    e->buf.resize(kTransportHeaderSize + n + kPaddingMultiple + kAeadTagSize);
    std::memcpy(e->buf.data() + kTransportHeaderSize, scratch.data(), n);
    e->offset = kTransportHeaderSize;
    e->size = n;
    // Staged even when a session exists, so a new packet cannot overtake older ones still waiting
    // for a handshake.
    peer->StagePacket(std::move(e));
    peer->SendStagedPackets();
  }
}

void Peer::StagePacket(std::unique_ptr<Element> e) {
  std::unique_ptr<Element> dropped;
  {
    std::lock_guard lk(staged_mu_);
    // At the limit the oldest packet gives way to the new one.
    if (staged_.size() >= kStagedPacketLimit) {
      dropped = std::move(staged_.front());
      staged_.pop_front();
    }
    staged_.push_back(std::move(e));
  }
  device_->pool_.Put(std::move(dropped));
}

void Peer::DropStagedPackets() {
  std::deque<std::unique_ptr<Element>> old;
  {
    std::lock_guard lk(staged_mu_);
    old.swap(staged_);
  }
  for (auto& e : old) device_->pool_.Put(std::move(e));
}

void Peer::SendKeepalive() {
  bool staged;
  {
    std::lock_guard lk(staged_mu_);
    staged = !staged_.empty();
  }
  // Anything staged goes out anyway and serves as the keep-alive.
  if (!staged) {
    auto e = device_->pool_.Get();
    e->buf.resize(kTransportHeaderSize + kAeadTagSize);
    e->offset = kTransportHeaderSize;
    // Zero plaintext pads to zero, so only header and tag are sent; the receiver knows a
    // keep-alive by its empty payload.
    e->size = 0;
    StagePacket(std::move(e));
  }
  SendStagedPackets();
}

// Each round picks the current keypair, takes the whole staged queue, and numbers and queues its
// packets. Another round follows only when the keypair runs out of counters midway. May be called
// from several threads at once.
void Peer::SendStagedPackets() {
  if (!running_.load()) return;
  Device& d = *device_;
  for (;;) {
    std::shared_ptr<Keypair> kp;
    {
      std::lock_guard lk(keypairs_mu_);
      kp = keypairs_.current;
    }
    // Checked before the staged queue is taken, so without a usable keypair the packets stay
    // staged while a handshake is requested.
    if (!kp || kp->send_nonce.load() >= kRejectAfterMessages ||
        d.clock().Now() - kp->created >= d.timings().reject_after_time) {
      SendHandshakeInitiation(false);
      return;
    }
    std::deque<std::unique_ptr<Element>> batch;
    {
      std::lock_guard lk(staged_mu_);
      batch.swap(staged_);
    }
    if (batch.empty()) return;
    bool exhausted = false;
    while (!batch.empty()) {
      // The atomic increment gives concurrent senders different counters; using one twice under
      // the same key would break the AEAD. It is claimed before the packet leaves the batch, so on
      // exhaustion that packet is still there to be put back.
      uint64_t n = kp->send_nonce.fetch_add(1);
      if (n >= kRejectAfterMessages) {
        kp->send_nonce.store(kRejectAfterMessages);
        exhausted = true;
        break;
      }
      std::unique_ptr<Element> e = std::move(batch.front());
      batch.pop_front();
      // The element holds its own references, keeping peer and keypair alive until the workers and
      // the delivery are done with it.
      e->peer = shared_from_this();
      e->keypair = kp;
      e->counter = n;
      e->outbound = true;
      Element* raw = e.release();
      // The reader waits for room until the peer stops (Stop wakes it).
      if (!(tl_may_wait ? outbound_.PushWaiting(raw, running_) : outbound_.Push(raw))) {
        d.pool_.Put(std::unique_ptr<Element>(raw));
        continue;
      }
      // The element takes its place in the in-order queue before a worker can see it, because the
      // worker finishes it there. Once this push succeeds, raw belongs to the pipeline and must
      // not be touched here.
      if (!d.crypto_queue_.Push(raw, tl_may_wait)) {
        // Never sealed: let the in-order queue pass over it.
        raw->ok = false;
        // An unfinished element would hold back those behind it. Finishing it may also release
        // later ones that are already sealed, so this thread delivers until nothing more is ready.
        auto done = outbound_.Finish(raw);
        while (!done.empty()) {
          DeliverOutbound(done);
          done = outbound_.Next();
        }
      }
    }
    if (!exhausted) return;
    // The keypair ran out of counters: put the rest back in order and
    // handshake for a new one.
    {
      std::lock_guard lk(staged_mu_);
      while (!batch.empty()) {
        // Taken from the back and pushed to the front, a rest of 3, 4 ahead of a newly staged 5
        // gives 3, 4, 5.
        staged_.push_front(std::move(batch.back()));
        batch.pop_back();
      }
    }
  }
}

void Device::SealElement(Element& e, int slot) {
  size_t padded = PaddedSize(e.size, mtu_);
  e.buf.resize(kTransportHeaderSize + padded + kAeadTagSize);
  uint8_t* p = e.buf.data();
  // Buffers are reused through the pool, so without this the padding could carry bytes of an
  // earlier packet to the peer.
  std::memset(p + kTransportHeaderSize + e.size, 0, padded - e.size);
  wire::PutType(p, kMessageTransport);
  wire::Put32(p + wire::transport::kReceiver, e.keypair->remote_index);
  wire::Put64(p + wire::transport::kCounter, e.counter);
  // Keeps the length before padding, by which DeliverOutbound tells data from a keep-alive.
  e.plain_size = e.size;
  e.ok = e.keypair->Seal(slot, e.counter, Bytes(p + kTransportHeaderSize, padded),
                         p + kTransportHeaderSize);
  // The element now spans the whole datagram, header and tag included, instead of the bare packet.
  e.offset = 0;
  e.size = kTransportHeaderSize + padded + kAeadTagSize;
}

// Takes over the batch: every element goes back to the pool at the end, whether sent, unsealed or
// held by a stopped peer. The datagrams are views into the elements' buffers, so nothing may be
// returned before the last send.
void Peer::DeliverOutbound(std::vector<Element*>& batch) {
  Device& d = *device_;
  std::vector<Bytes> datagrams;
  datagrams.reserve(batch.size());
  bool data = false;
  uint64_t bytes = 0;
  if (running_.load()) {
    for (Element* e : batch) {
      if (!e->ok) continue;
      datagrams.emplace_back(e->data(), e->size);
      bytes += e->size;
      data = data || e->plain_size > 0;
    }
  }
  if (!datagrams.empty()) {
    auto ep = GetEndpoint();
    if (!ep) {
      d.LogVerbose(fmt::format("{}: no endpoint to send to", Name()));
    } else {
      // The timers first: whoever sees the datagram arrive sees them armed.
      TimersAnyAuthenticatedPacketTraversal();
      TimersAnyAuthenticatedPacketSent();
      if (data) TimersDataSent();
      // At least one, or the loop below would not advance.
      size_t step = std::max<size_t>(1, d.bind_->BatchSize());
      bool sent = true;
      for (size_t i = 0; i < datagrams.size(); i += step) {
        std::span<const Bytes> part(datagrams.data() + i, std::min(step, datagrams.size() - i));
        if (auto st = d.bind_->Send(part, *ep); !st) {
          d.LogError(fmt::format("{}: send data packets: {}", Name(), st.error()));
          sent = false;
          break;
        }
      }
      if (sent) tx_bytes_.fetch_add(bytes);
      KeepKeyFreshSending();
    }
  }
  for (Element* e : batch) d.pool_.Put(std::unique_ptr<Element>(e));
}

void Peer::KeepKeyFreshSending() {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(keypairs_mu_);
    kp = keypairs_.current;
  }
  if (!kp) return;
  uint64_t nonce = kp->send_nonce.load();
  // Either side renews a key by message count, but only the initiator by age, so both ends do not
  // start a handshake at the same moment.
  if (nonce > kRekeyAfterMessages || (kp->initiator && device_->clock().Now() - kp->created >
                                                           device_->timings().rekey_after_time)) {
    SendHandshakeInitiation(false);
  }
}

void Peer::InitiateHandshake() {
  if (!running_.load()) return;
  const base::Duration limit = device_->timings().rekey_timeout;
  base::Duration wait = base::Duration::zero();
  {
    std::lock_guard lk(handshake_mu_);
    const base::Duration since = device_->clock().Now() - handshake_.last_sent_initiation;
    // A request made too early is postponed, not lost: with a limit of 5 s and an initiation sent
    // 2 s ago, the timer is set for the remaining 3 s. Calling SendHandshakeInitiation directly
    // would just return.
    if (handshake_.sent_any && since < limit) wait = limit - since;
  }
  if (wait > base::Duration::zero()) {
    requested_handshake_->Mod(wait);
    return;
  }
  SendHandshakeInitiation(false);
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!running_.load()) return;
  Device& d = *device_;
  // A fresh request restarts the count of attempts; a retry leaves it running.
  if (!is_retry) handshake_attempts_.store(0);
  StaticIdentity id;
  {
    std::shared_lock lk(d.peers_mu_);
    // A private copy, so the peers lock is not held during the handshake work; each way out below
    // clears it.
    id = d.identity_;
  }
  uint8_t msg[kInitiationSize];
  base::SteadyTime now = d.clock().Now();
  {
    std::lock_guard lk(handshake_mu_);
    // The check and the new time stamp share one lock, so of two threads asking together only one
    // sends. The stamp is set before the message is built, so a failed attempt also waits out the
    // timeout.
    if (handshake_.sent_any && now - handshake_.last_sent_initiation < d.timings().rekey_timeout) {
      id.Clear();
      return;
    }
    handshake_.last_sent_initiation = now;
    handshake_.sent_any = true;
    // Retires the previous attempt: a late response to it no longer finds its index. Zeroing the
    // field keeps a failure below from leaving a deleted index behind.
    d.DeleteIndex(handshake_.local_index);
    handshake_.local_index = 0;
    uint32_t index = d.indices_.NewIndexForHandshake(shared_from_this());
    if (!handshake_.CreateInitiation(id, index, d.clock().WallNow(), msg)) {
      d.DeleteIndex(index);
      id.Clear();
      d.LogVerbose(
          fmt::format("{}: cannot create a handshake initiation (no private key?)", Name()));
      return;
    }
  }
  id.Clear();
  d.LogVerbose(
      fmt::format("{}: sending handshake initiation{}", Name(), is_retry ? " (retry)" : ""));
  cookies_.AddMacs(MutableBytes(msg, sizeof msg), now);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  // Armed before the send: a quick response must find the retry to cancel.
  TimersHandshakeInitiated();
  Bytes one(msg, sizeof msg);
  auto ep = GetEndpoint();
  if (!ep) {
    d.LogVerbose(fmt::format("{}: no endpoint for the handshake initiation", Name()));
  } else if (auto st = d.bind_->Send(std::span<const Bytes>(&one, 1), *ep); !st) {
    d.LogError(fmt::format("{}: send handshake initiation: {}", Name(), st.error()));
  }
}

// Continues from the state ConsumeInitiation left in handshake_, so call it only after an
// initiation was accepted.
void Peer::SendHandshakeResponse() {
  Device& d = *device_;
  uint8_t msg[kResponseSize];
  std::optional<SessionKeys> keys;
  base::SteadyTime now = d.clock().Now();
  {
    std::lock_guard lk(handshake_mu_);
    uint32_t index = d.indices_.NewIndexForHandshake(shared_from_this());
    if (!handshake_.CreateResponse(index, msg)) {
      d.DeleteIndex(index);
      handshake_.Clear();
      return;
    }
    // Derived under the same lock as the response, so another handshake message cannot change the
    // state in between.
    keys = handshake_.BeginSession();
  }
  // The session is set up before the response leaves, since the initiator may send data as soon as
  // it arrives.
  if (!keys || !BeginSymmetricSession(*keys)) return;
  d.LogVerbose(fmt::format("{}: sending handshake response", Name()));
  cookies_.AddMacs(MutableBytes(msg, sizeof msg), now);
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  Bytes one(msg, sizeof msg);
  auto ep = GetEndpoint();
  if (ep) {
    if (auto st = d.bind_->Send(std::span<const Bytes>(&one, 1), *ep); !st) {
      d.LogError(fmt::format("{}: send handshake response: {}", Name(), st.error()));
    }
  }
}

}  // namespace wireguard
