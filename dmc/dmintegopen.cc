/*
 * Picks the from and to revisions for a working file; StartSelf spans one step, so revision 5
 * gives 4 to 5.
 */
#include "dmc/dmintegopen.h"

void DmIntegOpen::Start(DmrWorking *w, const DmrRev *r) {
    working = w;
    revision = r;
    selfMode = 0;
    // Action 8 starts from WOhrev, other actions from WOwrev.
    fromRev = w->WOaction == 8 ? w->WOhrev : w->WOwrev;
    toRev = r->RErev;
}

void DmIntegOpen::StartSelf(DmrWorking *w, const DmrRev *r) {
    working = w;
    revision = r;
    selfMode = 1;
    toRev = r->RErev;
    fromRev = toRev - 1;
}

int DmIntegOpen::Fetch(void *, Error *) { return 0; }
void DmIntegOpen::FollowMoves(DmFileArgs *, std::vector<DmrResolve> &, Error *) {}
void NoteTypeChange(DmrResolve &, DmrWorking &, const DmrRev &, Error *) {}
