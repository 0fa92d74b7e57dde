// LogReader: reads a csv structured log back entry by entry, naming each
// value by the field list of the entry's event type and decoding "%XX"
// (unless asked to keep values as written). It adds where the entry came
// from: "f_lognum" (when the log number is known), "f_logfile",
// "f_offset" (after the entry), and at the end of a rotated file
// "f_logend" (its size) and "f_nextlognum".
#pragma once

#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class FileSys;

class LogReader {
public:
    // startOffset may be null; at or below 0 it does not seek.
    LogReader(const StrPtr &path, int logNumber, int currentNumber, const StrPtr *startOffset, int keepEncoded,
              Error *e);
    ~LogReader();
    LogReader(const LogReader &) = delete;
    LogReader &operator=(const LogReader &) = delete;

    // The next entry's fields into out; false at the end, at an entry whose
    // type is above 18, or on failure.
    bool Next(StrDict &out, Error *e);
    int BufferSize() const { return bufferSize; }

    // The text up to the next "," (or the end) from pos; false once the
    // line is used up.
    static bool NextField(const StrPtr &line, int &pos, StrBuf &out);

private:
    StrBuf path;
    int keepEncoded;
    int logNumber, currentNumber;
    int bufferSize;
    std::unique_ptr<FileSys> file;
    std::unique_ptr<StrArray> names[19];
};

// The name at index, "unknown" outside the list.
const char *ServerLogFieldName(const StrArray *list, int index);
