#include "lib/run.hpp"

int main() { tw::app::run(); }
