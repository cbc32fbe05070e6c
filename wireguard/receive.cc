// The receiving side: the receive threads that sort datagrams into
// handshake messages and transport messages, the handshake thread (cookie
// checks under load, the Noise work, responses, cookie replies), the crypto
// workers, and the in-order delivery of a peer's decrypted packets to the
// packet interface with the replay, roaming and allowed-IP rules.
#include <cerrno>
#include <cstring>

#include "netio/conn.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"

namespace wireguard {
namespace {
// The bytes a cookie is bound to: the source address, then its port.
size_t SourceBytes(const Endpoint& from, uint8_t out[18]) {
  size_t n;
  if (from.ip().Is4()) {
    auto b = from.ip().bytes4();
    std::memcpy(out, b.data(), 4);
    n = 4;
  } else {
    auto b = from.ip().bytes16();
    std::memcpy(out, b.data(), 16);
    n = 16;
  }
  out[n] = static_cast<uint8_t>(from.port() >> 8);
  out[n + 1] = static_cast<uint8_t>(from.port());
  return n + 2;
}
}  // namespace

void Device::ReceiveLoop(ReceiveFunc fn, int n) {
  size_t batch = std::max<size_t>(1, bind_->BatchSize());
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kMaxMessageSize));
  std::vector<MutableBytes> bufs;
  for (auto& s : storage) bufs.emplace_back(s);
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> eps(batch);
  std::vector<Element*> decrypt;
  decrypt.reserve(batch);
  for (;;) {
    auto got = fn(bufs, sizes, eps);
    if (!got) {
      if (!base::Is(got.error(), netio::ErrClosed)) {
        LogError(fmt::format("receive thread {}: {}", n, got.error()));
      }
      return;
    }
    decrypt.clear();
    for (size_t i = 0; i < *got && i < batch; ++i) {
      HandleDatagram(Bytes(bufs[i].data(), sizes[i]), eps[i], decrypt);
    }
    HandOver(decrypt);
  }
}

void Device::HandOver(std::vector<Element*>& decrypt) {
  // One hand-over to the workers for many elements; each already holds its
  // place in its peer's in-order queue.
  size_t taken = crypto_queue_.PushAll(decrypt, true);
  for (size_t i = taken; i < decrypt.size(); ++i) {
    Element* e = decrypt[i];
    std::shared_ptr<Peer> peer = e->peer;
    e->ok = false;
    auto done = peer->inbound_.Finish(e);
    while (!done.empty()) {
      peer->DeliverInbound(done);
      done = peer->inbound_.Next();
    }
  }
  decrypt.clear();
}

void Device::HandleDatagram(Bytes d, const Endpoint& from, std::vector<Element*>& decrypt) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return;
  switch (d[0]) {
    case kMessageInitiation:
    case kMessageResponse:
    case kMessageCookieReply: {
      size_t want = d[0] == kMessageInitiation ? kInitiationSize
                    : d[0] == kMessageResponse ? kResponseSize
                                               : kCookieReplySize;
      if (d.size() != want) return;
      std::lock_guard lk(handshake_mu_);
      if (handshake_closed_ || handshake_queue_.size() >= kHandshakeQueueSize) return;
      handshake_queue_.push_back(HandshakeItem{std::vector<uint8_t>(d.begin(), d.end()), from});
      handshake_cv_.notify_one();
      return;
    }
    case kMessageTransport: {
      if (d.size() < kMinTransportSize) return;
      IndexTable::Entry entry;
      if (!indices_.Lookup(wire::Get32(d.data() + wire::transport::kReceiver), entry)) return;
      auto kp = entry.keypair.lock();
      auto peer = entry.peer.lock();
      if (!kp || !peer || !peer->IsRunning()) return;
      if (clock_->Now() - kp->created >= timings_.reject_after_time) return;
      // Anyone who has seen the receiver index can send datagrams in this
      // peer's name; until a datagram is opened nothing says it is the
      // peer's. A suspect peer's queue is kept short and is dropped from
      // when full, and its datagrams are opened only in the workers' idle
      // time, so a flood in its name costs the other peers little.
      const bool suspect = peer->Suspect();
      if (suspect && peer->inbound_.Size() >= kSuspectPeerQueueLimit)
        return;  // cheaply, before any copy
      auto e = pool_.Get();
      Element* raw = e.get();
      if (!peer->inbound_.Push(raw, suspect ? kSuspectPeerQueueLimit : kPeerQueueLimit)) {
        if (suspect) {
          pool_.Put(std::move(e));
          return;
        }
        // The peer's in-order queue is full. Rather than drop the datagram
        // (a lost segment halves a TCP sender's window), hand what this
        // batch queued so far to the workers, who make the room, and wait
        // for it; meanwhile later datagrams wait in the socket's buffer.
        // This thread serves every peer, so it waits only for a datagram it
        // has opened itself: a forged one is dropped and makes the peer
        // suspect.
        HandOver(decrypt);
        FillElement(*e, d, from, peer, std::move(kp));
        OpenElement(*e, kSpareSlot);
        if (!e->ok) {
          peer->NoteInbound(0, true);
          pool_.Put(std::move(e));
          return;
        }
        if (!peer->inbound_.PushWaiting(raw, peer->running_, &receiving_)) {
          pool_.Put(std::move(e));
          return;
        }
        e.release();
        // Already open: it only waits for those ahead of it.
        auto done = peer->inbound_.Finish(raw);
        while (!done.empty()) {
          peer->DeliverInbound(done);
          done = peer->inbound_.Next();
        }
        return;
      }
      FillElement(*e, d, from, peer, std::move(kp));
      e->low_priority = suspect;
      e.release();
      decrypt.push_back(raw);
      return;
    }
    default:
      return;
  }
}

void Device::FillElement(Element& e, Bytes d, const Endpoint& from,
                         const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> kp) {
  e.buf.assign(d.begin(), d.end());
  e.offset = 0;
  e.size = d.size();
  e.counter = wire::Get64(d.data() + wire::transport::kCounter);
  e.endpoint = from;
  e.peer = peer;
  e.keypair = std::move(kp);
  e.outbound = false;
}

void Device::CryptoLoop(int slot) {
  constexpr size_t kTake = 8;
  Element* taken[kTake];
  while (size_t n = crypto_queue_.PopSome(taken, kTake)) {
    for (size_t i = 0; i < n; ++i) Process(taken[i], slot);
  }
}

void Device::Process(Element* e, int slot) {
  std::shared_ptr<Peer> peer = e->peer;  // e may be recycled by the delivery
  bool outbound = e->outbound;
  if (outbound) {
    SealElement(*e, slot);
  } else {
    OpenElement(*e, slot);
  }
  OrderedQueue& q = outbound ? peer->outbound_ : peer->inbound_;
  auto batch = q.Finish(e);
  while (!batch.empty()) {
    if (outbound) {
      peer->DeliverOutbound(batch);
    } else {
      peer->DeliverInbound(batch);
    }
    batch = q.Next();
  }
}

void Device::OpenElement(Element& e, int slot) {
  uint8_t* p = e.buf.data();
  Bytes sealed(p + kTransportHeaderSize, e.size - kTransportHeaderSize);
  e.ok = slot == kSpareSlot ? e.keypair->OpenSpare(e.counter, sealed, p + kTransportHeaderSize)
                            : e.keypair->Open(slot, e.counter, sealed, p + kTransportHeaderSize);
  e.plain_size = e.size - kTransportOverhead;
}

bool Device::UnderLoad() {
  int64_t now = clock_->Now().time_since_epoch().count();
  size_t queued;
  {
    std::lock_guard lk(handshake_mu_);
    queued = handshake_queue_.size();
  }
  if (queued >= timings_.under_load_queue_length) {
    under_load_until_ns_.store(now + timings_.under_load_after.count());
    return true;
  }
  return now < under_load_until_ns_.load();
}

void Device::HandshakeLoop() {
  for (;;) {
    HandshakeItem item;
    {
      std::unique_lock lk(handshake_mu_);
      handshake_cv_.wait(lk, [&] { return handshake_closed_ || !handshake_queue_.empty(); });
      if (handshake_closed_) return;
      item = std::move(handshake_queue_.front());
      handshake_queue_.pop_front();
    }
    HandleHandshakeMessage(item.msg, item.from);
  }
}

void Device::HandleHandshakeMessage(std::vector<uint8_t>& msg, const Endpoint& from) {
  base::SteadyTime now = clock_->Now();
  uint8_t type = msg[0];

  if (type == kMessageCookieReply) {
    IndexTable::Entry entry;
    if (!indices_.Lookup(wire::Get32(msg.data() + wire::cookie_reply::kReceiver), entry)) return;
    if (auto peer = entry.peer.lock(); peer && peer->IsRunning()) {
      if (peer->cookies_.ConsumeReply(msg, now)) {
        LogVerbose(fmt::format("{}: took the cookie of a cookie reply", peer->Name()));
      } else {
        LogVerbose(
            fmt::format("{}: a cookie reply that does not answer our last message", peer->Name()));
      }
    }
    return;
  }

  if (!cookie_checker_.CheckMac1(msg)) {
    LogVerbose(fmt::format("handshake message from {} with a bad MAC1", from.String()));
    return;
  }
  if (UnderLoad()) {
    uint8_t src[18];
    size_t src_len = SourceBytes(from, src);
    if (!cookie_checker_.CheckMac2(msg, Bytes(src, src_len), now)) {
      // Prove the address first: answer with a cookie, handle nothing.
      LogVerbose(fmt::format("under load: sending a cookie reply to {}", from.String()));
      uint8_t reply[kCookieReplySize];
      cookie_checker_.CreateReply(msg, wire::Get32(msg.data() + 4), Bytes(src, src_len), now,
                                  reply);
      Bytes one(reply, sizeof reply);
      if (auto st = bind_->Send(std::span<const Bytes>(&one, 1), from); !st) {
        LogError(fmt::format("send a cookie reply to {}: {}", from.String(), st.error()));
      }
      return;
    }
    if (!rate_limiter_.Allow(from.ip(), now)) {
      LogVerbose(fmt::format("under load: {} is over its handshake rate", from.String()));
      return;
    }
  }

  StaticIdentity id;
  {
    std::shared_lock lk(peers_mu_);
    id = identity_;
  }

  if (type == kMessageInitiation) {
    InitiationOpening opening;
    bool opened = OpenInitiation(id, msg.data(), opening);
    id.Clear();
    if (!opened) {
      LogVerbose(fmt::format("a handshake initiation from {} that does not open", from.String()));
      return;
    }
    auto peer = PeerByKey(opening.remote_static);
    if (!peer || !peer->IsRunning()) return;
    {
      std::lock_guard lk(peer->handshake_mu_);
      uint32_t pending = peer->handshake_.local_index;
      ConsumeResult r =
          peer->handshake_.ConsumeInitiation(opening, msg.data(), now, kHandshakeInitiationRate);
      if (r != ConsumeResult::kOk) {
        LogVerbose(fmt::format("{}: refused a handshake initiation ({})", peer->Name(),
                               r == ConsumeResult::kReplayedTimestamp ? "replayed timestamp"
                               : r == ConsumeResult::kFlood           ? "too soon after the last"
                                                                      : "bad seal"));
        return;
      }
      // Our own initiation, if one was pending, gives way to the peer's.
      DeleteIndex(pending);
    }
    LogVerbose(fmt::format("{}: received handshake initiation", peer->Name()));
    peer->SetEndpoint(from);
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->SendHandshakeResponse();
    return;
  }

  // A response to an initiation of ours.
  IndexTable::Entry entry;
  if (!indices_.Lookup(wire::Get32(msg.data() + wire::response::kReceiver), entry) ||
      !entry.keypair.expired()) {
    id.Clear();
    return;
  }
  auto peer = entry.peer.lock();
  if (!peer || !peer->IsRunning()) {
    id.Clear();
    return;
  }
  std::optional<SessionKeys> keys;
  {
    std::lock_guard lk(peer->handshake_mu_);
    if (peer->handshake_.local_index == wire::Get32(msg.data() + wire::response::kReceiver) &&
        peer->handshake_.ConsumeResponse(id, msg.data())) {
      keys = peer->handshake_.BeginSession();
    }
  }
  id.Clear();
  if (!keys) {
    LogVerbose(fmt::format("{}: a handshake response that does not authenticate", peer->Name()));
    return;
  }
  if (!peer->BeginSymmetricSession(*keys)) return;
  LogVerbose(fmt::format("{}: received handshake response", peer->Name()));
  peer->SetEndpoint(from);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  peer->TimersHandshakeComplete();
  peer->TimersSessionDerived();
  // Confirm the session to the responder: staged packets, or a keep-alive.
  peer->SendKeepalive();
}

void Peer::DeliverInbound(std::vector<Element*>& batch) {
  Device& d = *device_;
  size_t authentic = 0;  // since the last forged or replayed one
  bool forged = false;
  for (Element* e : batch) {
    if (!running_.load()) continue;
    if (!e->ok || !e->keypair->replay.Validate(e->counter, kRejectAfterMessages)) {
      forged = true;
      authentic = 0;
      continue;
    }
    ++authentic;
    if (ReceivedWithKeypair(e->keypair)) {
      TimersHandshakeComplete();
      SendStagedPackets();
    }
    // Roaming: the peer is where its last authenticated packet came from.
    SetEndpoint(e->endpoint);
    KeepKeyFreshReceiving();
    TimersAnyAuthenticatedPacketTraversal();
    TimersAnyAuthenticatedPacketReceived();
    rx_bytes_.fetch_add(e->size);
    if (e->plain_size == 0) continue;  // a keep-alive
    TimersDataReceived();

    uint8_t* pkt = e->buf.data() + kTransportHeaderSize;
    size_t len = e->plain_size;
    size_t ip_len;
    switch (pkt[0] >> 4) {
      case 4:
        if (len < 20) continue;
        ip_len = size_t{pkt[2]} << 8 | pkt[3];
        break;
      case 6:
        if (len < 40) continue;
        ip_len = (size_t{pkt[4]} << 8 | pkt[5]) + 40;
        break;
      default:
        continue;
    }
    if (ip_len > len || ip_len < 20) continue;
    auto src = PacketSource(pkt, ip_len);
    if (!src || d.allowed_ips_.Lookup(*src).get() != this) {
      d.LogVerbose(fmt::format("{}: dropped a packet from a source it may not use", Name()));
      continue;
    }
    if (auto st = d.tun_->Write(Bytes(pkt, ip_len)); !st) {
      d.LogError(fmt::format("write a packet to the interface: {}", st.error()));
    }
  }
  NoteInbound(authentic, forged);
  for (Element* e : batch) d.pool_.Put(std::unique_ptr<Element>(e));
}

void Peer::NoteInbound(size_t authentic, bool forged) {
  // Written by the peer's deliverer, and by a receive thread that found a
  // datagram forged; a reset lost to a racing count comes again with the
  // next forged datagram.
  size_t run = forged ? 0 : authentic_run_.load(std::memory_order_relaxed);
  if (!forged && run >= kPeerQueueLimit) return;
  authentic_run_.store(std::min(kPeerQueueLimit, run + authentic), std::memory_order_relaxed);
}

void Peer::KeepKeyFreshReceiving() {
  if (sent_last_minute_handshake_.load()) return;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(keypairs_mu_);
    kp = keypairs_.current;
  }
  const Timings& t = device_->timings();
  if (kp && kp->initiator &&
      device_->clock().Now() - kp->created >
          t.reject_after_time - t.keepalive_timeout - t.rekey_timeout) {
    sent_last_minute_handshake_.store(true);
    SendHandshakeInitiation(false);
  }
}

}  // namespace wireguard
