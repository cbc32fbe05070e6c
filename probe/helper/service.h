// The five requests the helper answers for the app: its status, one action
// within the person's grants, the record's tail, giving or taking grants, and
// erasing its data.
//
// A Service is made for one connection, with the facts of the process at its
// other end, which the listener has already checked is the signed app. Every
// request is answered exactly once with the text of one JSON object; every
// action performed or refused, every grant change asked and every refused
// erase is appended to the record.
//
// Threads: a connection's requests arrive one at a time; Services of
// different connections run at once and share only the store (whose grants
// lock keeps grant changes apart).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "probe/helper/actions.h"
#include "probe/helper/store.h"
#include "probe/shared/json.h"

namespace probe::helper {

// What every Service of the helper shares.
struct ServiceSettings {
  Store* store = nullptr;
  ActionSettings actions;
  // Whether the helper runs as root (its effective user id is 0).
  std::function<bool()> isRoot;
  // Whether the bytes prove the person at the machine is an administrator.
  std::function<bool(std::string_view authorization)> personAuthorized;
  // The time text of record lines and of grants.json's "at".
  std::function<std::string()> now;
};

// The facts of the connecting process: its pid, effective uid and program
// path ("?" when the kernel names none).
Json callerFacts(std::int32_t pid, std::uint32_t uid);

class Service {
 public:
  Service(const ServiceSettings& settings, Json caller)
      : settings_(settings), caller_(std::move(caller)) {}

  std::string status() const;
  std::string perform(std::string_view request) const;
  std::string record(std::int64_t count) const;
  std::string setGrants(std::string_view request, std::string_view authorization) const;
  std::string forget(std::string_view authorization) const;

  const Json& caller() const { return caller_; }

 private:
  Json statusReply() const;
  Json entry(std::string_view action, std::string by) const;

  const ServiceSettings& settings_;
  const Json caller_;
};

}  // namespace probe::helper
