// The bulk membership: the network document and every device file in one
// request, and the keeper's relay default it carries.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "hosted/client.h"
#include "hosted/internal.h"
#include "http/message.h"

namespace hosted {

using namespace internal;

// Fetches the whole membership in one GET and fills cache_ as it parses, so a later GetFile can
// look the same paths up there. relay_default_ is stored before the network and device parts are
// parsed, so a failure further down still leaves it updated.
base::Result<store::AddressBook> HostedClient::AddressBook(const base::Context& ctx) {
  {
    // bulk_mu_ guards only bulk_retry_at_ and is released before the request, so a slow answer
    // does not hold up other callers. While the retry time lies ahead, the call fails here without
    // any traffic.
    std::lock_guard lk(bulk_mu_);
    if (bulk_retry_at_ && clock().WallNow() < *bulk_retry_at_) {
      return base::Fail(errNoAddressBookRoute);
    }
  }
  auto route = NetworkRoute("GET", "membership");
  if (!route) return base::Fail(route.error());
  auto a = DoRaw(ctx, "GET", *route, std::nullopt);
  if (!a) return base::Fail(a.error());
  // A 404 has two meanings. With the reason "no-such-network" it goes on to StatusError; with any
  // other reason, or a body that is not JSON (reason ""), it means the route itself is absent and
  // starts the pause of kAddressBookReprobe.
  if (a->status == http::kStatusNotFound && ReasonOf(a->body) != "no-such-network") {
    {
      std::lock_guard lk(bulk_mu_);
      bulk_retry_at_ = clock().WallNow() + kAddressBookReprobe;
    }
    return base::Fail(
        base::Wrapf(errNoAddressBookRoute, "hosted: GET {}: {}", *route, errNoAddressBookRoute));
  }
  if (a->status != http::kStatusOK)
    return base::Fail(StatusError("GET", *route, a->status, a->body));
  {
    std::lock_guard lk(bulk_mu_);
    bulk_retry_at_.reset();
  }
  auto parse_fail = [&](const base::Error& e) -> base::Result<store::AddressBook> {
    return base::Fail(base::Wrapf(e, "hosted: GET {}: parse the membership: {}", *route, e));
  };
  auto j = ParseObject(a->body);
  if (!j) return parse_fail(j.error());

  // Three states share one atomic: 0 for absent or null, 1 for false, 2 for true.
  // KeeperRelayDefault reads them back.
  auto rd = j->find("relay_default");
  if (rd == j->end() || rd->is_null()) {
    relay_default_.store(0);
  } else if (rd->is_boolean()) {
    relay_default_.store(rd->get<bool>() ? 2 : 1);
  } else {
    return parse_fail(base::Error("\"relay_default\" is not a boolean"));
  }

  store::AddressBook book;
  auto net = j->find("network");
  // An absent or null network is not an error; the book is then returned without network_found
  // being set here.
  if (net != j->end() && !net->is_null()) {
    if (!net->is_object()) return parse_fail(base::Error("\"network\" is not an object"));
    auto content = StringField(*net, "content");
    if (!content) return parse_fail(content.error());
    auto sha = StringField(*net, "sha");
    if (!sha) return parse_fail(sha.error());
    auto bytes = base::Base64Decode(*content);
    if (!bytes) {
      return base::Fail(base::Wrapf(bytes.error(), "hosted: GET {}: decode network.json: {}",
                                    *route, bytes.error()));
    }
    book.network = std::move(*bytes);
    book.network_sha = std::move(*sha);
    book.network_found = true;
    cache_.Remember("network.json", book.network, book.network_sha);
  }

  std::vector<store::Entry> entries;
  auto devices = j->find("devices");
  if (devices != j->end() && !devices->is_null()) {
    if (!devices->is_array()) return parse_fail(base::Error("\"devices\" is not a list"));
    for (const nlohmann::json& row : *devices) {
      if (!row.is_object()) return parse_fail(base::Error("a device row is not an object"));
      auto name = StringField(row, "name");
      if (!name) return parse_fail(name.error());
      auto content = StringField(row, "content");
      if (!content) return parse_fail(content.error());
      auto sha = StringField(row, "sha");
      if (!sha) return parse_fail(sha.error());
      auto bytes = base::Base64Decode(*content);
      if (!bytes) {
        return base::Fail(base::Wrapf(bytes.error(), "hosted: GET {}: decode {}: {}", *route, *name,
                                      bytes.error()));
      }
      // f is moved into the book last, because both the cache and the entry list still read its
      // path and sha.
      store::AddressBookFile f{"devices/" + *name, std::move(*bytes), *sha};
      cache_.Remember(f.path, f.data, f.sha);
      entries.push_back(store::Entry{*name, f.path, f.sha});
      book.devices.push_back(std::move(f));
    }
  }
  // Reached only once every row has parsed, so a broken answer never vouches for a partial
  // listing. Absent devices vouch for an empty one.
  cache_.Vouch("devices", entries);
  return book;
}

// The second member tells whether the last stored answer carried a value, so {false, true} is an
// explicit no and {false, false} means none is known.
store::KeeperRelayDefaultValue HostedClient::KeeperRelayDefault() {
  switch (relay_default_.load()) {
    case 2:
      return {true, true};
    case 1:
      return {false, true};
    default:
      return {false, false};
  }
}

}  // namespace hosted
