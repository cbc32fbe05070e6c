// The draining HTTP server: the once-closing listener, the set of live
// streamed answers, and the response hook that registers them.
#include "drain/server.h"

#include <map>

#include "base/sync.h"

namespace drain {
namespace {

// A listener whose Close closes the inner one exactly once and gives every
// caller the result of that one close.
class OnceListener : public netio::Listener {
 public:
  explicit OnceListener(std::shared_ptr<netio::Listener> inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<netio::Conn>> Accept() override { return inner_->Accept(); }
  base::Status Close() override {
    // call_once also holds back concurrent callers until the inner close has finished, so reading
    // result_ afterwards needs no lock.
    std::call_once(once_, [&] { result_ = inner_->Close(); });
    return result_;
  }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::shared_ptr<netio::Listener> inner_;
  std::once_flag once_;
  base::Status result_;
};

// What a request's context carries to find its Server.
struct ServerRef {
  // Weak, so a request context that outlives the Server neither keeps it alive nor dangles; Stream
  // must lock it first.
  std::weak_ptr<Server> server;
};

bool IsStream(const http::Response& res) {
  if (res.status_code == http::kStatusSwitchingProtocols) return true;
  std::string ct = res.header.Get("Content-Type");
  // Parameters are cut off first: "Text/Event-Stream; charset=utf-8" has its semicolon at index
  // 17, which leaves the 17 characters before it. Without a semicolon, find gives npos and the
  // whole value is kept.
  std::string media = ct.substr(0, ct.find(';'));
  auto b = media.find_first_not_of(" \t");
  auto e = media.find_last_not_of(" \t");
  // An empty or all-blank value has no first character, and substr from npos would throw, so that
  // case yields an empty string. For " text/event-stream " b is 1 and e is 17, which keeps 17
  // characters.
  media = b == std::string::npos ? "" : media.substr(b, e - b + 1);
  return http::EqualFold(media, "text/event-stream");
}

}  // namespace

struct StreamBody;

// The live streamed answers of one Server.
struct Server::StreamSet {
  std::mutex mu;  // guards ended and live; wrapped bodies are closed outside it
  bool ended = false;
  // Keyed by address for removal. The pointers are weak because each StreamBody holds this set
  // strongly; ownership stays with the wrappers.
  std::map<StreamBody*, std::weak_ptr<StreamBody>> live;

  std::shared_ptr<http::Body> Add(std::shared_ptr<http::Body> body,
                                  const std::shared_ptr<StreamSet>& self);
  void End();
  void Remove(StreamBody* b) {
    std::lock_guard lk(mu);
    live.erase(b);
  }
};

// The part shared by a read-only and a read-write streamed body.
struct StreamBody {
  StreamBody(std::shared_ptr<http::Body> body, std::shared_ptr<Server::StreamSet> streams)
      : inner(std::move(body)), set(std::move(streams)) {}

  base::Result<size_t> Read(void* buf, size_t len) {
    if (ended.load()) return 0;
    auto n = inner->Read(buf, len);
    // A read broken by the drain's own close is the stream's clean end.
    if (!n && ended.load()) return 0;
    return n;
  }
  base::Status Close() {
    // Erasing an entry that End has already cleared does nothing, so this may come before or after
    // a drain.
    set->Remove(this);
    return inner->Close();
  }
  void End() {
    // Set before the close: a Read blocked in inner may fail the moment it closes, and must then
    // find ended true to turn that error into 0.
    ended = true;
    (void)inner->Close();
  }

  std::shared_ptr<http::Body> inner;
  std::shared_ptr<Server::StreamSet> set;
  std::atomic<bool> ended{false};
};

namespace {

class StreamReader : public http::Body {
 public:
  explicit StreamReader(std::shared_ptr<StreamBody> b) : b_(std::move(b)) {}
  // Covers a body dropped without Close, so that live keeps no entry for it.
  ~StreamReader() override { b_->set->Remove(b_.get()); }
  base::Result<size_t> Read(void* buf, size_t len) override { return b_->Read(buf, len); }
  base::Status Close() override { return b_->Close(); }

 private:
  std::shared_ptr<StreamBody> b_;
};

// The body of an upgraded exchange stays writable through the wrapper.
class StreamRWC : public http::ReadWriteBody {
 public:
  StreamRWC(std::shared_ptr<StreamBody> b, std::shared_ptr<http::ReadWriteBody> w)
      : b_(std::move(b)), w_(std::move(w)) {}
  ~StreamRWC() override { b_->set->Remove(b_.get()); }
  base::Result<size_t> Read(void* buf, size_t len) override { return b_->Read(buf, len); }
  base::Status Close() override { return b_->Close(); }
  base::Result<size_t> Write(const void* buf, size_t len) override { return w_->Write(buf, len); }
  base::Status CloseWrite() override { return w_->CloseWrite(); }

 private:
  std::shared_ptr<StreamBody> b_;
  std::shared_ptr<http::ReadWriteBody> w_;
};

}  // namespace

std::shared_ptr<http::Body> Server::StreamSet::Add(std::shared_ptr<http::Body> body,
                                                   const std::shared_ptr<StreamSet>& self) {
  auto sb = std::make_shared<StreamBody>(body, self);
  bool was_ended;
  {
    std::lock_guard lk(mu);
    // The flag test and the insert share one hold of the lock, so a body racing with End is either
    // in live when End collects it, or sees ended here and is closed below.
    was_ended = ended;
    if (!ended) live.emplace(sb.get(), sb);
  }
  if (was_ended) sb->End();
  // Keeps the read-write interface visible to a caller that casts the body; StreamReader alone
  // would hide it.
  if (auto rw = std::dynamic_pointer_cast<http::ReadWriteBody>(body)) {
    return std::make_shared<StreamRWC>(sb, rw);
  }
  return std::make_shared<StreamReader>(sb);
}

void Server::StreamSet::End() {
  std::vector<std::shared_ptr<StreamBody>> taken;
  {
    std::lock_guard lk(mu);
    ended = true;
    for (auto& [p, w] : live) {
      // The strong references keep each body alive once mu is released. Closing under mu could
      // deadlock, since a wrapper's Close or destructor calls Remove, which locks mu again.
      if (auto b = w.lock()) taken.push_back(std::move(b));
    }
    live.clear();
  }
  for (auto& b : taken) b->End();
}

Server::Server(std::shared_ptr<http::Server> srv, std::shared_ptr<netio::Listener> l)
    : http_(std::move(srv)),
      listener_(std::make_shared<OnceListener>(std::move(l))),
      streams_(std::make_shared<StreamSet>()) {}

Server::~Server() {
  (void)http_->Close();
  // Skipped when Drain has already joined; destroying a joinable std::thread would terminate the
  // process.
  if (serving_.joinable()) serving_.join();
}

void Server::Start() {
  // A shared_ptr must own this object already, so Start runs after construction. The reference is
  // weak because http_ stores the lambda, and a strong one would form a cycle.
  std::weak_ptr<Server> self = weak_from_this();
  auto earlier = http_->BaseContext();
  http_->SetBaseContext([earlier, self](netio::Listener& l) {
    base::Context base = earlier ? earlier(l) : base::Context::Background();
    return base::WithValue<ServerRef>(base, std::make_shared<const ServerRef>(ServerRef{self}));
  });
  serving_ = std::thread([srv = http_, l = listener_] {
    base::NameThisThread("drain-serve");
    (void)srv->Serve(l);
  });
}

void Server::StopAccepting() {
  http_->SetKeepAlivesEnabled(false);
  (void)listener_->Close();  // its result stays with the listener
}

base::Status Server::Drain(const base::Context& ctx) {
  std::call_once(drain_once_, [&] {
    StopAccepting();
    // Must come before Shutdown, which waits for requests in flight: an endless answer would
    // otherwise hold it until ctx ends.
    streams_->End();
    base::Status st = http_->Shutdown(ctx);
    if (!st) {
      base::Status hard = http_->Close();
      // The graceful error is kept even when the hard close succeeds; an empty Error then fills
      // the second place.
      drain_result_ =
          std::unexpected(base::Join({st.error(), hard ? base::Error() : hard.error()}));
    }
    if (serving_.joinable()) serving_.join();
  });
  return drain_result_;
}

base::Status Server::Close() { return drain::Close({shared_from_this()}); }

std::shared_ptr<Server> Serve(std::shared_ptr<http::Server> srv,
                              std::shared_ptr<netio::Listener> l) {
  // The constructor is private and only this friend may call it, so make_shared would not compile
  // here.
  std::shared_ptr<Server> s(new Server(std::move(srv), std::move(l)));
  s->Start();
  return s;
}

void Stream(http::Response& res) {
  if (!res.request || !res.body || !IsStream(res)) return;
  auto ref = res.request->ctx.Value<ServerRef>();
  if (!ref) return;
  auto srv = ref->server.lock();
  if (!srv) return;
  res.body = srv->streams_->Add(res.body, srv->streams_);
}

void Proxy(http::ReverseProxy& p) {
  auto earlier = p.modify_response;
  p.modify_response = [earlier](http::Response& res) -> base::Status {
    if (earlier) {
      if (auto st = earlier(res); !st) return st;
    }
    Stream(res);
    return {};
  };
}

}  // namespace drain
