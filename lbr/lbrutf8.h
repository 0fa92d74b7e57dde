// LbrUTF8: content of an inner handle for clients that keep UTF-8 files
// with a byte order mark. Reading delivers the mark EF BB BF before the
// content; writing checks that the content is valid UTF-8 and drops a
// leading mark. A character split between two writes is kept for the next.
#pragma once

#include <memory>
#include <vector>

#include "lbr/lbr.h"

class CharSetCvtUTF8UTF8;

class LbrUTF8 : public Lbr {
public:
    // Takes ownership of the inner handle.
    LbrUTF8(Lbr *inner, int addMark);
    ~LbrUTF8() override;

    int Open(int mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int Exists() override { return inner->Exists(); }
    void SetModTime(int t) override { inner->SetModTime(t); }
    void Checkin(Error *e) override;
    void CheckinInto(LbrFlushBatch *batch, Error *e) override;
    int ModTime(Error *e) override { return inner->ModTime(e); }
    void Delete(Error *e) override { inner->Delete(e); }

private:
    void Failed(Error *e);

    Lbr *inner;
    int addMark;
    int markSent = 0;   // bytes of the mark already delivered
    int mode = 0;
    std::unique_ptr<CharSetCvtUTF8UTF8> cvt;
    std::vector<char> buffer;
    StrBuf pending;
    bool failed = false;   // the content written was not valid UTF-8
};
