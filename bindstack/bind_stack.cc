// Building the datagram stack bottom-up.
#include "bindstack/bind_stack.h"

namespace bindstack {

BindStack buildBindStack(base::Clock& clock) {
  BindStack s;
  s.split = NewSplitBind();
  s.relay = NewRelayBind(s.split, clock);
  s.probe = NewProbeBind(s.relay);
  s.demux = NewDemuxBind(s.probe);
  return s;
}

}  // namespace bindstack
