// DmIntegOpen: the one-row pipe that makes the resolve record of a file
// open at an older revision than the one being synced or submitted. Each
// Start arms one row; FollowMoves runs once after all rows
// are collected and carries records whose source was moved away over to
// the file it moved into. NoteTypeChange marks on a resolve record the
// type, attribute and character-set differences the resolve must carry.
#pragma once

#include <vector>

#include "schema/dbpipe.h"
#include "schema/dmrrows.h"
#include "support/error.h"

class DmFileArgs;

class DmIntegOpen : public DbPipe {
public:
    DmIntegOpen() = default;

    void Start(DmrWorking *w, const DmrRev *r);
    // Row: a DmrResolve. At most one row per Start.
    int Fetch(void *row, Error *e) override;
    void Release() override {}
    int InMemory(Error *) override { return 0; }
    const ErrorId *Reason(int) override { return nullptr; }

    void FollowMoves(DmFileArgs *args, std::vector<DmrResolve> &records, Error *e);
    int MovedCount() const { return movedCount; }

private:
    DmrWorking *working = nullptr;
    const DmrRev *revision = nullptr;
    int fromRev = 0, toRev = 0;
    int movedCount = 0;
};

// Tunables it reads: "dm.resolve.attrib" (default 1), "server.filecharset"
// (default 0).
void NoteTypeChange(DmrResolve &r, DmrWorking &w, const DmrRev &rev, Error *e);
