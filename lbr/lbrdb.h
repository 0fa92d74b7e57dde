// LbrDb: revisions kept whole as rows of the small table "tiny.db" in the
// server root (current directory), key "file/rev", value the content. The
// table is not journalled; each operation opens it, locks it for the one
// get, put or delete, and closes it again. Reading before the file exists
// finds nothing and creates nothing.
#pragma once

#include "lbr/lbr.h"

class LbrDb : public Lbr {
public:
    LbrDb(const StrPtr &file, const StrPtr &rev);

    int Open(int mode, Error *e) override;
    void Write(const char *data, int length, Error *) override { content.Append(data, length); }
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *) override { isOpen = 0; }
    int Exists() override { return 1; }
    void Checkin(Error *e) override;
    void Delete(Error *e) override;

private:
    void MakeKey();

    StrBuf key;
    StrBuf content;
    int readPos = 0;
};
