// LbrRcs: revisions kept in RCS files ("P,v"), written with author "q9",
// state "Exp" and empty logs. A read open parses the archive up to the
// wanted revision and checks it out; a write collects the new text in a
// temporary file and the archive is rewritten once, at check-in. The
// first trunk revision of an archive not made yet is written straight
// into the new archive's copy beside it (one file made, nothing removed);
// its date is then that of the open. Should another writer make the
// archive meanwhile, the text is taken back out of that copy and checked
// in the usual way.
#pragma once

#include <memory>

#include "lbr/lbr.h"
#include "lbr/rcsdump.h"
#include "lbr/rcsrev.h"

class LbrRcs : public Lbr {
public:
    LbrRcs(const StrPtr &f, const StrPtr &r) : Lbr(f, r) {}
    ~LbrRcs() override;

    int Open(int mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int Exists() override;
    void SetModTime(int t) override { modTime = t; }
    void Checkin(Error *e) override;
    void CheckinInto(LbrFlushBatch *batch, Error *e) override;
    int ModTime(Error *e) override;
    void Delete(Error *e) override;
    const char *FileName() override;
    // The archive's history as metadata records on standard output.
    void DumpMetadata(Error *e) { RcsDumpMetadata(file, foldCase, e); }

private:
    void FreeRead();
    // Opens the new archive's copy for the text when this revision can be
    // the archive's first; false to write the usual way.
    bool OpenStream(Error *e);
    // The streamed text back in temp (the archive was made meanwhile).
    void Unstream(Error *e);

    std::unique_ptr<FileSys> temp;
    std::unique_ptr<FileSys> stream;   // the new archive's copy, written through
    std::unique_ptr<RcsVfile> vfile;
    std::unique_ptr<RcsArchive> archive;
    std::unique_ptr<RcsCkout> ckout;
    int modTime = 0;
    std::unique_ptr<RcsVfile> nameCache;
    StrBuf nameText;
};
