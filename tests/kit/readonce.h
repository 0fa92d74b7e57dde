// ReadOnceFile: a path whose bytes can be read once, from the start, and
// never again (up to a pipe's buffer). It is a link to a pipe that holds
// them, so a reader that opens it loads every byte, and a look back at
// one (a seek) fails as an unseekable input does: the read of a file not
// held whole that fails part-way.
#pragma once

#include <string>

class ReadOnceFile {
public:
    ReadOnceFile(const std::string &path, const std::string &bytes);
    ~ReadOnceFile();
    ReadOnceFile(const ReadOnceFile &) = delete;
    ReadOnceFile &operator=(const ReadOnceFile &) = delete;
    bool Ok() const { return fd >= 0; }

private:
    int fd = -1;
};
