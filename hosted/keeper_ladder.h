// The keeper ladder: which road a request to the network's book keeper
// takes.
//
// Three rungs: "own" (this device hosts the book keeper on a loopback port),
// "overlay" (the authority's book keeper through the engine's loopback proxy
// to it) and "public" (the book keeper's public base URL). Pick names the
// preferred rung now; the hosted client falls back to "public" when another
// rung fails, and notes the rung that carried a request. The ladder is made
// by the daemon at overlay start-up (WithKeeperRungs) and replaced at the
// next one.
//
// Locks: mu_ is a leaf lock guarding the noted rung; it is never held across
// a request or a call of the overlay function.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "http/client.h"
#include "logsink/sink.h"

namespace hosted {

inline constexpr std::string_view kLaneOwn = "own";
inline constexpr std::string_view kLaneOverlay = "overlay";
inline constexpr std::string_view kLanePublic = "public";

// How long a request may try the "overlay" rung before it falls back.
inline constexpr base::Duration kOverlayRungBudget = base::seconds(3);

using logsink::LogFunc;

struct Rung {
  std::string lane;  // kLaneOwn, kLaneOverlay or kLanePublic
  std::string base;  // that rung's base URL
  bool operator==(const Rung&) const = default;
};

class KeeperLadder {
 public:
  // own: base URL of this device's own book keeper ("" for none); overlay:
  // the authority's book keeper through the tunnel, or "" when that rung is
  // not usable now (called on every pick); logf may be empty.
  KeeperLadder(std::string own, std::function<std::string()> overlay, LogFunc logf);

  // ("own", own) when own is set; else ("overlay", overlay()) when that is
  // non-empty; else ("public", public_base).
  Rung Pick(const std::string& public_base) const;
  // Records the rung that just worked, logging "book keeper: <lane> <base>"
  // when it differs from the one recorded.
  void Note(const Rung& rung);
  // The rung noted last ("" before any request succeeded).
  std::string Lane() const;

  // The client the "overlay" rung sends with (WithOverlayDial), or none.
  std::optional<http::Client> overlay_http;
  // The dial of the "overlay" rung's websockets, or empty.
  http::DialFunc overlay_dial;

 private:
  const std::string own_;
  const std::function<std::string()> overlay_;
  const LogFunc logf_;

  mutable std::mutex mu_;  // guards lane_ and base_
  std::string lane_;
  std::string base_;
};

// The leash of one attempt on a rung: on "overlay" a child of ctx that a
// timer cancels after budget unless Disarm runs first; on any other rung ctx
// itself. Release cancels the child; the destructor releases.
class RungAttempt {
 public:
  RungAttempt(const base::Context& ctx, std::string_view lane, base::Duration budget,
              base::Clock& clock);
  ~RungAttempt();
  RungAttempt(const RungAttempt&) = delete;
  RungAttempt& operator=(const RungAttempt&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // Frees the attempt from the budget (thread-safe, idempotent).
  void Disarm();
  void Release();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Timer> timer_;
};

}  // namespace hosted
