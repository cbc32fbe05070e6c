// dovand: joins this device to its overlay network and serves the person
// through the control socket and the local front door.
#include "base/allocator.h"
#include "cmd/dovand/entry.h"

int main(int argc, char** argv) {
  base::BoundAllocatorArenas();
  return dovand::cmd::Main(argc, argv);
}
