// A helper for the diff tests: a file object over a path (scratch files and
// shell commands come from the test kit, kit/scratch.h).
#pragma once

#include <string>

#include "kit/scratch.h"
#include "sys/filesys.h"

FileSys *TextFile(const std::string &path);

// Writes a new file of that name in d (an old one is removed first); its
// path. For loops that rewrite the same names: the file system flushes a
// file that is truncated and written again when it is closed, a disk wait
// each time on a busy machine.
std::string WriteNew(const ScratchDir &d, const std::string &name, const std::string &bytes);
