#pragma once

// The brightwren command line: crawl, resume, sessions, report and demo,
// each a thin layer over the services the desktop interface calls.

namespace brightwren::cli {

// Exit statuses.
inline constexpr int kExitOK = 0;
// --fail-on found one of its issues.
inline constexpr int kExitIssuesFound = 1;
// Bad input, or the command could not do what was asked.
inline constexpr int kExitError = 2;
// The crawl was interrupted (Ctrl+C) and can be resumed.
inline constexpr int kExitInterrupted = 130;

// Parses the arguments, runs the subcommand and returns the exit status.
int RunCommandLine(int argc, char** argv);

}  // namespace brightwren::cli
