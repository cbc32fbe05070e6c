// The reverse proxy: outgoing request, hop-by-hop headers, forwarding
// headers, the answer's copy with its flushing, and upgraded connections
// spliced both ways.
#include "http/proxy.h"

#include <array>
#include <atomic>
#include <thread>

#include "base/text.h"
#include "http/internal/wire.h"

namespace http {
namespace {

// These concern one connection only, so RemoveHopByHopHeaders deletes them in both directions.
// ServeHTTP reads Te and Upgrade before that and puts back what the backend needs.
const char* const kHopHeaders[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// An Upgrade header counts only when Connection lists it too; a lone one yields "" and the request
// goes on as an ordinary one. Must run before RemoveHopByHopHeaders, which deletes both headers.
std::string UpgradeType(const Header& h) {
  if (!h.HasToken("Connection", "Upgrade")) return "";
  return h.Get("Upgrade");
}

// An empty string passes, which lets ServeHTTP run this check on requests that ask for no upgrade.
bool PrintableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// Drops or adds a slash at the seam: "/api/" with "/v1" and "/api" with "v1" both give "/api/v1".
// An empty b still gets one, so "/api" with "" gives "/api/".
std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = a.ends_with('/');
  bool bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

void JoinURLPath(const URL& a, const URL& b, URL& out) {
  // Decoded paths can be joined directly only when neither side has a raw_path. Otherwise the
  // escaped forms are joined, so an escaped slash stays distinct: "/x" with "/a%2Fb" gives
  // raw_path "/x/a%2Fb" and path "/x/a/b".
  if (a.raw_path.empty() && b.raw_path.empty()) {
    out.SetPath(SingleJoiningSlash(a.path, b.path));
    return;
  }
  std::string apath = a.EscapedPath(), bpath = b.EscapedPath();
  std::string joined = SingleJoiningSlash(apath, bpath);
  auto p = PathUnescape(joined);
  out.path = p ? *p : joined;
  out.raw_path = joined;
}

// Changes the URL only, not req.host. A caller that wants the target's name in the Host header
// must clear host as well, as SetURL does.
void RewriteRequestURL(Request& req, const URL& target) {
  std::string target_query = target.raw_query;
  req.url.scheme = target.scheme;
  req.url.host = target.host;
  URL joined = req.url;
  JoinURLPath(target, req.url, joined);
  req.url.path = joined.path;
  req.url.raw_path = joined.raw_path;
  // The "&" goes in only between two non-empty queries: "a=1" and "b=2" give "a=1&b=2", the
  // target's part first.
  if (target_query.empty() || req.url.raw_query.empty()) {
    req.url.raw_query = target_query + req.url.raw_query;
  } else {
    req.url.raw_query = target_query + "&" + req.url.raw_query;
  }
}

std::string ClientIP(const std::string& remote) {
  auto hp = SplitHostPort(remote);
  return hp ? hp->first : "";
}

void DefaultErrorHandler(const ReverseProxy& p, ResponseWriter& w, const base::Error& err) {
  if (p.error_log) p.error_log(fmt::format("http: proxy error: {}", err));
  w.WriteHeader(kStatusBadGateway);
}

// Copies an answer's body to the client, flushing as asked.
base::Status CopyAnswer(ResponseWriter& w, Body& body, base::Duration flush,
                        const ReverseProxy& p) {
  std::array<char, 32 * 1024> buf;
  auto last_flush = std::chrono::steady_clock::now();
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    // By now the head has been handed to the writer, so error_handler can no longer answer. The
    // error is logged here and returned, and ServeHTTP aborts the answer.
    if (!n) {
      if (p.error_log)
        p.error_log(
            fmt::format("httputil: ReverseProxy read error during body copy: {}", n.error()));
      return std::unexpected(n.error());
    }
    if (*n == 0) return {};
    auto wn = w.Write(buf.data(), *n);
    if (!wn) return std::unexpected(wn.error());
    // With a flush of zero neither branch runs, and the writer's own buffering decides when bytes
    // leave.
    if (flush.count() < 0) {
      if (auto st = w.Flush(); !st) return st;
    } else if (flush.count() > 0) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_flush >= flush) {
        if (auto st = w.Flush(); !st) return st;
        last_flush = now;
      }
    }
  }
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  // The headers named in Connection must go first: the last loop deletes Connection itself, and
  // the names with it.
  for (const auto& v : h.Values("Connection")) {
    std::string_view s = v;
    while (!s.empty()) {
      // "keep-alive, X-Trace" is cut into two names and a header of each name is deleted. Without
      // a comma, substr(0, npos) takes all that is left.
      size_t comma = s.find(',');
      std::string_view part = s.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) h.Del(part);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  for (const char* name : kHopHeaders) h.Del(name);
}

void ProxyRequest::SetURL(const URL& target) {
  RewriteRequestURL(out, target);
  // out starts as a copy of the incoming request, so it still holds the client's Host. Cleared, it
  // lets url.host, just set to the target's, fill the Host header.
  out.host.clear();
}

void ProxyRequest::SetXForwarded() {
  std::string ip = ClientIP(in.remote_addr);
  // Set replaces the whole header, so only this client's address is sent on, without any earlier
  // chain. An address that cannot be split leaves no header at all.
  if (!ip.empty()) {
    out.header.Set("X-Forwarded-For", ip);
  } else {
    out.header.Del("X-Forwarded-For");
  }
  out.header.Set("X-Forwarded-Host", in.host);
  out.header.Set("X-Forwarded-Proto", "http");
}

// target is captured by value, so the proxy does not depend on the caller's URL. The director
// leaves req.host as it is, so the backend gets the Host the client sent.
std::shared_ptr<ReverseProxy> NewSingleHostReverseProxy(const URL& target) {
  auto p = std::make_shared<ReverseProxy>();
  p->director = [target](Request& req) { RewriteRequestURL(req, target); };
  return p;
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& in) const {
  std::shared_ptr<RoundTripper> tr = transport ? transport : DefaultTransport();
  auto fail = [&](Request& out, const base::Error& err) {
    if (error_handler) {
      error_handler(w, out, err);
    } else {
      DefaultErrorHandler(*this, w, err);
    }
  };

  Request out = in;  // same context: it ends when the client goes away
  out.request_uri.clear();
  out.remote_addr.clear();
  // The server marks a missing body with an empty Body, the client transport with null; this turns
  // one into the other.
  if (in.content_length == 0) out.body = nullptr;
  out.close = false;
  if (director) director(out);

  // Read after the director has run, so its changes to the upgrade headers count, and before the
  // hop-by-hop headers are removed.
  std::string req_up = UpgradeType(out.header);
  if (!PrintableASCII(req_up)) {
    fail(out, base::Errorf("client tried to switch to invalid protocol {}", base::Quote(req_up)));
    return;
  }
  bool te_trailers = out.header.HasToken("Te", "trailers");
  RemoveHopByHopHeaders(out.header);
  if (te_trailers) out.header.Set("Te", "trailers");
  if (!req_up.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", req_up);
  }

  if (!rewrite) {
    std::string ip = ClientIP(in.remote_addr);
    if (!ip.empty()) {
      // The client's address goes at the end of the chain, and several header lines become one:
      // "a" and "b" with client "c" give "a, b, c".
      auto prior = out.header.Values("X-Forwarded-For");
      if (!prior.empty()) {
        std::string joined;
        for (size_t i = 0; i < prior.size(); ++i) joined += (i ? ", " : "") + prior[i];
        ip = joined + ", " + ip;
      }
      out.header.Set("X-Forwarded-For", ip);
    }
  } else {
    // The rewrite hook can still read the client's own values in pr.in, whose headers are a
    // separate copy.
    out.header.Del("Forwarded");
    out.header.Del("X-Forwarded-For");
    out.header.Del("X-Forwarded-Host");
    out.header.Del("X-Forwarded-Proto");
    ProxyRequest pr{in, out};
    rewrite(pr);
  }

  auto res = tr->RoundTrip(out);
  if (!res) {
    fail(out, res.error());
    return;
  }
  Response& r = *res;
  // out lives in this call's frame, so modify_response must not keep the pointer after ServeHTTP
  // returns.
  r.request = &out;

  // Handled before RemoveHopByHopHeaders runs on the answer, because the Upgrade and Connection
  // headers of a 101 are checked here and passed on to the client.
  if (r.status_code == kStatusSwitchingProtocols) {
    if (modify_response) {
      if (auto st = modify_response(r); !st) {
        (void)r.body->Close();
        fail(out, st.error());
        return;
      }
    }
    std::string res_up = UpgradeType(r.header);
    if (!PrintableASCII(res_up)) {
      (void)r.body->Close();
      fail(out,
           base::Errorf("backend tried to switch to invalid protocol {}", base::Quote(res_up)));
      return;
    }
    if (!EqualFold(req_up, res_up)) {
      (void)r.body->Close();
      fail(out, base::Errorf("backend tried to switch protocol {} when {} was requested",
                             base::Quote(res_up), base::Quote(req_up)));
      return;
    }
    auto back = std::dynamic_pointer_cast<ReadWriteBody>(r.body);
    if (!back) {
      (void)r.body->Close();
      fail(out,
           base::Error("internal error: 101 switching protocols response with non-writable body"));
      return;
    }
    // The client's going away (the handler's context) also ends the backend.
    auto guard = in.ctx.OnDone([back] { (void)back->Close(); });
    std::vector<std::pair<std::string, std::string>> fields;
    Header h = w.Header();
    for (const auto& f : r.header.Fields()) h.SetValues(f.name, f.values);
    // The backend's answer is fully checked before this point, since after a successful Hijack w
    // can no longer send an error status.
    auto hj = w.Hijack();
    if (!hj) {
      (void)back->Close();
      fail(out, base::Errorf("Hijack failed on protocol switch: {}", hj.error()));
      return;
    }
    std::shared_ptr<netio::Conn> client = hj->conn;
    for (const auto* f : h.Sorted()) {
      for (const auto& v : f->values) fields.emplace_back(f->name, v);
    }
    std::string head = wire::ResponseHead(11, 101, "Switching Protocols", fields);
    if (!client->Write(head)) {
      (void)back->Close();
      (void)client->Close();
      return;
    }
    // Bytes the server read past the request head already belong to the new protocol. They must
    // reach the backend before the thread below starts copying, or the stream would be out of
    // order.
    if (!hj->buffered.empty() && !back->Write(hj->buffered.data(), hj->buffered.size())) {
      (void)back->Close();
      (void)client->Close();
      return;
    }
    // Client to backend on a thread of its own; its clean end half-closes
    // the backend so an answer can still come back. Backend to client here;
    // its end (or any error) ends both.
    std::thread up([client, back] {
      base::NameThisThread("proxy-upgrade");
      char buf[32 * 1024];
      for (;;) {
        auto n = client->Read(buf, sizeof buf);
        if (!n) {
          (void)back->Close();
          return;
        }
        if (*n == 0) {
          (void)back->CloseWrite();
          return;
        }
        if (!back->Write(buf, *n)) {
          (void)client->Close();
          return;
        }
      }
    });
    char buf[32 * 1024];
    for (;;) {
      auto n = back->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!client->Write(buf, *n)) break;
    }
    (void)netio::HalfClose(client);
    (void)client->Close();
    (void)back->Close();
    // Joined after the closes, not before: the thread may be waiting in client->Read for a client
    // that sends nothing more.
    up.join();
    return;
  }

  RemoveHopByHopHeaders(r.header);
  if (modify_response) {
    if (auto st = modify_response(r); !st) {
      (void)r.body->Close();
      fail(out, st.error());
      return;
    }
  }
  // Added one by one, so a repeated field such as Set-Cookie keeps each of its values.
  for (const auto& f : r.header.Fields()) {
    for (const auto& v : f.values) w.Header().Add(f.name, v);
  }
  w.WriteHeader(r.status_code);
  base::Duration flush = flush_interval;
  std::string ct = r.header.Get("Content-Type");
  // "text/event-stream; charset=utf-8" is cut to "text/event-stream"; without a semicolon the
  // whole value stays.
  std::string media = ct.substr(0, ct.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if (EqualFold(media, "text/event-stream") || r.content_length == -1) flush = base::Duration(-1);
  auto st = CopyAnswer(w, *r.body, flush, *this);
  (void)r.body->Close();
  if (!st) {
    // The client must see a broken answer, not a short one that looks whole.
    w.Abort();
    return;
  }
}

}  // namespace http
