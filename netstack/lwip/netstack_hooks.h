/*
 * lwIP hooks of the overlay stack, implemented in netstack/hooks.cc.
 *
 * - Initial sequence numbers come from the system's random source rather
 *   than lwIP's counter, so they cannot be guessed from outside.
 * - Every TCP segment that a connection takes in or sends passes the two
 *   segment hooks, which keep the connection's own counters (segments,
 *   retransmissions, reordering) for the network-stack report.
 *
 * All three run inside lwIP, under netstack's core lock.
 */
#ifndef DOVAN_NETSTACK_HOOKS_H
#define DOVAN_NETSTACK_HOOKS_H

#include "lwip/arch.h"
#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
struct tcp_hdr;
struct pbuf;
struct ip_addr;

u32_t netstack_tcp_isn(const struct ip_addr *local_ip, u16_t local_port,
                       const struct ip_addr *remote_ip, u16_t remote_port);
err_t netstack_tcp_segment_in(struct tcp_pcb *pcb, const struct tcp_hdr *hdr,
                              const struct pbuf *p);
u32_t *netstack_tcp_segment_out(const struct pbuf *p, const struct tcp_hdr *hdr,
                                const struct tcp_pcb *pcb, u32_t *opts);

#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  netstack_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  netstack_tcp_segment_in((struct tcp_pcb *)(pcb), (hdr), (p))
#define LWIP_HOOK_TCP_OUT_ADD_TCPOPTS(p, hdr, pcb, opts) \
  netstack_tcp_segment_out((p), (hdr), (pcb), (opts))

#endif /* DOVAN_NETSTACK_HOOKS_H */
