#include "lib/run.hpp"

int main() { tw::lib::run(); }
