// Starts one child the way the launcher does and then waits to be killed, so that a test can
// see what becomes of the child when its launcher dies.
//
//   process_owner tool PIDFILE    runs a tool that writes its process id to PIDFILE, then sleeps
//   process_owner tool PIDFILE FIFO
//                                 the same, the tool holding FIFO open for writing until it
//                                 ends, so that a reader sees its end as end of file
//   process_owner game BUNDLE PIDFILE
//                                 starts the bundle's program with PIDFILE as its argument
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/game_start.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  namespace platform = brisvale::platform;
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "tool" && argc == 3) {
      platform::runTool("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", argv[2]},
                        [](std::string_view) {});
      return 0;
    }
    if (mode == "tool" && argc == 4) {
      platform::runTool("/bin/sh",
                        {"-c", R"(exec 3>"$1"; echo $$ > "$0"; exec sleep 30)", argv[2], argv[3]},
                        [](std::string_view) {});
      return 0;
    }
    if (mode == "game" && argc == 4) {
      platform::startApplication(argv[2], {argv[3]});
      ::sleep(30);
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: process_owner tool PIDFILE [FIFO] | game BUNDLE PIDFILE\n");
  return 2;
}
