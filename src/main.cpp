#include <sys/prctl.h>

#include "cli/root.h"

int main(int argc, char** argv) {
  // The process holds the API password, registry password and pairing token in memory: no core file,
  // and no attaching by other users, may copy them out. Programs it runs start dumpable again.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return sw::cli::Execute(argc, argv);
}
