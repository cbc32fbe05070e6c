// A key source for enrolment tests: keys made on first use and kept in
// memory, or a chosen failure.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/keys.h"

namespace membership {

class TestKeystore : public engine::Keystore {
 public:
  base::Result<PrivateKeyResult> PrivateKey(std::string_view device_id) override {
    std::lock_guard lk(mu_);
    if (fail_) return base::Fail(fail_);
    auto it = keys_.find(std::string(device_id));
    if (it != keys_.end()) return PrivateKeyResult{it->second, false};
    auto pair = engine::GenerateKeypair();
    if (!pair) return base::Fail(pair.error());
    keys_[std::string(device_id)] = pair->private_key;
    return PrivateKeyResult{pair->private_key, true};
  }

  // The public key the device enrols with.
  std::string PublicKey(std::string_view device_id) {
    auto key = PrivateKey(device_id);
    return key ? engine::PublicKeyFromPrivate(key->key).value_or("") : "";
  }

  // Sets the key a device has (a rotated or restored key).
  void Set(std::string_view device_id, std::string private_key) {
    std::lock_guard lk(mu_);
    keys_[std::string(device_id)] = std::move(private_key);
  }

  void FailWith(base::Error err) {
    std::lock_guard lk(mu_);
    fail_ = std::move(err);
  }

 private:
  std::mutex mu_;  // guards keys_ and fail_
  std::map<std::string, std::string> keys_;
  base::Error fail_;
};

}  // namespace membership
