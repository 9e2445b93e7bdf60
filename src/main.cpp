#include "cli/root.h"

int main(int argc, char** argv) { return sw::cli::Execute(argc, argv); }
