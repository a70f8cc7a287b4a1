#include <csignal>

#include "run.h"

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  korvantis::set_process_arguments(argc, argv);
  korvantis::app_main();
  return 0;
}
