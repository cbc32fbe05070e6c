// Building the datagram stack bottom-up.
#include "engine/bind_stack.h"

namespace engine {

bindStack buildBindStack(base::Clock& clock) {
  bindStack s;
  s.split = NewSplitBind();
  s.relay = NewRelayBind(s.split, clock);
  s.probe = NewProbeBind(s.relay);
  s.demux = NewDemuxBind(s.probe);
  return s;
}

}  // namespace engine
