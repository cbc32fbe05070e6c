// The admission ledgers of stations enrolled for a test: each pins every
// other station with the key its device document holds, as an
// administrator's statements would; a daemon reads its ledger afresh on
// each pass, so a station enrolled later is admitted by the others too.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admission/ledger.h"

namespace e2e {

struct Enrolled {
  std::string device_id;
  std::string name;
  std::filesystem::path slot;  // the saved network's directory
};

// document: the device's document as the control plane holds it.
inline void AdmitEachOther(
    const std::vector<Enrolled>& stations,
    const std::function<std::optional<std::string>(const std::string&)>& document) {
  for (const Enrolled& s : stations) {
    auto u = admission::UpdateAdmissions(
        s.slot, [&](admission::AdmissionLedger& l, bool) -> base::Result<bool> {
          for (const Enrolled& other : stations) {
            if (other.device_id == s.device_id) continue;
            auto doc = document(other.device_id);
            if (!doc) return base::Failf("no document of {}", other.device_id);
            auto parsed = nlohmann::json::parse(*doc, nullptr, false);
            if (!parsed.is_object())
              return base::Failf("the document of {} is not JSON", other.device_id);
            l.Pin(other.device_id, parsed.value("wg_public_key", ""), other.name, "test", "",
                  "approved", std::chrono::system_clock::now());
          }
          return true;
        });
    EXPECT_FALSE(u.err) << u.err.text();
  }
}

}  // namespace e2e
