// Material's JSON form.
#include "httpsname/material.h"

#include <nlohmann/json.hpp>

namespace httpsname {

// Turns a Material into JSON text and back, with decoding returning a value only once all three
// fields have been read as strings.
std::string EncodeMaterial(const Material& m) {
  nlohmann::json j;
  j["name"] = m.name;
  j["cert_pem"] = m.cert_pem;
  j["key_pem"] = m.key_pem;
  return j.dump();
}

base::Result<Material> DecodeMaterial(std::string_view json) {
  // With exceptions off, bad input comes back as a discarded value, which the next check catches.
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object())
    return base::Failf("httpsname: material is not a JSON object");
  Material m;
  for (auto [key, field] : {std::pair{"name", &m.name}, std::pair{"cert_pem", &m.cert_pem},
                            std::pair{"key_pem", &m.key_pem}}) {
    auto it = j.find(key);
    // An empty string passes and extra keys are ignored.
    if (it == j.end() || !it->is_string()) {
      return base::Failf("httpsname: material has no text {}", key);
    }
    *field = it->get<std::string>();
  }
  return m;
}

}  // namespace httpsname
