// The fake relay: the relay pairing served on "/relay".
#include "testing/fake_relay.h"

#include <fmt/format.h>

#include "http/url.h"

namespace relaytest {

// Each request, whatever its path, goes to pairing_ with the self and peer values from its query
// string; pairing_ keeps the sessions while server_ supplies connections and threads. URL, Port
// and SessionURL read server_, so they need a relay not yet closed.
FakeRelay::FakeRelay()
    : server_(std::make_unique<httptest::Server>([this](http::ResponseWriter& w, http::Request& r) {
        pairing_.Serve(w, r, QueryValue(r.url.raw_query, "self"),
                       QueryValue(r.url.raw_query, "peer"));
      })) {}

FakeRelay::~FakeRelay() { Close(); }

FakeRelay::FakeRelay(std::string listen)
    : server_(std::make_unique<httptest::Server>(
          [this](http::ResponseWriter& w, http::Request& r) {
            pairing_.Serve(w, r, QueryValue(r.url.raw_query, "self"),
                           QueryValue(r.url.raw_query, "peer"));
          },
          std::move(listen))) {}

int FakeRelay::Port() const { return server_->Port(); }

std::string FakeRelay::URL() const { return fmt::format("ws://{}/relay", server_->Addr()); }

std::string FakeRelay::SessionURL(std::string_view self, std::string_view peer) const {
  return fmt::format("{}?self={}&peer={}", URL(), http::QueryEscape(self), http::QueryEscape(peer));
}

void FakeRelay::Close() {
  pairing_.Close();
  // Sessions are ended above before the server waits for their handlers. The null check lets the
  // destructor follow an explicit Close.
  if (server_) {
    server_->Close();
    server_.reset();  // joins the handlers
  }
}

}  // namespace relaytest
