// A benchmark node on netstack: one overlay interface whose packets travel
// over the wire of node_common.h. See node_common.h for the command line.
#include <cstdio>
#include <vector>

#include "base/context.h"
#include "base/ip.h"
#include "base/sync.h"
#include "bench/netstack/node_common.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "netstack/listener.h"
#include "netstack/stack.h"
#include "netstack/tuning.h"

namespace {

// Runs the shared workloads over netstack connections, with ConnStream turning a failed read into
// -1, which the workloads treat like the end of the stream. Arriving datagrams enter the interface
// on the wire's reader thread, and a second thread moves the interface's outgoing packets to the
// wire. A server accepts until its standard input ends; a client dials once, then closes the
// interface and joins that second thread.
class ConnStream final : public benchnode::Stream {
 public:
  explicit ConnStream(std::shared_ptr<netio::Conn> c) : c_(std::move(c)) {}
  long Read(void* buf, size_t len) override {
    auto n = c_->Read(buf, len);
    return n ? long(*n) : -1;
  }
  bool Write(const void* buf, size_t len) override { return bool(c_->Write(buf, len)); }
  void CloseWrite() override { (void)netio::HalfClose(c_); }

 private:
  std::shared_ptr<netio::Conn> c_;
};

}  // namespace

int main(int argc, char** argv) {
  benchnode::Options o = benchnode::ParseOptions(argc, argv);
  auto ip = base::IPAddr::Parse(o.ip);
  // A server has no peer address on its command line, so its own is parsed again to pass the check
  // below; only the client uses the result.
  auto peer_ip = base::IPAddr::Parse(o.server ? o.ip : o.peer_ip);
  if (!ip || !peer_ip) benchnode::Die("bad overlay address");

  auto stack = netstack::Stack::Get();
  if (!netstack::tuneOverlayTCP(*stack, 0)) benchnode::Die("tune");
  auto iface = netstack::Interface::Create(stack, {*ip});
  if (!iface) benchnode::Die("interface");
  std::shared_ptr<netstack::Interface> net = *iface;

  benchnode::Wire wire(o, [net](const uint8_t* p, size_t n) { (void)net->DeliverPacket(p, n); });
  // Holds the wire by reference, so it has to be joined before main returns and destroys the wire.
  std::thread out([net, &wire] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = net->ReadPacket(buf.data(), buf.size());
      if (!n) return;
      wire.Send(buf.data(), *n);
    }
  });

  int rc = 0;
  if (o.server) {
    auto l = net->Listen(base::AddrPort(*ip, benchnode::kServerPort));
    if (!l) benchnode::Die("listen");
    std::thread exiter = benchnode::ExitWhenStdinEnds();
    std::printf("ready\n");
    // Standard output is a pipe under the benchmark and so fully buffered; unflushed, the line
    // would never reach the waiting parent.
    std::fflush(stdout);
    base::TaskGroup conns;
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) break;
      conns.Go("serve", [c = *c] {
        ConnStream s(c);
        benchnode::Serve(s);
        (void)c->Close();
      });
    }
    // The exiter ends the whole process, so this join does not return.
    exiter.join();
  } else {
    auto c = net->Dial(base::Context(), base::AddrPort(*peer_ip, benchnode::kServerPort));
    if (!c) {
      std::fprintf(stderr, "node: dial: %s\n", c.error().text().c_str());
      return 1;
    }
    ConnStream s(*c);
    rc = benchnode::RunClient(o, s);
    (void)(*c)->Close();
  }
  (void)net->Close();
  out.join();
  return rc;
}
