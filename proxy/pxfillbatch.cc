#include "proxy/pxfillbatch.h"

#include <unistd.h>

PxFillBatch::~PxFillBatch() {
    Error e;
    Flush(&e);
}

LbrFlushBatch *PxFillBatch::Files() {
    if (!files) files = std::make_unique<LbrFlushBatch>();
    return files.get();
}

void PxFillBatch::Hold(const LbrStatusEntry &row) {
    claims.push_back(row);
    if (!files || !files->Size()) {
        Error e;
        GiveUpClaims(&e);
    }
}

void PxFillBatch::Flush(Error *e) {
    if (files && files->Size()) {
        Error fe;
        files->Flush(&fe);
        if (fe.Test()) {
            *e = fe;
            files.reset();
        }
    }
    Error ge;
    GiveUpClaims(&ge);
    if (!e->Test() && ge.Test()) *e = ge;
}

bool PxFillBatch::Waiting(const char *archive) const { return files && archive && files->Holds(StrRef(archive)); }

void PxFillBatch::GiveUpClaims(Error *e) {
    if (claims.empty() || !status) {
        claims.clear();
        return;
    }
    // One write lock and one commit for the lot; each row is read under it
    // to see whose it is now.
    if (status->Hold(e, false)) {
        const int me = (int)getpid();
        for (LbrStatusEntry &row : claims) {
            LbrStatusEntry now;
            now.file.Set(row.file);
            now.rev.Set(row.rev);
            now.type = row.type;
            Error pe, de;
            if (status->TransferPending(now, &pe) == 1 && now.who == me) status->Do(LS_DONE, row, &de);
        }
        status->Commit(e);
    }
    claims.clear();
}
