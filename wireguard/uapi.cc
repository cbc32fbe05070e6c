// The text configuration protocol: IpcSet applies "key=value" lines, device
// keys first, then a block per peer opened by its "public_key" line;
// IpcGet writes the same keys back with the peers' live state. Failures
// carry the protocol's errno (EINVAL for a bad key or value, EPROTO for a
// line that is not "key=value", EADDRINUSE when the port cannot be bound).
//
// No error text repeats a key's value: private and preshared keys are
// secrets, so no part of a line that names one or may carry one (in any
// misspelt or malformed form) is echoed; such a line is described instead.
#include <cerrno>
#include <charconv>

#include "wireguard/device.h"
#include "wireguard/key.h"

namespace wireguard {
namespace {

base::Error Invalid(std::string text) {
  return base::WithPayload(std::move(text), IpcError{EINVAL});
}

template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether text may hold a secret key or part of one: it names a private or
// preshared key however spelt ("preshared_key:", "Private-Key", "privkey",
// "psk"), or it carries a run of 16 or more key characters (hex or base64
// digits).
bool MayHoldKey(std::string_view text) {
  std::string letters;
  size_t run = 0;
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) letters += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    run = alnum || c == '+' || c == '/' ? run + 1 : 0;
    if (run >= 16) return true;
  }
  return letters.find("priv") != std::string::npos ||
         letters.find("preshared") != std::string::npos || letters.find("psk") != std::string::npos;
}

// text quoted for an error text; described instead when it may hold a key
// (a key's bare name holds none and is quoted).
std::string Echo(std::string_view text) {
  if (text != "private_key" && text != "preshared_key" && MayHoldKey(text)) {
    return "(text that may hold a key, not repeated)";
  }
  return fmt::format("{:?}", std::string(text));
}

}  // namespace

base::Status Device::IpcSet(std::string_view text) {
  std::vector<std::shared_ptr<Peer>> kick;
  base::Status st;
  {
    std::lock_guard lk(ipc_mu_);
    if (closed_) return base::Fail(base::WithPayload("device is closed", IpcError{EIO}));
    st = IpcSetLocked(text, kick);
  }
  for (auto& p : kick) p->SendKeepalive();  // no lock held across the bind
  return st;
}

base::Status Device::IpcSetLocked(std::string_view text, std::vector<std::shared_ptr<Peer>>& kick) {
  // The peer block being applied. A peer is made only once a line needs it
  // (or at the block's end), so "update_only" can skip unknown peers.
  struct Block {
    bool open = false;
    Key key{};
    std::shared_ptr<Peer> peer;
    bool skip = false;  // removed, unknown under update_only, or our own key
  } block;

  auto ensure_peer = [&] {
    if (!block.peer && !block.skip) block.peer = NewPeerLocked(block.key);
  };
  auto close_block = [&] {
    if (block.open) ensure_peer();
    block = Block{};
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) break;  // an empty line ends the operation
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(base::WithPayload(MayHoldKey(line)
                                              ? std::string("a key line without \"=\"")
                                              : fmt::format("line {} is not key=value", Echo(line)),
                                          IpcError{EPROTO}));
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      close_block();
      auto k = ParseHexKey(value);
      if (!k) return base::Fail(Invalid("invalid public_key: want 64 hex digits"));
      block.open = true;
      block.key = *k;
      block.peer = PeerByKey(*k);
      {
        std::shared_lock plk(peers_mu_);
        if (identity_.has_key && identity_.public_key == *k) block.skip = true;
      }
      continue;
    }

    if (!block.open) {
      // Device keys.
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return base::Fail(Invalid("invalid private_key: want 64 hex digits"));
        if (crypto::IsZero(*k)) {
          SetPrivateKeyLocked(std::nullopt);
        } else {
          SetPrivateKeyLocked(*k);
        }
        crypto::Wipe(*k);
      } else if (key == "listen_port") {
        auto port = ParseNumber<uint16_t>(value);
        if (!port) return base::Fail(Invalid(fmt::format("invalid listen_port {}", Echo(value))));
        if (auto st = SetListenPortLocked(*port); !st) return st;
      } else if (key == "fwmark") {
        auto mark = value.empty() ? std::optional<uint32_t>(0) : ParseNumber<uint32_t>(value);
        if (!mark) return base::Fail(Invalid(fmt::format("invalid fwmark {}", Echo(value))));
        fwmark_ = *mark;
        if (bind_open_) {
          if (auto st = bind_->SetMark(*mark); !st) {
            return base::Fail(base::WithPayload(fmt::format("set fwmark: {}", st.error()),
                                                IpcError{EIO}, st.error()));
          }
        }
      } else if (key == "replace_peers") {
        if (value != "true")
          return base::Fail(Invalid(fmt::format("invalid replace_peers {}", Echo(value))));
        RemoveAllPeersLocked();
      } else {
        return base::Fail(Invalid(fmt::format("invalid device key {}", Echo(key))));
      }
      continue;
    }

    // Peer keys.
    if (key == "update_only") {
      if (value != "true")
        return base::Fail(Invalid(fmt::format("invalid update_only {}", Echo(value))));
      if (!block.peer) block.skip = true;
    } else if (key == "remove") {
      if (value != "true")
        return base::Fail(Invalid(fmt::format("invalid remove {}", Echo(value))));
      if (block.peer) RemovePeerLocked(block.peer);
      block.peer = nullptr;
      block.skip = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return base::Fail(Invalid("invalid preshared_key: want 64 hex digits"));
      ensure_peer();
      if (block.peer) block.peer->SetPresharedKey(*k);
      crypto::Wipe(*k);
    } else if (key == "endpoint") {
      auto ep = bind_->ParseEndpoint(value);
      if (!ep) {
        if (MayHoldKey(value))
          return base::Fail(Invalid(fmt::format("invalid endpoint {}", Echo(value))));
        return base::Fail(base::WithPayload(
            fmt::format("invalid endpoint {:?}: {}", std::string(value), ep.error()),
            IpcError{EINVAL}, ep.error()));
      }
      ensure_peer();
      if (block.peer) block.peer->SetEndpoint(*ep);
    } else if (key == "persistent_keepalive_interval") {
      auto secs = ParseNumber<uint16_t>(value);
      if (!secs) {
        return base::Fail(
            Invalid(fmt::format("invalid persistent_keepalive_interval {}", Echo(value))));
      }
      ensure_peer();
      if (block.peer) {
        uint16_t old = block.peer->PersistentKeepalive();
        block.peer->SetPersistentKeepalive(*secs);
        // Switched on while up: start at once rather than at the next packet.
        if (old == 0 && *secs > 0 && up_) kick.push_back(block.peer);
      }
    } else if (key == "replace_allowed_ips") {
      if (value != "true")
        return base::Fail(Invalid(fmt::format("invalid replace_allowed_ips {}", Echo(value))));
      ensure_peer();
      if (block.peer) allowed_ips_.RemoveByValue(block.peer);
    } else if (key == "allowed_ip") {
      auto prefix = base::Prefix::Parse(value);
      if (!prefix) {
        if (MayHoldKey(value))
          return base::Fail(Invalid(fmt::format("invalid allowed_ip {}", Echo(value))));
        return base::Fail(base::WithPayload(fmt::format("invalid allowed_ip: {}", prefix.error()),
                                            IpcError{EINVAL}, prefix.error()));
      }
      ensure_peer();
      if (block.peer) allowed_ips_.Insert(prefix->Masked(), block.peer);
    } else if (key == "protocol_version") {
      if (value != "1")
        return base::Fail(Invalid(fmt::format("invalid protocol_version {}", Echo(value))));
    } else {
      return base::Fail(Invalid(fmt::format("invalid peer key {}", Echo(key))));
    }
  }
  close_block();
  return base::Ok();
}

base::Result<std::string> Device::IpcGet() {
  std::lock_guard lk(ipc_mu_);
  if (closed_) return base::Fail(base::WithPayload("device is closed", IpcError{EIO}));
  std::string out;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock plk(peers_mu_);
    if (identity_.has_key) out += fmt::format("private_key={}\n", HexKey(identity_.private_key));
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  out += fmt::format("listen_port={}\n", bind_open_ ? listen_port_.load() : configured_port_);
  if (fwmark_ != 0) out += fmt::format("fwmark={}\n", fwmark_);
  for (auto& p : peers) {
    out += fmt::format("public_key={}\n", HexKey(p->public_key()));
    Key psk = p->PresharedKey();
    out += fmt::format("preshared_key={}\n", HexKey(psk));
    crypto::Wipe(psk);
    out += "protocol_version=1\n";
    if (auto ep = p->GetEndpoint()) out += fmt::format("endpoint={}\n", ep->String());
    int64_t ns = p->LastHandshakeNanos();
    out += fmt::format("last_handshake_time_sec={}\n", ns / 1'000'000'000);
    out += fmt::format("last_handshake_time_nsec={}\n", ns % 1'000'000'000);
    out += fmt::format("tx_bytes={}\n", p->TxBytes());
    out += fmt::format("rx_bytes={}\n", p->RxBytes());
    out += fmt::format("persistent_keepalive_interval={}\n", p->PersistentKeepalive());
    for (const base::Prefix& prefix : allowed_ips_.EntriesFor(p)) {
      out += fmt::format("allowed_ip={}\n", prefix.String());
    }
  }
  return out;
}

}  // namespace wireguard
