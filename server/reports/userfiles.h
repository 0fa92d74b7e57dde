// What the graph pass of files and print shares with their handler.
#pragma once

#include <span>

#include "server/frame/rhargs.h"

// The codes of the long options files (print: print) takes: the graph pass
// reads the same command line again.
std::span<const int> UserFilesCodes(bool print);
