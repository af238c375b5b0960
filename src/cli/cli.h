#pragma once
// The `zarn` command line.
namespace zarn {

// Parses the process's arguments into a command and runs it; returns the exit status
// (1 after a parse or argument error, whose text is printed as one line on standard output).
int Start(int argc, char** argv);

}  // namespace zarn
