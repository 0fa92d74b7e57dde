// What the graph pass of files and print shares with their handler.
#pragma once

// The long options files (print: print) takes, ending with 0: the graph
// pass reads the same command line again.
const int *UserFilesLongOptions(bool print);
