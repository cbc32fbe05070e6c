// Test helper: two interfaces of the one stack joined back to back in
// memory. A pump thread per direction reads what one interface sends and
// delivers it to the other; a direction can be silenced (its packets are
// dropped), which is how a test makes a peer go quiet.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ip.h"
#include "netstack/interface.h"
#include "netstack/stack.h"

namespace netstack::testing {

class Link {
 public:
  Link(base::IPAddr a, base::IPAddr b) {
    stack_ = Stack::Get();
    auto ia = Interface::Create(stack_, {a});
    auto ib = Interface::Create(stack_, {b});
    EXPECT_TRUE(ia) << ia.error().text();
    EXPECT_TRUE(ib) << ib.error().text();
    a_ = *ia;
    b_ = *ib;
    ab_ = std::jthread([this] { Pump(*a_, *b_, drop_ab_); });
    ba_ = std::jthread([this] { Pump(*b_, *a_, drop_ba_); });
  }
  Link() : Link(base::IPAddr::V4(100, 64, 0, 1), base::IPAddr::V4(100, 64, 0, 2)) {}

  ~Link() {
    (void)a_->Close();
    (void)b_->Close();
  }

  Interface& a() { return *a_; }
  Interface& b() { return *b_; }
  Stack& stack() { return *stack_; }

  // Drops every packet from a to b (and/or b to a) from now on.
  void Silence(bool ab, bool ba) {
    drop_ab_ = ab;
    drop_ba_ = ba;
  }

 private:
  static void Pump(Interface& from, Interface& to, std::atomic<bool>& drop) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = from.ReadPacket(buf.data(), buf.size());
      if (!n) return;
      if (drop) continue;
      if (!to.DeliverPacket(buf.data(), *n)) return;
    }
  }

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<Interface> a_, b_;
  std::atomic<bool> drop_ab_{false}, drop_ba_{false};
  std::jthread ab_, ba_;
};

}  // namespace netstack::testing
