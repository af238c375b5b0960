// Entry points of the zarn-dump views; each returns the process exit status.
#pragma once

#include <string>

int DumpTokens(const char* path);  // tokens_dump.cpp
int DumpCode(const char* path);    // code_dump.cpp
int DumpTree(const char* path);    // tree.cpp (a weak "not built" stand-in lives in main.cpp)

// Reads a whole file into *out; false (and a message on stderr) when it cannot.
bool ReadDumpInput(const char* path, std::string* out);
