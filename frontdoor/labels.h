// Station labels: the lower-case DNS-style names under which a browser asks
// a front door for a station ("<label>.wendle.localhost").
//
// Labels are made from device names, made unique within one list by device
// id order, and computed afresh from whatever list a caller holds: nothing
// is cached, so a label follows the current list, not its history.
//
//   SanitizeName("Bob's MacBook Pro.local")  -> "bob-s-macbook-pro"
//   URL("studio", 3737)                      -> "http://studio.wendle.localhost:3737"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frontdoor/peer.h"

namespace frontdoor {

// The host name every label sits under.
inline constexpr std::string_view kLabelDomain = "wendle.localhost";

// What Labels is given: one device.
struct Identity {
  std::string DeviceID;
  std::string Name;  // may be empty
};

// A label made of a raw name: a trailing ".local" (any case) dropped, the
// rest lower-cased, runs of anything but a-z and 0-9 turned into one "-",
// none at either end. May be empty.
std::string SanitizeName(std::string_view raw);

// Device id -> label, unique within the list: identities are taken in
// ascending device-id order; each takes its sanitized name (its sanitized
// id when the name gives nothing), with "-2", "-3", ... added when an
// earlier identity took that label already. An identity whose name and id
// both sanitize to nothing gets no entry.
std::map<std::string, std::string> Labels(std::vector<Identity> ids);

// Label -> row: each row entered under the label of its (DeviceID, Name).
std::map<std::string, Peer> Names(const std::vector<Peer>& rows);

// Whether s can stand as a station label in a host name: non-empty, only
// a-z, 0-9 and "-", and no "-" at either end.
bool IsLabel(std::string_view s);

// The station's front-door address, "http://<label>.wendle.localhost:<port>"
// (no closing slash). Empty when label is not a label (IsLabel): a text
// such as "x@evil" must never become a link to another host.
std::string URL(std::string_view label, int port);

}  // namespace frontdoor
