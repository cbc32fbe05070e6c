// The lwIP hooks of netstack/lwip/netstack_hooks.h and the per-connection
// records they fill (internal/pcb_record.h).
#include <sys/random.h>

#include "netstack/internal/conn_state.h"
#include "netstack/internal/core.h"
#include "netstack/internal/pcb_record.h"

namespace netstack::internal {
namespace {

u8_t record_id = 0;

void DestroyRecord(u8_t /*id*/, void* data) {
  auto* r = static_cast<PcbRecord*>(data);
  if (r->owner != nullptr) PcbGone(r->owner);
  delete r;
}

const tcp_ext_arg_callbacks kRecordCallbacks = {DestroyRecord, nullptr};

}  // namespace

void InitPcbRecords() { record_id = tcp_ext_arg_alloc_id(); }

PcbRecord* FindRecord(const struct tcp_pcb* pcb) {
  return static_cast<PcbRecord*>(tcp_ext_arg_get(pcb, record_id));
}

PcbRecord* RecordOf(struct tcp_pcb* pcb) {
  PcbRecord* r = FindRecord(pcb);
  if (r == nullptr) {
    r = new PcbRecord();
    tcp_ext_arg_set_callbacks(pcb, record_id, &kRecordCallbacks);
    tcp_ext_arg_set(pcb, record_id, r);
  }
  return r;
}

}  // namespace netstack::internal

using netstack::internal::RecordOf;

extern "C" {

u32_t netstack_tcp_isn(const struct ip_addr* /*local_ip*/, u16_t /*local_port*/,
                       const struct ip_addr* /*remote_ip*/, u16_t /*remote_port*/) {
  u32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != sizeof v) {
  }
  return v;
}

err_t netstack_tcp_segment_in(struct tcp_pcb* pcb, const struct tcp_hdr* hdr,
                              const struct pbuf* p) {
  if (pcb == nullptr || pcb->state == LISTEN) return ERR_OK;
  auto* r = RecordOf(pcb);
  auto& c = r->counters;
  c.segs_in++;
  // lwIP has turned the header to host order and moved p past it.
  u32_t len = p->tot_len;
  if (len > 0) {
    c.data_segs_in++;
    c.bytes_received += len;
    u32_t seqno = hdr->seqno;
    if (pcb->state != SYN_SENT && pcb->state != SYN_RCVD) {
      if (TCP_SEQ_GT(seqno, pcb->rcv_nxt)) {
        c.ooo_segs_in++;
        r->reorder_seen = true;
      } else if (TCP_SEQ_LEQ(seqno + len, pcb->rcv_nxt)) {
        c.dup_segs_in++;
      }
    }
  }
  return ERR_OK;
}

u32_t* netstack_tcp_segment_out(const struct pbuf* p, const struct tcp_hdr* hdr,
                                const struct tcp_pcb* pcb, u32_t* opts) {
  // Resets sent for unknown connections have no pcb.
  if (pcb == nullptr || pcb->state == LISTEN) return opts;
  auto* r = RecordOf(const_cast<struct tcp_pcb*>(pcb));
  auto& c = r->counters;
  c.segs_out++;
  u32_t len = p->tot_len - TCPH_HDRLEN_BYTES(hdr);
  bool syn_or_fin = (TCPH_FLAGS(hdr) & (TCP_SYN | TCP_FIN)) != 0;
  if (len > 0) {
    c.data_segs_out++;
    c.bytes_sent += len;
  }
  // snd_nxt only grows, and lwIP moves it past a segment after this hook:
  // a segment that starts below it was sent before.
  if ((len > 0 || syn_or_fin) && TCP_SEQ_LT(lwip_ntohl(hdr->seqno), pcb->snd_nxt)) {
    c.retrans_segs++;
  }
  return opts;
}

}  // extern "C"
