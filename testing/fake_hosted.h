// A fake hosted control-plane service for tests: the REST routes under
// "/v1/networks", the change watch websocket and the relay websocket, served
// by a real HTTP server (http::Server over netio::Listen) on a loopback
// port, so the hosted client talks HTTP/1.1 and websockets over real
// sockets to something that answers as the service does.
//
//   hostedtest::FakeHosted svc;
//   auto net = svc.CreateNetwork();                 // id and authority credential
//   hosted::HostedClient c(svc.URL(), net.network_id, net.authority_credential);
//   svc.File(net.network_id, "network.json");       // the bytes as stored
//   svc.Requests();                                 // method, target, headers, body of each call
//
// Routes ("<n>" is "/v1/networks/<network id>"; bodies and answers JSON):
//   POST /v1/networks                      201 {"network_id", "authority_credential"}
//   POST /v1/networks/for-account          account token; {"device_id", "wg_public_key"?,
//        "signin_receipt"?}: 201 {"network_id", "credential"}, one network per
//        account; 403 "signin-receipt-required" when receipts are required and none came
//   POST /v1/networks/for-group            account token; {"device_id", "conversation_id"}:
//        201 {"network_id", "credential"}, one network per conversation
//   POST <n>/enroll   no credential; {"invite", "device_id"}: 201 {"device_credential"};
//        an unknown or used invite 403 "bad-invite"
//   POST <n>/invites                       201 {"invite", "expires_at" (Unix ms)}
//   GET  <n>/files/<path>                  200 {"content" (base64), "sha"}; 404 "not-found"
//   PUT  <n>/files/<path>  {"content", "sha"?}   200 {"sha"}; a create of a file that
//        exists or a stale "sha" 409 "conflict"; every write announces "changed"
//   GET  <n>/dir/<path>                    200 [{"name", "sha"}] of the files directly in it,
//        sorted; 404 "not-found" when there are none
//   GET  <n>/membership                    200 {"network": {"content", "sha"} | null,
//        "devices": [{"name", "content", "sha"}], "relay_default": bool | null};
//        with SetMembershipRoute(false) a 404 "no-such-route", as a worker that
//        predates the route answers
//   PUT  <n>/status/<device id>            raw JSON, 204; GET <n>/status: 200
//        {"devices": {<id>: <doc>}}
//   POST <n>/group-leave {"device_id", "retire"}  200 {}
//   GET  <n>/watch    websocket: "ping" is answered "pong"; every write sends
//        {"type": "changed"}; every relay session opened sends {"type":
//        "relay-connect", "to": <peer>, "from": <opener>}
//   GET  <n>/relay?peer=<id>&self=<id>   websocket paired by device id
//        (testing/relay_pairing.h), one pairing per network
// A network route for an unknown network answers 404 "no-such-network";
// without a credential of the network 403 "bad-credential". Paths are split
// at "/" before each segment is percent-decoded; an empty, "." or ".."
// segment answers 400.
//
// Errors on demand: FailNext makes the next requests whose path contains a
// text answer a status with {"error": reason} (403, 404, 409, 429, 503 ...);
// an interceptor may answer any request in place of the fake. Every request
// is recorded before it is judged.
//
// Thread-safe: the server runs a thread per connection (websocket sessions
// keep theirs); tests read and set state from their own thread. Close (or
// the destructor) ends the sessions, stops the server and joins its threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/header.h"
#include "http/server.h"
#include "netio/conn.h"
#include "testing/recorded_request.h"
#include "testing/relay_pairing.h"

namespace hostedtest {

using RecordedRequest = httptest::RecordedRequest;
// An answer given in place of the fake's own.
using Answer = httptest::Answer;

struct FoundedNetwork {
  std::string network_id;
  std::string authority_credential;
};

class FakeHosted {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";
    std::string account_token = "account-token";  // accepted by the account routes
    // The id the account's network gets ("" a made-up one, as any other).
    std::string account_network_id;
  };

  FakeHosted();
  explicit FakeHosted(Options options);
  ~FakeHosted();
  FakeHosted(const FakeHosted&) = delete;
  FakeHosted& operator=(const FakeHosted&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://" + addr_; }
  const std::string& Addr() const { return addr_; }
  const std::string& account_token() const { return options_.account_token; }

  // The service's state, directly (neither recorded nor intercepted).
  FoundedNetwork CreateNetwork();
  // A further credential the network accepts.
  std::string AddCredential(std::string_view network_id);
  // Stores a file and announces the change; returns its sha.
  std::string PutFile(std::string_view network_id, std::string_view path, std::string_view data);
  std::optional<std::string> File(std::string_view network_id, std::string_view path) const;
  bool RemoveFile(std::string_view network_id, std::string_view path);
  // The version the service gives these bytes.
  static std::string SHA(std::string_view data);
  // The membership answer's "relay_default" (none: null).
  void SetRelayDefault(std::string_view network_id, std::optional<bool> on);
  // Whether the membership route is served (a worker that predates it
  // answers 404 without "no-such-network").
  void SetMembershipRoute(bool served);
  void SetRequireSignInReceipt(bool required);
  std::optional<std::string> Status(std::string_view network_id, std::string_view device) const;
  // Every group leave said, as (device id, retire).
  std::vector<std::pair<std::string, bool>> Leaves(std::string_view network_id) const;
  // The network an account token's or a conversation's enrolment made.
  std::optional<std::string> NetworkOfConversation(std::string_view conversation_id) const;

  // The next `times` requests whose path contains `match` ("" any) answer
  // status with {"error": reason}.
  void FailNext(int status, std::string reason, int times = 1, std::string match = "");
  using Interceptor = std::function<std::optional<Answer>(const RecordedRequest&)>;
  void SetInterceptor(Interceptor fn);

  std::vector<RecordedRequest> Requests() const;
  // Requests whose method is method and whose decoded path ends with suffix.
  int CountRequests(std::string_view method, std::string_view suffix) const;
  void ClearRequests();

  // The watch: sessions open now, opened so far, "ping"s seen.
  int WatchesOpen() const;
  int WatchesOpened() const;
  int PingsSeen() const;
  // Sends {"type": "changed"} on the network's watches.
  void AnnounceChanged(std::string_view network_id);
  // Sends a raw text message on the network's watches.
  void SendOnWatches(std::string_view network_id, std::string_view text);
  // Closes every watch connection without a close frame.
  void CutWatches();
  // While set, "ping" is not answered (a silent service).
  void SetPongs(bool answer);

  // The network's relay pairing (what it carried, cuts).
  relaytest::RelayPairing& Relay(std::string_view network_id);

  // Ends every session, stops the server and joins its threads.
  void Close();

 private:
  struct Network;
  struct Watch;
  struct FailRule {
    int status;
    std::string reason;
    int times;
    std::string match;
  };

  void Serve(http::ResponseWriter& w, http::Request& req);
  Answer Handle(const RecordedRequest& rec, const std::vector<std::string>& segs);
  Answer NetworkRoute(const RecordedRequest& rec, const std::string& id,
                      const std::vector<std::string>& tail);
  void ServeWatch(http::ResponseWriter& w, http::Request& req, const std::string& id);
  // With mu_ held.
  FoundedNetwork CreateLocked(std::string wanted_id = "");
  std::string PutLocked(Network& n, const std::string& path, std::string data);
  void Announce(const std::string& id, const std::string& text);

  const Options options_;
  std::string addr_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<netio::Listener> listener_;
  std::thread serving_;

  mutable std::mutex mu_;  // guards the fields below; never held across I/O
  std::map<std::string, std::unique_ptr<Network>, std::less<>> networks_;
  std::map<std::string, std::string, std::less<>> account_networks_;       // token -> id
  std::map<std::string, std::string, std::less<>> conversation_networks_;  // id -> network
  std::vector<RecordedRequest> requests_;
  std::vector<FailRule> fails_;
  Interceptor interceptor_;
  bool membership_route_ = true;
  bool require_receipt_ = false;
  bool pongs_ = true;
  int watches_opened_ = 0;
  int pings_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Watch>> watches_;
  uint64_t next_id_ = 1;
};

}  // namespace hostedtest
