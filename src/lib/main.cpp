/*
 * Turns the arguments into options and runs; normal return exits 0.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { tw::lib::run(tw::lib::options_from_arguments(argc, argv)); }
