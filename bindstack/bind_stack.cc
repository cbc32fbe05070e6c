// Building the datagram stack bottom-up.
#include "bindstack/bind_stack.h"

namespace bindstack {

bindStack buildBindStack(base::Clock& clock) {
  bindStack s;
  s.split = NewSplitBind();
  s.relay = NewRelayBind(s.split, clock);
  s.probe = NewProbeBind(s.relay);
  s.demux = NewDemuxBind(s.probe);
  return s;
}

}  // namespace bindstack
