// RhRow: the plain rows of a listing (one info message per row, its
// placeholders filled in order), sent as ReportError sends that message
// but without building an Error per row: the code, the format and the
// argument names are worked out once. Where ReportError would do more with
// the row (a localised format, the text forms of old clients, a server log
// that takes info messages), every row goes through it instead.
//
//   RhRow row(rh, MsgUserHave::Line);
//   row << depotFile << rev << local;
//   row.Send();
#pragma once

#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class Rh;

class RhRow {
public:
    RhRow(Rh *rh, const ErrorId &id);
    RhRow(const RhRow &) = delete;
    RhRow &operator=(const RhRow &) = delete;

    RhRow &operator<<(const StrPtr &v);
    RhRow &operator<<(const char *v) { return *this << StrRef(v ? v : ""); }
    RhRow &operator<<(int64_t v);
    RhRow &operator<<(int v) { return *this << (int64_t)v; }
    // Sends the row; the next arguments begin the next row.
    void Send();
    // Rows go through ReportError (for tests: both ways give one output).
    bool Slow() const { return slow; }

private:
    void Begin();

    Rh *rh;
    const ErrorId &id;
    bool slow = false;
    Error error;   // the slow way's row
    StrBuf code, fmt;
    std::vector<StrBuf> names;   // of the placeholders, in order
    std::vector<bool> unsent;    // names the marshalling leaves out
    size_t next = 0;
};
