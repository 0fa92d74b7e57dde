// The broker's log file kept open: one descriptor for the process, shared
// by the connections' threads, so a command's log lines cost a write
// each instead of an open, a lock and a close. Before each line the name is
// looked at: when the file there is not the one written to (renamed away or
// removed), the name is opened again, so a log moved aside is recreated by
// the next line as the error log's own writes do.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "support/errorlog.h"
#include "support/strbuf.h"

class BrokerLogFile {
public:
    // The one for a file name (made on first use, for the process's life);
    // null for "stderr", "stdout" and "syslog", which are not files.
    static BrokerLogFile *For(const StrPtr &name);

    // A connection log writing where this file is (tag and file name set,
    // no file opened to make it).
    const ErrorLog &Prototype() const { return prototype; }

    // Writes the text whole; false when it could not be written.
    bool Write(const StrPtr &text);

private:
    explicit BrokerLogFile(const StrPtr &name);
    bool OpenIfMoved();

    std::mutex lock;
    StrBuf name;
    ErrorLog prototype;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
