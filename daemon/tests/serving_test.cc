// Finding the serving station: the core door path, the station list, and
// asking real Wendle stand-ins on loopback ports.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "daemon/serving.h"
#include "http/server.h"
#include "netio/kernel.h"
#include "testing/http_test_server.h"

namespace dovand {
namespace {

TEST(CoreDoorPath, PicksTheLongestThenMostLiteralThenFirstPattern) {
  struct Case {
    std::string root;
    std::vector<CoreSystem> systems;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The literal pattern beats the wildcard; the root's slash is dropped.
      {"/api/", {{"*", "x"}, {"station-wendles", "y"}}, "/api/y/v2/station-wendles"},
      {"/api/", {{"station-wendles", "y"}, {"*", "x"}}, "/api/y/v2/station-wendles"},
      // A tie goes to the first.
      {"/api", {{"*", "a"}, {"*", "b"}}, "/api/a/v2/station-wendles"},
      // Longer than the tail never matches.
      {"/api", {{"station-wendles/extra", "z"}}, ""},
      {"/api", {{"other", "z"}}, ""},
      // A matching entry without a system serves nothing.
      {"/api", {{"station-wendles", ""}, {"*", "x"}}, ""},
      {"", {{"*", "x"}}, ""},
  };
  for (const auto& c : cases) {
    WireNames names{c.root, 2, c.systems};
    EXPECT_EQ(CoreDoorPath(names, "/station-wendles/"), c.want) << c.root << " " << c.want;
  }
  EXPECT_EQ(CoreDoorPath({"/api", 1, {{"*/*", "x"}}}, "a/b"), "/api/x/v1/a/b");
  EXPECT_EQ(CoreDoorPath({"/api", 1, {{"*", "x"}}}, "//"), "");
}

TEST(ServingDeviceIn, TakesTheFirstServingEntryThatServesTheWendle) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"wendles":[{"device_id":"a","serving":true,"serves_wendle":false},)"
       R"({"device_id":"b","serving":true}]})",
       "b"},
      {R"({"wendles":[{"device_id":"","serving":true},{"device_id":"c","serving":false},)"
       R"({"device_id":"d"},{"device_id":"e","serving":true,"serves_wendle":true}]})",
       "e"},
      {R"({"wendles":[]})", ""},
      {R"({"wendles":[{"device_id":"a","serving":"yes"}]})", ""},
      {"not json", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(ServingDeviceIn(body), want) << body;
}

// A station's Wendle: "/api" names the station list's system, the list
// names the serving device; counts its "/api" reads.
class Wendle {
 public:
  explicit Wendle(std::string serving, std::string systems = R"([{"p":"*","s":"core"}])")
      : serving_(std::move(serving)), systems_(std::move(systems)) {}

  int Port() const { return server_.Port(); }
  int APIReads() const { return api_reads_.load(); }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    if (r.url.path == "/api") {
      ++api_reads_;
      (void)w.Write(
          fmt::format(R"({{"core_root":"/api/","core_version":3,"core_systems":{}}})", systems_));
      return;
    }
    if (r.url.path == "/api/core/v3/station-wendles") {
      (void)w.Write(
          serving_.empty()
              ? std::string(R"({"wendles":[]})")
              : fmt::format(R"({{"wendles":[{{"device_id":"{}","serving":true}}]}})", serving_));
      return;
    }
    w.WriteHeader(404);
  }

  const std::string serving_;
  const std::string systems_;
  std::atomic<int> api_reads_{0};
  httptest::Server server_{[this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }};
};

TEST(AskServing, ReadsTheWireNamesOnceWithinFiveMinutes) {
  base::ManualClock clock;
  WireNamesCache cache(&clock);
  http::Client client = ServingClient();
  Wendle wendle("dev-b");
  const auto ctx = base::Context::Background();

  EXPECT_EQ(AskServingAt(ctx, client, wendle.Port(), cache), "dev-b");
  clock.Advance(base::minutes(4));
  EXPECT_EQ(AskServingAt(ctx, client, wendle.Port(), cache), "dev-b");
  EXPECT_EQ(wendle.APIReads(), 1);
  clock.Advance(base::minutes(1));
  EXPECT_EQ(AskServingAt(ctx, client, wendle.Port(), cache), "dev-b");
  EXPECT_EQ(wendle.APIReads(), 2);
}

TEST(AskServing, WireNamesWithoutSystemsAreNotKept) {
  base::ManualClock clock;
  WireNamesCache cache(&clock);
  http::Client client = ServingClient();
  Wendle wendle("dev-b", "[]");
  const auto ctx = base::Context::Background();
  EXPECT_EQ(AskServingAt(ctx, client, wendle.Port(), cache), std::nullopt);
  EXPECT_EQ(AskServingAt(ctx, client, wendle.Port(), cache), std::nullopt);
  EXPECT_EQ(wendle.APIReads(), 2);
}

TEST(AskServing, TheAuthoritysWordCountsEvenWhenEmptyElseTheFirstNamingStation) {
  WireNamesCache cache;
  http::Client client = ServingClient();
  Wendle authority_says_none(""), member_says("dev-m"), member_none("");
  // A port nobody listens on.
  auto closed = netio::Listen("tcp", "127.0.0.1:0").value();
  const int gone_port = base::AddrPort::Parse(closed->LocalAddr().text).value().port();
  (void)closed->Close();
  const auto ctx = base::Context::Background();
  auto row = [](std::string id, int port) {
    frontdoor::Peer p;
    p.DeviceID = std::move(id);
    p.Port = port;
    p.Tier = "direct";
    return p;
  };
  frontdoor::Peer chain = row("dev-c", member_says.Port());
  chain.Through = "dev-auth";
  frontdoor::Peer self = row("dev-self", member_says.Port());
  self.Self = true;

  // The authority answers with no serving device: that is the answer.
  EXPECT_EQ(
      AskServingOf(ctx, client,
                   {row("dev-auth", authority_says_none.Port()), row("dev-m", member_says.Port())},
                   "dev-auth", cache),
      std::optional<std::string>(""));
  // An unreachable authority: the member that names a device is taken.
  EXPECT_EQ(AskServingOf(ctx, client,
                         {row("dev-auth", gone_port), row("dev-n", member_none.Port()),
                          row("dev-m", member_says.Port())},
                         "dev-auth", cache),
            "dev-m");
  // Chain rows and this device's own row are not asked; empty answers of
  // others do not count.
  EXPECT_EQ(
      AskServingOf(ctx, client, {chain, self, row("dev-n", member_none.Port())}, "dev-auth", cache),
      std::nullopt);
}

}  // namespace
}  // namespace dovand
