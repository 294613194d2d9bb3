#include <iostream>

#include "cli/corvin_main.h"
#include "cli/process_setup.h"

namespace {

void reopenBeforeAnyInitializer(int, char**, char**) { corvin::OpenClosedStandardStreams(); }

}  // namespace

// The executable's pre-initialization functions run before the initializers
// of the shared libraries it loads, one of which opens a pipe of its own: on
// a closed standard input that pipe would become descriptor 0.
__attribute__((section(".preinit_array"), used)) static void (*const gReopen)(int, char**, char**) =
    reopenBeforeAnyInitializer;

int main(int argc, char** argv) {
  corvin::ProcessSetup setup;
  return corvin::corvinMain(argc, argv, std::cout, std::cerr);
}
