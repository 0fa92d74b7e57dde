// Revisions of the spec depot's form files. Kept apart from the other
// revision operations: it needs the view maps of the protections code.
#include <cstring>
#include <ctime>
#include <memory>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/forms/dmspecrev.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"

// Adds the next revision of dfile, reading the newest stored one and writing its successor under
// one write lock, so two callers cannot pick the same number. When it returns before the Put, on
// an error or a repeated delete, out keeps what the caller passed in.
void Dm::PutSpecRev(DmAction action, const StrPtr &dfile, const StrPtr &afile, DmrRev &out, const unsigned char *digest,
                    int64_t size, Error *e) {
    DbLockSet ls(env);
    ls.GetDb(viewTable, DbLockSet::READ);
    DbTable *sx = ls.GetDb(TBL_REVSX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    std::unique_ptr<ViewMap> typemap(GetView(StrRef("typemap"), e));
    if (e->Test()) return;

    // The newest revision sorts first (revisions descend).
    DmrRev pos;
    sx->Key()->SetLowest(&pos);
    pos.REdfile.Set(dfile);
    DbCursor c(sx);
    c.Position(&pos);
    DmrRev prev;
    // With no stored revision the file counts as deleted at revision 0, so a first save becomes an
    // add at revision 1.
    int prevRev = 0;
    DmAction prevAction = ActDelete;
    if (c.Next(&prev, e) && !StrPtr::SCompare(prev.REdfile, dfile)) {
        prevRev = prev.RErev;
        prevAction = prev.REaction;
    }
    if (e->Test()) return;

    int type = -1;
    StrBuf text;
    if (typemap && typemap->Translate(LHS, dfile, text)) {
        Error te;
        DmvFileType::ParseFull(type, text, &te);
        if (te.Test()) type = -1;
    }
    // A path without a typemap match and a mapped type that does not parse both end up as ctext;
    // neither fails the save.
    if (type < 0) {
        Error te;
        DmvFileType::ParseFull(type, StrRef("ctext"), &te);
    }

    bool wantDelete = DmActionDeletes(action), wasDeleted = DmActionDeletes(prevAction);
    if (wantDelete && wasDeleted) return;

    out = DmrRev();
    out.REdfile.Set(dfile);
    out.RErev = prevRev + 1;
    out.REtype = type;
    out.REatype = type;
    // Of the caller's action only its being a delete matters here: a save on top of a delete is an
    // add, another save an edit.
    out.REaction = wasDeleted ? ActAdd : wantDelete ? ActDelete : ActEdit;
    out.REchange = 0;
    out.REdate = out.REmodtime = (int32_t)time(nullptr);
    if (digest) memcpy(out.REdigest, digest, sizeof out.REdigest);
    out.REsize = size;
    out.REafile.Set(afile);
    out.REarev.Set("1.");
    out.REarev.Append(out.RErev);
    sx->Put(&out, e);
}

std::vector<DmrRev> DmMarkSpecRevsPurged(Dm *dm, const DmrRev &newRev, Error *e) {
    std::vector<DmrRev> purge;
    auto kept = [](const DmrRev &r) {
        int storage = r.REatype & DmvFileType::StorageMask;
        return (r.REtype & 0x80) && ((r.REatype & 0x80) || storage == 4 || storage == 6);
    };
    if ((newRev.REaction != ActEdit && newRev.REaction != ActInteg) || !kept(newRev)) return purge;
    // One more than the number kept, because the countdown drops before it is tested. With 3 kept
    // it starts at 4: the newest three rows, newRev being the first, leave 3, 2 and 1, and the
    // fourth reaches 0 and is purged.
    int countdown = DmvFileType::StoredRevisions(newRev.REtype & DmvFileType::CountMask) + 1;

    DbLockSet ls(dm->Env());
    DbTable *sx = ls.GetDb(TBL_REVSX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return purge;
    DmrRev pos;
    sx->Key()->SetLowest(&pos);
    pos.REdfile.Set(newRev.REdfile);
    DbCursor c(sx);
    c.Position(&pos);
    DmrRev r;
    while (c.Next(&r, e)) {
        if (StrPtr::SCompare(r.REdfile, newRev.REdfile)) break;
        if (!kept(r)) break;
        // An add among the revisions to keep, or a delete beyond them, ends the walk: what is
        // older belongs to an earlier life of the file.
        if (--countdown > 0) {
            if (DmActionAdds(r.REaction)) break;
        } else {
            if (DmActionDeletes(r.REaction)) break;
            purge.push_back(r);
        }
        r = DmrRev();
    }
    // Rows are changed after the walk, so a read error leaves the table as it was.
    if (e->Test()) return {};
    for (DmrRev &p : purge) {
        p.REaction = ActPurge;
        sx->Put(&p, e);
        if (e->Test()) return {};
    }
    return purge;
}
