// The pickline executable: hands the process's arguments and environment to
// the run sequence and ends with its exit code.

#include "main.h"
#include "platform.h"

int main(int argc, char** argv) {
  platform::PrepareSignals();
  return RunPickline(platform::Arguments(argc, argv),
                     platform::EnvironmentEntries());
}
