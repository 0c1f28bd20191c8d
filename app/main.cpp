// SPDX-License-Identifier: Apache-2.0
#include "tarnsecure/tarnsecure.hpp"

// Hands the command line to the library, whose result becomes the exit status.
int main(int argc, char** argv) { return tarnsecure::program_main(argc, argv); }
