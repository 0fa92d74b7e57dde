/*
 * Makes the resolve record for a file open at one revision while another is wanted, and adjusts it
 * for moves and type changes. Start keeps pointers to both its arguments, so they must stay valid
 * until Fetch has run, and Fetch may change the working row. FollowMoves later redirects the
 * records that carry state bit 0x100, which Fetch sets when the wanted revision is a move delete.
 */
#include "dmc/integ/dmintegopen.h"

#include <algorithm>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dmc/submit/dmsubmitint.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "support/tunables.h"

void DmIntegOpen::Start(DmrWorking *w, const DmrRev *r) {
    working = w;
    revision = r;
    fromRev = w->WOaction == ActMoveAdd ? w->WOhrev : w->WOwrev;
    toRev = r->RErev;
}

int DmIntegOpen::Fetch(void *out, Error *) {
    if (!working || fromRev == toRev) return 0;
    DmrResolve &r = *static_cast<DmrResolve *>(out);
    DmrWorking &w = *working;
    r = DmrResolve();
    r.RStfile.Set(w.WOcfile);
    // Open at 3 with 7 wanted gives the source range 3 to 7 and base 3; for an added file the base
    // becomes 0 below.
    r.RSsfrev = fromRev;
    r.RSefrev = toRev;
    r.RSstrev = r.RSetrev = 0;
    r.RShow = HowIgnored;
    r.RSstate = 1;
    const StrPtr &from = w.WOaction == ActMoveAdd ? w.WOmfile : w.WOdfile;
    r.RSffile.Set(from);
    r.RSbfile.Set(from);
    r.RSbrev = fromRev;
    if (w.WOaction == ActAdd) {
        // Resolving against a revision someone else added: it is an edit now.
        w.WOaction = ActEdit;
        r.RSbrev = 0;
    }
    if (DmActionDeletes(w.WOaction)) return 0;
    if (revision->REaction == ActMoveDelete) {
        r.RSstate |= 0x100;
        movedCount++;
    }
    // Disarmed, so a second Fetch gives nothing until the next Start.
    working = nullptr;
    return 1;
}

void DmIntegOpen::FollowMoves(DmFileArgs *args, std::vector<DmrResolve> &records, Error *e) {
    // The records may come from other rows than this one's (sync makes
    // one pipe per file): their own move bit says which to follow.
    if (std::none_of(records.begin(), records.end(), [](const DmrResolve &r) { return (r.RSstate & 0x100) != 0; }))
        return;
    Dm *dm = args->GetDm();
    DbLockSet ls(dm->Env());
    DbTable *integ = ls.GetDb(TBL_INTEGED, DbLockSet::PEEK);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    Error le;
    if (!ls.Lock(&le)) return;
    ViewMap *access = args->AccessMap();
    for (DmrResolve &r : records) {
        if (!(r.RSstate & 0x100)) continue;
        for (const DmrInteged &i : DmRowsUnder(integ, r.RSffile, &DmrInteged::INtfile, e)) {
            // The move's row ends one revision before the deletion: for RSefrev 5 it must end at
            // 4. The record takes that row's source file and range, while its base stays on the
            // old file.
            if ((i.INhow != HowMovedInto && i.INhow != HowMovedIntoUndone) || i.INetrev != r.RSefrev - 1) continue;
            r.RSffile.Set(i.INffile);
            r.RSsfrev = i.INsfrev;
            r.RSefrev = i.INefrev;
            // The range end is raised to a later revision only where the access map admits the
            // file.
            if (!access || access->Check(0, i.INffile)) {
                std::vector<DmrRev> revs = DmRowsUnder(rev, i.INffile, &DmrRev::REdfile, e);
                if (!revs.empty() && revs.front().RErev > r.RSefrev) r.RSefrev = revs.front().RErev;
            }
            break;
        }
        if (e->Test()) return;
    }
}

void NoteTypeChange(DmrResolve &r, DmrWorking &w, const DmrRev &rev, Error *) {
    if (StrPtr::SCompare(r.RStfile, w.WOcfile)) return;
    if (w.WOtraitlot != rev.REtraitlot && Tunables::Get(TN_DM_RESOLVE_ATTRIB)) r.RSstate |= 0x400;
    int kind = rev.REtype & 0x10d0000;
    bool unicode = kind == 0x80000 || kind == 0x1040000 || kind == 0x1080000;
    if (((w.WOstatus >> 24) & 0x7f) != ((rev.REalazy >> 24) & 0x7f) && unicode && Tunables::Get(TN_SERVER_FILECHARSET))
        r.RSstate |= 0x1000;
    if (w.WOtype != rev.REtype) {
        // A type of the same kind is left to the resolve through bit 4; otherwise the working row
        // takes the revision's type at once.
        if (DmvFileType::SameKind(w.WOctype, rev.REtype)) r.RSstate |= 4;
        else w.WOtype = rev.REtype;
    }
}
