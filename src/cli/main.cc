#include <iostream>

#include "cli/corvin_main.h"
#include "cli/process_setup.h"

int main(int argc, char** argv) {
  corvin::ProcessSetup setup;
  return corvin::corvinMain(argc, argv, std::cout, std::cerr);
}
