// LbrKeyed: expands RCS-style keywords ("$Id$" into "$Id: value $") in the
// content of an inner handle, on reading and on writing alike.
//
// A "$" opens a candidate; the text up to the next "$" on the same line is
// collected. When its name (up to the first ":" or the closing "$") is a
// keyword of the dictionary, the candidate is replaced by "name: value $"
// (or "name$" for an empty value); otherwise it passes unchanged and its
// closing "$" may open the next candidate. A newline or NUL before the
// closing "$" ends a candidate unchanged, so keywords never span lines.
// Candidates longer than lbr.rcs.maxlen fail.
#pragma once

#include <vector>

#include "lbr/lbr.h"

class LbrKeyed : public Lbr {
public:
    // Takes ownership of both the inner handle and the dictionary.
    LbrKeyed(Lbr *inner, StrDict *keywords);
    ~LbrKeyed() override;

    int Open(int mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int Exists() override { return inner->Exists(); }
    void SetModTime(int t) override { inner->SetModTime(t); }
    void Checkin(Error *e) override { inner->Checkin(e); }
    void CheckinInto(LbrFlushBatch *batch, Error *e) override { inner->CheckinInto(batch, e); }
    int ModTime(Error *e) override { return inner->ModTime(e); }
    void Delete(Error *e) override { inner->Delete(e); }
    const char *FileName() override { return inner->FileName(); }

private:
    enum { COPY = 0, COLLECT = 1, EMIT = 2 };
    // Moves bytes from the input window to the output window.
    void Step(Error *e);
    void Flush(Error *e);

    Lbr *inner;
    int mode = 0;
    StrDict *keywords;
    int state = COPY;
    int emit = 0;
    const char *in = nullptr, *inEnd = nullptr;
    char *out = nullptr, *outEnd = nullptr;
    StrBuf pending;
    StrBuf keyword;
    std::vector<char> buffer;
    bool innerEnded = false;
};
