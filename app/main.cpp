#include "tarnsecure/tarnsecure.hpp"

int main(int argc, char** argv) { return tarnsecure::_main(argc, argv); }
