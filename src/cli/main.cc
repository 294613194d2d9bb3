#include <iostream>

#include "cli/corvin_main.h"

int main(int argc, char** argv) { return corvin::corvinMain(argc, argv, std::cout, std::cerr); }
