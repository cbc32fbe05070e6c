/*
 * lwIP options of the overlay stack.
 *
 * lwIP is built from Debian's lwip source package by scripts/setup.d/lwip.sh
 * with this file, arch/cc.h and netstack_hooks.h; netstack's own sources are
 * compiled against the same three files. Changing any file in this folder
 * changes the build key, so scripts/setup builds lwIP again into a fresh
 * prefix and CMake refuses to configure until it has.
 *
 * Threading model: NO_SYS=1. There is no tcpip thread and no mailbox. Every
 * call into lwIP, from any thread, is made under netstack's core lock (the
 * role LOCK_TCPIP_CORE plays in a threaded build); received packets enter
 * with ip_input under it; timers run on netstack's timer thread under it;
 * callbacks therefore run under it too. LWIP_ASSERT_CORE_LOCKED checks this.
 *
 * Memory comes from malloc (pools included), so there are no fixed pool
 * limits and the sanitizers see every allocation.
 */
#ifndef DOVAN_NETSTACK_LWIPOPTS_H
#define DOVAN_NETSTACK_LWIPOPTS_H

/* ---- system ---- */
#define NO_SYS                          1
#define SYS_LIGHTWEIGHT_PROT            0
#define LWIP_TIMERS                     1
#define LWIP_NETCONN                    0
#define LWIP_SOCKET                     0
#define LWIP_NETIF_API                  0

#ifdef __cplusplus
extern "C" void netstack_assert_core_locked(void);
#else
void netstack_assert_core_locked(void);
#endif
#define LWIP_ASSERT_CORE_LOCKED()       netstack_assert_core_locked()

/* ---- memory ---- */
#define MEM_LIBC_MALLOC                 1
#define MEMP_MEM_MALLOC                 1
#define MEM_ALIGNMENT                   8

/* ---- protocols: IPv4 and IPv6, TCP, UDP, ICMP; no link layer ---- */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       1
#define LWIP_ARP                        0
#define LWIP_ETHERNET                   0
#define LWIP_ICMP                       1
#define LWIP_RAW                        0
#define LWIP_UDP                        1
#define LWIP_UDPLITE                    0
#define LWIP_TCP                        1
#define LWIP_DNS                        0
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_IGMP                       0
#define IP_FORWARD                      0
#define IP_REASSEMBLY                   1
#define IP_FRAG                         1
#define LWIP_IPV6_MLD                   0
#define LWIP_IPV6_AUTOCONFIG            0
#define LWIP_IPV6_DHCP6                 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS   0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT   0
#define LWIP_IPV6_FORWARD               0
#define LWIP_IPV6_NUM_ADDRESSES         1
#define LWIP_ND6_QUEUEING               0
/* 64-bit pointers do not fit lwIP's in-place IPv6 reassembly helper. */
#define IPV6_FRAG_COPYHEADER            1

/* ---- interfaces ---- */
#define LWIP_SINGLE_NETIF               0
#define LWIP_NETIF_STATUS_CALLBACK      0
#define LWIP_NETIF_LINK_CALLBACK        0
/* A connection to this device's own overlay address is looped back inside
 * the stack; netstack polls the loop queue when it leaves the core lock. */
#define LWIP_NETIF_LOOPBACK             1
#define LWIP_HAVE_LOOPIF                0
#define LWIP_LOOPBACK_MAX_PBUFS         0

/* ---- TCP ---- */
/* The overlay MTU is 1280: 1280 - 20 (IPv4) - 20 (TCP). IPv6 connections get
 * 20 bytes less from the MSS calculation against the interface MTU. */
#define TCP_MSS                         1240
#define TCP_CALCULATE_EFF_SEND_MSS      1
/* A 4 MiB receive window, scaled (shift 7 allows up to 8 MiB), and as much
 * send buffer. The buffer cap of the tuning lowers both per connection. */
#define LWIP_WND_SCALE                  1
#define TCP_RCV_SCALE                   7
#define TCP_WND                         (4 * 1024 * 1024)
#define TCP_SND_BUF                     (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN                ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* lwIP keeps this below 64 KiB; only its own socket layer reads it. */
#define TCP_SNDLOWAT                    32768
#define TCP_OVERSIZE                    TCP_MSS
#define TCP_QUEUE_OOSEQ                 1
/* Selective acknowledgements of out-of-order data we hold (lwIP 2.1 sends
 * SACK blocks; it does not use the peer's SACK blocks when it resends). */
#define LWIP_TCP_SACK_OUT               1
#define LWIP_TCP_MAX_SACK_NUM           4
#define LWIP_TCP_TIMESTAMPS             0
#define LWIP_TCP_KEEPALIVE              1
#define TCP_LISTEN_BACKLOG              1
#define TCP_DEFAULT_LISTEN_BACKLOG      255
#define LWIP_CALLBACK_API               1
#define LWIP_TCP_PCB_NUM_EXT_ARGS       1
/* TIME-WAIT lasts 2 x MSL. lwIP gives every connection its own local port
 * (no reuse across remote ends), so a 120 s TIME-WAIT would let busy
 * bridges run out of the 16384 ephemeral ports; 20 s keeps the guard
 * against stray segments without that. */
#define TCP_MSL                         10000UL
#define TCP_MAXRTX                      12
#define TCP_SYNMAXRTX                   6
/* The TCP timer: a 25 ms fast timer (delayed ACKs) and a 50 ms slow timer
 * (retransmission, keepalive, and the per-connection poll through which
 * netstack bounds the retransmission timeout and keeps the user time-out).
 * RTT and RTO are measured in slow-timer ticks. */
#define TCP_TMR_INTERVAL                25
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_CHECKSUM_ON_COPY           1

/* ---- statistics ---- */
#define LWIP_STATS                      1
#define LWIP_STATS_LARGE                1
#define LWIP_STATS_DISPLAY              0
#define LINK_STATS                      1
#define ETHARP_STATS                    0
#define IP_STATS                        1
#define IPFRAG_STATS                    1
#define ICMP_STATS                      1
#define IGMP_STATS                      0
#define UDP_STATS                       1
#define TCP_STATS                       1
#define MEM_STATS                       1
#define MEMP_STATS                      1
#define SYS_STATS                       0
#define IP6_STATS                       1
#define ICMP6_STATS                     1
#define IP6_FRAG_STATS                  1
#define MLD6_STATS                      0
#define ND6_STATS                       1
#define MIB2_STATS                      1

/* ---- hooks (netstack_hooks.h): random ISNs, per-connection counters ---- */
#define LWIP_HOOK_FILENAME              "netstack_hooks.h"

#endif /* DOVAN_NETSTACK_LWIPOPTS_H */
