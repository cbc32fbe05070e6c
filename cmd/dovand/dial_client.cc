// The dial client: the handshake on the control socket, then one thread
// copying standard input to the stream while the caller's thread copies the
// stream to standard output.
#include "cmd/dovand/dial_client.h"

#include <poll.h>
#include <unistd.h>

#include <fcntl.h>
#include <array>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/sync.h"
#include "base/text.h"
#include "control/socket_file.h"
#include "http/answer_reader.h"
#include "netio/errors.h"

namespace dovand::cmd {
namespace {

// The daemon's JSON error of a refusal is small; more is not read.
constexpr size_t kRefusalMax = 1 << 20;

base::Error ErrnoError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

base::Status WriteFD(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Copies in_fd to conn until in_fd ends, the connection fails, or stop
// becomes readable (the stream ended and the process is leaving).
base::Status CopyInput(int in_fd, int stop_fd, netio::Conn& conn) {
  std::array<char, 32 << 10> buf;
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("poll", errno));
    }
    if (fds[1].revents) return base::Ok();
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(ErrnoError("read", errno));
    }
    if (n == 0) return base::Ok();
    if (auto w = conn.Write(buf.data(), static_cast<size_t>(n)); !w) return base::Fail(w.error());
  }
}

}  // namespace

base::Status runDial(const std::vector<std::string>& args, int in_fd, int out_fd,
                     const std::function<void(std::string_view)>& err) {
  base::FlagSet fs("dovand dial", err);
  std::string socket;
  fs.String("socket", &socket, "", "path of the daemon's control socket (required)");
  if (auto st = fs.Parse(args); !st) return st;
  if (socket.empty() || fs.Args().size() != 2)
    return base::Failf("usage: dovand dial -socket PATH HOST PORT");
  const std::string host = fs.Args()[0];
  const std::string port_text = fs.Args()[1];
  auto port = base::ParseGoInt(port_text, 10);
  if (!port)
    return base::Fail(base::Wrapf(port.error(), "port {}: strconv.Atoi: parsing {}: {}",
                                  base::Quote(port_text), base::Quote(port_text),
                                  port.error().text().find("range") != std::string::npos
                                      ? "value out of range"
                                      : "invalid syntax"));

  auto dialled = control::Dial(socket, kDialConnectTimeout);
  if (!dialled)
    return base::Fail(
        base::Wrapf(dialled.error(), "reach the dovan daemon at {}: {}", socket, dialled.error()));
  std::shared_ptr<netio::Conn> conn = *dialled;
  struct Closer {
    std::shared_ptr<netio::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["host"] = host;
  body["port"] = *port;
  const std::string req = http::RawRequest("POST", "/dial", "unix", {}, body.dump());
  if (auto w = conn->Write(req); !w) return base::Fail(w.error());

  http::AnswerReader reader(conn.get(), 4096);
  auto head = reader.ReadHead();
  if (!head) return base::Fail(base::Wrapf(head.error(), "dial handshake: {}", head.error()));
  if (head->status != 200) {
    auto text = reader.ReadBody(kRefusalMax);
    return base::Failf("daemon refused dial: {}: {}", head->Status(), text ? *text : std::string());
  }

  // The input thread is told to stop through this pipe once the stream
  // from the daemon has ended, so it is joined, not left behind.
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return base::Fail(ErrnoError("pipe", errno));
  std::mutex mu;                         // guards input_err
  std::optional<base::Error> input_err;  // the one slot: set when the input copy failed
  base::TaskGroup input;
  auto started = input.Go("dial-stdin", [&] {
    auto st = CopyInput(in_fd, stop[0], *conn);
    if (!st) {
      std::lock_guard lock(mu);
      input_err = st.error();
      return;
    }
    if (auto* hc = dynamic_cast<netio::HalfCloser*>(conn.get())) (void)hc->CloseWrite();
  });
  if (!started) {
    ::close(stop[0]);
    ::close(stop[1]);
    return base::Fail(started.error());
  }

  base::Status out = WriteFD(out_fd, reader.TakeBuffered());
  std::array<char, 32 << 10> buf;
  while (out) {
    auto n = conn->Read(buf.data(), buf.size());
    if (!n) {
      out = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    out = WriteFD(out_fd, std::string_view(buf.data(), *n));
  }
  (void)conn->Close();
  std::optional<base::Error> in_failed;
  {
    std::lock_guard lock(mu);
    in_failed = input_err;
  }
  (void)::write(stop[1], "x", 1);
  input.Wait();
  ::close(stop[0]);
  ::close(stop[1]);
  if (!out)
    return base::Fail(base::Wrapf(out.error(), "peer stream ended abnormally: {}", out.error()));
  if (in_failed)
    return base::Fail(base::Wrapf(*in_failed, "send to peer ended abnormally: {}", *in_failed));
  return base::Ok();
}

}  // namespace dovand::cmd
