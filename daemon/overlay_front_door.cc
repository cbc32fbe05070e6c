// The front door this device serves on its own overlay address for the
// other devices of the network, with the three daemon-to-daemon routes.
#include <fmt/format.h>

#include "daemon/daemon.h"
#include "drain/drain.h"
#include "engine/doors/stamp.h"
#include "engine/engine.h"
#include "http/server.h"

namespace dovand {

std::map<std::string, http::Handler> Daemon::overlayRoutes(
    const std::shared_ptr<engine::Engine>& eng) {
  std::map<std::string, http::Handler> routes;
  routes[std::string(kLinkMaterialPath)] = linkMaterialDoor(eng);
  routes["/.coravel/chain-dial"] = chainDialDoor();
  routes["/.coravel/knock"] = knockDoor(eng);
  return routes;
}

base::Status Daemon::startOverlayFrontDoor(const std::shared_ptr<engine::Engine>& eng) {
  auto listener = eng->ListenOverlayRouted(static_cast<int>(opts_.FrontDoorPort));
  if (!listener) return base::Fail(listener.error());
  frontdoor::Config cfg = frontDoorConfig();
  cfg.Routes = overlayRoutes(eng);
  std::weak_ptr<engine::Engine> weak_eng = eng;
  cfg.Fenced = [weak_eng](std::string_view remote) -> std::pair<std::string, bool> {
    auto e = weak_eng.lock();
    return e ? e->Fenced(remote) : std::pair<std::string, bool>{"", false};
  };
  // Every forwarded request carries this process's stamp: forged stamp
  // headers are dropped, the caller's address and device set by the door.
  cfg.Stamp = engine::Stamp(peer_stamp_, [weak_eng](const base::IPAddr& a) {
    auto e = weak_eng.lock();
    return e ? e->DeviceAt(a) : std::string();
  });
  cfg.Caller = [weak_eng](std::string_view remote) {
    auto e = weak_eng.lock();
    return e ? e->CallerAt(remote) : std::string();
  };
  auto server =
      frontdoor::ServeListener(*listener, static_cast<int>(opts_.FrontDoorPort), std::move(cfg));
  if (!server) {
    (void)(*listener)->Close();
    return base::Fail(server.error());
  }
  overlay_front_door_ = *server;
  logf(fmt::format("front door on the overlay: http://{}/", overlay_front_door_->Addr()));
  return base::Ok();
}

void Daemon::closeOverlayFrontDoor() {
  if (!overlay_front_door_) return;
  if (auto st = drain::Close({overlay_front_door_}); !st)
    logf(fmt::format("close the front door on the overlay: {}", st.error()));
  overlay_front_door_.reset();
}

}  // namespace dovand
