// The link's address, the link door's loopback address and the TLS settings
// every HTTPS door shares.
//
// URL is what the network document records as its link and what station
// rows show; LoopbackAddr turns such a link into the address the local link
// door listens on; TLSConfigFor gives a door its TLS settings, the
// certificate read from a function at every handshake so that a renewed
// certificate is served from the next connection on.
//
// Threads: pure functions; the certificate function runs on each
// handshaking thread and must be safe for that.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netio/tls.h"

namespace httpsname {

// The HTTPS link's port, on the overlay and in the link.
inline constexpr int kPort = 3738;

// The handshake's failure while no certificate is held.
inline const base::Error ErrNoCertificate = base::NewSentinel("httpsname: no certificate yet");

// "" for ""; else "https://", the name (in brackets when it holds ":"),
// ":3738/".
std::string URL(std::string_view name);

// "127.0.0.1:<the link's port>" (443 when the link names none); "" when the
// link is empty, not a URL or has no host name.
std::string LoopbackAddr(std::string_view link);

// Returns the certificate to serve, or null while there is none.
using CertificateFunc = std::function<std::shared_ptr<const netio::TLSCertificate>()>;

// TLS 1.2 or later, ALPN "h2" then "http/1.1", the certificate from
// current at each handshake (ErrNoCertificate while it gives none), no
// client certificates asked for.
netio::TLSServerConfig TLSConfigFor(CertificateFunc current);

}  // namespace httpsname
