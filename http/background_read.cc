// The background read of a served connection: while a handler runs with
// the request's body fully read (or none to read), one byte is read on a
// thread of its own, so that the request's context ends as soon as the
// client goes away. The byte, if one comes, is handed back to the reader.
#include "http/internal/server_conn.h"

#include <system_error>

namespace http {

void Server::Conn::StartBackgroundRead(base::CancelFunc on_gone) {
  std::lock_guard lk(bg_mu_);
  if (bg_gone_ || bg_active_) return;
  if (!bg_thread_.joinable()) {
    try {
      bg_thread_ = std::thread([this] {
        base::NameThisThread("http-bgread");
        BackgroundLoop();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the request goes on without noticing a client
      // that leaves early.
      return;
    }
  }
  bg_on_gone_ = std::move(on_gone);
  bg_want_ = true;
  bg_active_ = true;
  bg_cv_.notify_all();
}

void Server::Conn::BackgroundLoop() {
  std::unique_lock lk(bg_mu_);
  for (;;) {
    bg_cv_.wait(lk, [&] { return bg_want_ || bg_exit_; });
    if (bg_exit_) return;
    bg_want_ = false;
    lk.unlock();
    char b;
    auto n = raw_->Read(&b, 1);
    lk.lock();
    base::CancelFunc gone;
    if (n && *n == 1) {
      bg_stash_.push_back(b);
    } else if (n || !(bg_aborting_ && base::Is(n.error(), netio::ErrTimeout))) {
      bg_gone_ = true;
      gone = std::move(bg_on_gone_);
    }
    bg_on_gone_ = nullptr;
    bg_active_ = false;
    bg_cv_.notify_all();
    if (gone) {
      lk.unlock();
      gone();
      lk.lock();
    }
  }
}

void Server::Conn::AbortBackgroundRead() {
  {
    std::unique_lock lk(bg_mu_);
    if (!bg_active_) {
      reader_.Append(bg_stash_);
      bg_stash_.clear();
      return;
    }
    bg_aborting_ = true;
  }
  deadlines_.SetRead(internal::kPastDeadline);
  std::string stash;
  {
    std::unique_lock lk(bg_mu_);
    bg_cv_.wait(lk, [&] { return !bg_active_; });
    bg_aborting_ = false;
    stash.swap(bg_stash_);
  }
  deadlines_.SetRead(netio::kNoDeadline);
  reader_.Append(stash);
}

void Server::Conn::StopBackgroundThread() {
  AbortBackgroundRead();
  {
    std::lock_guard lk(bg_mu_);
    bg_exit_ = true;
    bg_cv_.notify_all();
  }
  if (bg_thread_.joinable()) bg_thread_.join();
}

}  // namespace http
