// enroll-slot: enrols this device in a network kept in a GitHub repository
// or by the hosted service, with the enrolment library, and writes the
// saved network a dovand then resumes: a slot made active, its device id,
// its credential in the slot's key store, the snapshot cache and the saved
// account.
//
//   enroll-slot -data-dir D -github-url U -token T -owner O -repo R -name N
//               [-backend-port P] [-front-door-port F]
//   enroll-slot -data-dir D -hosted-url U -network-id I
//               (-credential C | -invite V) -name N [-backend-port P] ...
//
// On a hosted network the device uses the credential it is given (the
// founder's) or the one its invite buys.
//
// Prints one JSON line {"device_id", "overlay_ip", "role", "slot"} and exits
// 0, or prints the error and exits 1.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "daemon/saved_networks.h"
#include "github/client.h"
#include "hosted/client.h"
#include "keystore/keystore.h"
#include "membership/enroll.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  auto flag = [&](const char* name) { return flags.count(name) ? flags[name] : std::string(); };
  auto fail = [](const base::Error& err) {
    fmt::print(stderr, "enroll-slot: {}\n", err);
    return 1;
  };
  const std::filesystem::path data = flag("-data-dir");
  if (auto st = base::MkdirAll(data, 0700); !st) return fail(st.error());
  auto slot = dovand::MintSlotID();
  if (!slot) return fail(slot.error());
  const auto dir = dovand::SlotDir(data, *slot);
  if (auto st = base::MkdirAll(dir, 0700); !st) return fail(st.error());
  if (auto st = dovand::SetActiveSlot(data, *slot); !st) return fail(st.error());
  auto id = dovand::DeviceIDIn(dir);
  if (!id) return fail(id.error());
  const auto ctx = base::Context::Background();
  const bool hosted_network = flags.count("-hosted-url") > 0;
  std::string credential = flag(hosted_network ? "-credential" : "-token");
  if (hosted_network && flags.count("-invite")) {
    auto bought = hosted::EnrollWithInvite(ctx, flag("-hosted-url"), flag("-network-id"),
                                           flag("-invite"), *id);
    if (!bought) return fail(bought.error());
    credential = *bought;
  }
  auto ks = keystore::Open(dir / dovand::kKeysDirName);
  if (auto st = ks->SaveToken(*id, credential); !st) return fail(st.error());
  std::shared_ptr<store::Store> store;
  if (hosted_network) {
    store = hosted::NewHostedClient(flag("-hosted-url"), flag("-network-id"), credential);
  } else {
    store = github::NewClient(flag("-github-url"), credential, flag("-owner"), flag("-repo"));
  }
  membership::EnrollConfig cfg;
  cfg.device_id = *id;
  cfg.device_name = flag("-name");
  cfg.platform = "linux";
  cfg.backend_port = flags.count("-backend-port") ? std::stoi(flag("-backend-port")) : 0;
  cfg.front_door_port =
      flags.count("-front-door-port") ? std::stoi(flag("-front-door-port")) : 3737;
  cfg.repo_name = flag("-repo");
  cfg.data_dir = dir.string();
  auto m = membership::Enroll(ctx, *store, *ks, cfg);
  if (!m) return fail(m.error());
  dovand::Account account;
  if (hosted_network) {
    account.kind = std::string(dovand::kHostedKind);
    account.worker_url = flag("-hosted-url");
    account.network_id = flag("-network-id");
  } else {
    account.owner = flag("-owner");
    account.repo = flag("-repo");
  }
  if (auto st = dovand::SaveAccount(dir, account); !st) return fail(st.error());
  nlohmann::json out = {{"device_id", *id},
                        {"overlay_ip", m->self.overlay_ip},
                        {"role", m->self.role},
                        {"slot", *slot}};
  fmt::print("{}\n", out.dump());
  return 0;
}
