// The control interface's adapter of the running engine, built once here
// for every user of control/engine_reads.h.
#include "control/engine_reads.h"

namespace control {

static_assert(EngineReads<engine::Engine>, "the control interface reads the engine");

template class EngineOf<engine::Engine>;

}  // namespace control
