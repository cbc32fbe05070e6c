// dovand: joins this device to its overlay network and serves the person
// through the control socket and the local front door.
#include "cmd/dovand/entry.h"

int main(int argc, char** argv) { return dovand::cmd::Main(argc, argv); }
