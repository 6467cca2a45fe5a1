/*
 * Hands the parsed command line to run, which ends the process itself.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { tw::app::run(tw::app::options_from_arguments(argc, argv)); }
