// POST /dial: one control-socket connection becomes a raw two-way byte
// stream to port 22 of a device of the network, and the registry that cuts
// such streams at a drain or when the overlay goes down.
#include <fmt/format.h>

#include "control/internal/dial_conns.h"
#include "netio/copy.h"

namespace control::internal {
namespace {

// The only port the route dials.
constexpr int kSSHPort = 22;
// The whole response head: no header fields follow the status line, and each byte after the blank
// line belongs to the stream.
constexpr std::string_view kStreamOK = "HTTP/1.1 200 OK\r\n\r\n";

}  // namespace

// Returns false once closeAll(true) has set closing_; the caller then still owns both connections
// and must close them. Each true return needs exactly one remove, or closeAll waits forever.
bool DialConns::add(const std::shared_ptr<netio::Conn>& client,
                    const std::shared_ptr<netio::Conn>& device) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  live_[client.get()] = {client, device};
  ++running_;
  return true;
}

void DialConns::remove(const std::shared_ptr<netio::Conn>& client) {
  std::lock_guard lock(mu_);
  live_.erase(client.get());
  --running_;
  idle_.notify_all();
}

void DialConns::closeAll(bool final) {
  // Copying the shared pointers keeps the connections alive after remove erases their entry, and
  // lets the closing run without mu_, which add and remove need.
  std::vector<std::pair<std::shared_ptr<netio::Conn>, std::shared_ptr<netio::Conn>>> pairs;
  {
    std::lock_guard lock(mu_);
    if (final) closing_ = true;
    for (const auto& [key, pair] : live_) pairs.push_back(pair);
  }
  for (const auto& [client, device] : pairs) {
    (void)client->Close();
    (void)device->Close();
  }
  // Closed connections end their relays; each route thread then calls remove, and the last one
  // brings running_ to 0.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void RegisterDial(Routes& routes, const std::shared_ptr<const Api>& api,
                  const std::shared_ptr<DialConns>& dials) {
  routes.Handle("POST", "/dial", [api, dials](http::ResponseWriter& w, http::Request& r) {
    const auto& dial = api->config().Dial;
    if (!dial)
      return WriteError(w, http::kStatusServiceUnavailable, "this daemon cannot dial peers");
    auto body = ReadBody(r);
    // Parsing without exceptions turns bad JSON into a discarded value, the same one a failed read
    // gets, so is_object() refuses both with 400.
    auto j = body ? Json::parse(*body, nullptr, false) : Json(Json::value_t::discarded);
    std::string host;
    int64_t port = 0;
    bool ok = j.is_object();
    if (ok && j.contains("host")) {
      ok = j["host"].is_string();
      if (ok) host = j["host"].get<std::string>();
    }
    if (ok && j.contains("port")) {
      ok = j["port"].is_number_integer();
      if (ok) port = j["port"].get<int64_t>();
    }
    if (!ok || host.empty())
      return WriteError(w, http::kStatusBadRequest, "dial needs a host and a port");
    // Compared as 64 bits before the cast to int: 4294967318 would otherwise narrow to 22. A
    // missing port is still 0 and is refused here.
    if (port != kSSHPort)
      return WriteError(
          w, http::kStatusBadRequest,
          fmt::format("dial is scoped to the ssh lane: port {}, not {}", kSSHPort, port));
    // Dialing comes before Hijack, so a failure can still be answered as plain HTTP.
    auto device = dial(r.ctx, host, static_cast<int>(port));
    if (!device)
      return WriteError(w, http::kStatusBadGateway,
                        fmt::format("dial {}:{}: {}", host, port, device.error()));
    auto taken = w.Hijack();
    if (!taken) {
      (void)(*device)->Close();
      return WriteError(w, http::kStatusInternalServerError, "connection is not hijackable");
    }
    const std::shared_ptr<netio::Conn> client = taken->conn;
    if (!dials->add(client, *device)) {
      // The server is draining: a stream started now would outlive it.
      (void)client->Close();
      (void)(*device)->Close();
      return;
    }
    if (auto st = client->Write(kStreamOK); st) {
      netio::Relay(client, std::move(taken->buffered), *device, netio::EndOfB::kCloseA);
    }
    (void)client->Close();
    (void)(*device)->Close();
    // Removal comes last, so closeAll cannot return before this stream's two ends are closed.
    dials->remove(client);
  });
}

}  // namespace control::internal
