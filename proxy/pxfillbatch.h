// PxFillBatch: the cache files one connection's faults filled, made durable
// together (one flush batch), and the pdb.lbr claims of their revisions,
// given up only after that, all in one commit. Another process never finds
// a claim gone while the file it names could still be lost, and a batch's
// claims cost one commit of the table instead of one each.
#pragma once

#include <memory>
#include <vector>

#include "lbr/lbrflush.h"
#include "lbr/lbrstatus.h"
#include "support/error.h"

class PxFillBatch {
public:
    explicit PxFillBatch(LbrStatus *table) : status(table) {}
    // Flushes what is left (a failure is lost: call Flush).
    ~PxFillBatch();
    PxFillBatch(const PxFillBatch &) = delete;
    PxFillBatch &operator=(const PxFillBatch &) = delete;

    // Where the fills check their cache files in.
    LbrFlushBatch *Files();
    // The claim of a revision whose fill went into the batch (or ended
    // without a file): given up with the batch, at once when no file waits
    // (a kind checked in at once, or the batch just flushed itself).
    void Hold(const LbrStatusEntry &row);
    // Makes the files durable, then gives up in one commit the held claims
    // this process still owns (a private fault of a revision another
    // process claimed leaves that claim alone). A failed flush is reported,
    // those files are not cached, and the next fill starts a new batch;
    // their claims go all the same, so that the revisions are fetched anew.
    void Flush(Error *e);
    // A fill of the batch waits to take this archive's place.
    bool Waiting(const char *archive) const;

private:
    void GiveUpClaims(Error *e);

    LbrStatus *status;
    std::unique_ptr<LbrFlushBatch> files;
    std::vector<LbrStatusEntry> claims;
};
