// A benchmark node on lwIP built with Debian's own options (the
// configuration of the prebuilt liblwip-dev: a 64 KiB window, lwIP's own
// tcpip thread, its socket API), over the same wire and workloads as the
// netstack node. See node_common.h for the command line.
//
// lwIP's tcpip thread cannot be stopped, so the node ends by exiting.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

// Debian's lwipopts.h declares the core lock functions without C linkage.
extern "C" {
#include "lwipopts.h"
}
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"

#include "bench/netstack/node_common.h"

namespace {

// Connects lwIP's network interface to the wire and runs the shared workloads through lwIP's
// sockets. The order in main matters: the tcpip thread first, then the interface, then the wire,
// then sockets. Outgoing packets reach the wire through this pointer, and until main sets it
// Output drops them; arriving datagrams are copied into pbufs and passed to the interface's input.
benchnode::Wire* wire = nullptr;

// A packet may be a chain of pbufs, so it is flattened into one buffer, which the MTU of 1280
// keeps well within 2048 bytes.
err_t Output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  uint8_t buf[2048];
  u16_t n = pbuf_copy_partial(p, buf, sizeof buf, 0);
  if (wire != nullptr) wire->Send(buf, n);
  return ERR_OK;
}

// IPv6 packets are dropped and reported as sent.
err_t Output6(struct netif*, struct pbuf*, const ip6_addr_t*) { return ERR_OK; }

err_t InitNetif(struct netif* n) {
  n->name[0] = 'o';
  n->name[1] = 'v';
  n->mtu = 1280;
  n->output = Output;
  n->output_ip6 = Output6;
  n->flags = 0;
  return ERR_OK;
}

class SocketStream final : public benchnode::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { lwip_close(fd_); }
  long Read(void* buf, size_t len) override { return long(lwip_read(fd_, buf, len)); }
  bool Write(const void* buf, size_t len) override {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
      ssize_t n = lwip_write(fd_, p, len);
      if (n <= 0) return false;
      p += n;
      len -= size_t(n);
    }
    return true;
  }
  void CloseWrite() override { lwip_shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  benchnode::Options o = benchnode::ParseOptions(argc, argv);

  sys_sem_t ready;
  sys_sem_new(&ready, 0);
  tcpip_init([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &ready);
  // The semaphore lives on this stack and the callback signals it from the tcpip thread, so main
  // waits here before going on.
  sys_sem_wait(&ready);

  // Static, so that it outlives main's frame for the tcpip thread and the wire's callback can use
  // it without a capture.
  static struct netif nif;
  ip4_addr_t ip, mask, gw;
  sockaddr_in self = Addr(o.ip, 0);
  ip.addr = self.sin_addr.s_addr;
  IP4_ADDR(&mask, 255, 255, 255, 0);
  IP4_ADDR(&gw, 0, 0, 0, 0);
  // The tcpip thread is already running, and netif calls from another thread need the core lock.
  LOCK_TCPIP_CORE();
  netif_add(&nif, &ip, &mask, &gw, nullptr, InitNetif, tcpip_input);
  netif_set_default(&nif);
  netif_set_up(&nif);
  netif_set_link_up(&nif);
  UNLOCK_TCPIP_CORE();

  static benchnode::Wire w(o, [](const uint8_t* p, size_t n) {
    struct pbuf* pb = pbuf_alloc(PBUF_RAW, u16_t(n), PBUF_RAM);
    if (pb == nullptr) return;
    std::memcpy(pb->payload, p, n);
    // On ERR_OK the stack owns the pbuf and frees it; on an error it is still ours.
    if (nif.input(pb, &nif) != ERR_OK) pbuf_free(pb);
  });
  wire = &w;

  if (o.server) {
    int l = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Addr(o.ip, benchnode::kServerPort);
    if (l < 0 || lwip_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        lwip_listen(l, 16) < 0) {
      benchnode::Die("listen");
    }
    std::thread exiter = benchnode::ExitWhenStdinEnds();
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> conns;
    for (;;) {
      int c = lwip_accept(l, nullptr, nullptr);
      if (c < 0) break;
      conns.emplace_back([c] {
        SocketStream s(c);
        benchnode::Serve(s);
      });
    }
    for (auto& t : conns) t.join();
    exiter.join();
    return 0;
  }
  int c = lwip_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Addr(o.peer_ip, benchnode::kServerPort);
  if (c < 0 || lwip_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
    benchnode::Die("connect");
  int rc;
  {
    SocketStream s(c);
    rc = benchnode::RunClient(o, s);
  }
  // _Exit does not flush stdio, so without this the result line would be lost in the pipe's
  // buffer.
  std::fflush(stdout);
  // Skips static destructors, so the wire is not torn down while the tcpip thread may still send
  // through it.
  std::_Exit(rc);
}
