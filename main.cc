// brightwren: the command-line entry point.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "backend/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Brightwren: a website auditor for search-engine optimisation", "brightwren"};
  app.set_version_flag("--version", std::string("brightwren ") + brightwren::kVersion);
  app.require_subcommand(0, 1);
  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) std::fputs(app.help().c_str(), stdout);
  return 0;
}
