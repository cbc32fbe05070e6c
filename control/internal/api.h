// The control API's inside: the route table with its fallback, the one
// JSON writer every answer goes through, and the shared view of the Config
// that every route reads the daemon through.
//
// Private to control/: it carries the JSON library's types. The routes of
// each concern register themselves in their own file (reads.cc for the read
// routes and the admission writes); NewHandler puts them in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "control/config.h"
#include "http/server.h"

namespace control::internal {

using Json = nlohmann::ordered_json;

// The one writer of answers: Content-Type "application/json", the status,
// then the compact body with no newline after it. A value that cannot be
// encoded (a number that is not finite) becomes 500 {"error":"render
// response"}. Bytes that are not UTF-8 are written as U+FFFD.
void WriteJSON(http::ResponseWriter& w, int status, const Json& v);
// The error answer: {"error": text, "reason": reason ?}.
void WriteError(http::ResponseWriter& w, int status, std::string_view text,
                std::string_view reason = {});

// The first value of key in a raw query ("" when absent), as a form
// lookup reads it: pairs split at "&", "+" as a space, escapes decoded, a
// pair that does not decode skipped.
std::string QueryValue(std::string_view raw_query, std::string_view key);

// Reads a request body of at most kMaxRequestBody bytes; past it, fails
// with http::ErrBodyTooLarge.
base::Result<std::string> ReadBody(http::Request& r);

// The Config as the routes read it: one read per hook, each giving the
// zero value when the hook is absent.
class Api {
 public:
  explicit Api(Config cfg);

  const Config& config() const { return cfg_; }
  base::WallTime now() const { return clock_.WallNow(); }

  std::shared_ptr<control::Engine> engine() const;
  std::vector<syncer::PeerTier> tiers() const;
  NetInfo info() const;
  std::string frontDoor() const;
  ListenPortInfo listenPort() const;
  std::vector<SavedNetwork> savedNetworks() const;
  std::vector<frontdoor::Peer> frontDoorPeers() const;
  std::string peerStamp() const;
  // The State hook's word when present and not empty, else "running" with
  // an engine, else "unenrolled".
  std::string state(const std::shared_ptr<control::Engine>& eng) const;

 private:
  Config cfg_;
  base::Clock& clock_;
};

class Routes {
 public:
  using Fn = std::function<void(http::ResponseWriter&, http::Request&)>;

  // A pattern with a method matches only that method ("GET" also answers
  // HEAD) and exactly that path.
  void Handle(std::string method, std::string path, Fn fn);
  // The first matching route, else the fallback: 404 "no such endpoint:
  // %s %s" (method, path).
  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Fn fn;
  };
  std::vector<Route> routes_;
};

// The read routes of the API and the admission writes, in their order.
void RegisterReads(Routes& routes, const std::shared_ptr<const Api>& api);
// The group-file routes (group_files.cc).
void RegisterGroupFiles(Routes& routes, const std::shared_ptr<const Api>& api);

// The GET /status document (status.cc).
void ServeStatus(const Api& api, http::ResponseWriter& w);
// The GET /wendles rows (wendles.cc): the station rows, the front door's
// address, the engine (or null) and the time.
Json NewWendles(const std::vector<frontdoor::Peer>& rows, const std::string& front_door,
                const std::shared_ptr<control::Engine>& eng, base::WallTime now);

class DialConns;
// The whole API over cfg: the route table in its order, fallback last; the
// dial streams enter dials (a registry of their own when null).
http::Handler NewHandler(Config cfg, std::shared_ptr<DialConns> dials = nullptr);

}  // namespace control::internal
