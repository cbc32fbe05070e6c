// Watch, Sent, Outcome and Failed.
#include "upstream/outcome.h"

#include <atomic>
#include <memory>

namespace upstream {
namespace {

// The sent flag a watched request carries in its context.
struct SentFlag {
  // The atomic sits behind its own shared pointer so that the trace hook and the context can both
  // hold it. It stays writable even though the context value is const, and it lives as long as
  // either holder does.
  std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void Watch(http::Request& out) {
  // The flag goes into the context twice: as a value that Sent looks up, and inside the hook that
  // sets it.
  auto flag = std::make_shared<const SentFlag>();
  auto sent = flag->sent;
  out.ctx = base::WithValue<SentFlag>(out.ctx, flag);
  out.ctx =
      http::WithClientTrace(out.ctx, http::ClientTrace{nullptr, [sent] { sent->store(true); }});
}

bool Sent(const http::Request* req) {
  if (!req) return true;
  auto flag = req->ctx.Value<SentFlag>();
  if (!flag) return true;
  return flag->sent->load();
}

std::string_view Outcome(const http::Request* req) {
  return Sent(req) ? kOutcomeUnknown : kOutcomeNotSent;
}

void Failed(http::ResponseWriter& w, const http::Request* req, const base::Error& err,
            std::string_view not_sent_text, std::string_view station_text) {
  // The outcome is read once, so the header and the body agree even if the flag changes meanwhile.
  std::string_view outcome = Outcome(req);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set(kOutcomeHeader, outcome);
  w.WriteHeader(http::kStatusBadGateway);
  if (outcome == kOutcomeNotSent) {
    (void)w.Write(fmt::format("{}\n", not_sent_text));
  } else {
    (void)w.Write(
        fmt::format("{} took the request, but its answer broke off ({}); it may have been done\n",
                    station_text, err));
  }
}

}  // namespace upstream
