// A helper for the diff tests: a file object over a path (scratch files and
// shell commands come from the test kit, kit/scratch.h).
#pragma once

#include <string>

#include "sys/filesys.h"

FileSys *TextFile(const std::string &path);
