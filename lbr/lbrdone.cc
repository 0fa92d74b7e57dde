/*
 * Settles a batch of transfers in a fixed order: flush the archives, check those that arrived
 * whole, then commit all outcomes together. A flush failure outranks a failed check, and that a
 * failed commit, in what Finish reports.
 */
#include "lbr/lbrdone.h"

LbrDoneBatch::~LbrDoneBatch() {
    Error e;
    Finish(&e);
}

void LbrDoneBatch::Done(const LbrStatusEntry &row, const Error &failure) { outcomes.push_back({row, failure}); }

void LbrDoneBatch::Finish(Error *e) {
    Error flushed;
    // Runs even with no outcome waiting, since archives may have joined the batch without a Done.
    archives.Flush(&flushed);
    if (outcomes.empty()) {
        if (flushed.Test()) *e = flushed;
        return;
    }
    Error checked;
    for (Outcome &o : outcomes) {
        if (o.failure.Test()) continue;
        if (flushed.Test()) {
            o.failure = flushed;
        } else if (check) {
            check(o.row, &o.failure);
            if (o.failure.Test() && !checked.Test()) checked = o.failure;
        }
    }
    Error recorded;
    if (status && status->Hold(&recorded, false)) {
        for (Outcome &o : outcomes) {
            Error de(o.failure);
            status->Do(LS_DONE, o.row, &de);
        }
        status->Commit(&recorded);
    }
    outcomes.clear();
    if (flushed.Test()) *e = flushed;
    else if (checked.Test()) *e = checked;
    else if (recorded.Test()) *e = recorded;
}
