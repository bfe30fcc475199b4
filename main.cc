// brightwren: the command-line entry point.

#include "cli/cli.h"

int main(int argc, char** argv) { return brightwren::cli::RunCommandLine(argc, argv); }
