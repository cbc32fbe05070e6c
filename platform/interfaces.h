// The host's network interfaces with their flags and IP addresses.
//
// The control plane's dial paths (egress/dial_paths.h) read this list
// to find the interfaces worth a dial bound to them. Nothing here keeps
// state; call it from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace platform {

struct Interface {
  std::string name;  // the system's name ("eth0")
  int index = 0;     // the system's interface index
  bool up = false;   // administratively up
  bool loopback = false;
  bool point_to_point = false;
  bool multicast = false;  // can send and receive multicast
  // The interface's IP addresses (IPv4 and IPv6, without zones), in the
  // order the system lists them.
  std::vector<base::IPAddr> addrs;
};

// Every interface of the host in the system's order (ascending index).
// Fails only when the system cannot list them at all.
base::Result<std::vector<Interface>> Interfaces();

}  // namespace platform
