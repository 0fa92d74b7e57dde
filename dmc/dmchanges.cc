/*
 * Collects changelists into memory while a lock set is held, so that callers can step through them
 * later without touching the tables. With an argument, the change numbers come from the revisions
 * it matches; without one, the change table itself is scanned. Both routes pass each row through
 * Wanted and then Visible. Files are loaded after the rows have their final order, because the
 * file lists are matched to rows by index.
 */
#include "dmc/dmchanges.h"

#include <algorithm>
#include <memory>
#include <set>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmpiperev.h"
#include "dmc/dmreportfiles.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"

DmChangesData::DmChangesData(DmFileArgs &fileArgs, const DmChangesQuery &query, Error *e)
    : q(query), args(fileArgs) {
    // "-bob" excludes user bob, while a lone "-" is too short and is compared as an ordinary name.
    // A name that fails validation leaves the result empty with the error set.
    if (q.user && q.userName.Length() > 1 && q.userName.Text()[0] == '-') {
        excluding = true;
        exclude.Set(q.userName.Text() + 1);
        DmvValidateName(exclude, 0x4F, e);
        if (e->Test()) return;
    }
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *ct = ls.GetDb(TBL_CHANGE, DbLockSet::PEEK);
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::PEEK);
    // The revision and working tables join the lock set only when files will be loaded, so a plain
    // listing does not hold them.
    DbTable *rt = q.showFiles ? ls.GetDb(TBL_REV, DbLockSet::PEEK) : nullptr;
    DbTable *wt = q.showFiles ? ls.GetDb(dm->WorkingTable(), DbLockSet::PEEK) : nullptr;
    std::unique_ptr<DbPipe> revs;
    if (q.hasArg) {
        ViewMap *map = args.ArgLimit();
        // A missing or empty map gives no changes and sets no error.
        if (!map || !map->Count()) return;
        int flags = q.ignoreChangeView ? DMA_NO_CHANGEVIEW : 0;
        revs.reset(DmOpenAccessPipe(ls, args, args, map, flags, DMK_ALL));
        if (!revs) return;
    }
    if (!ls.Lock(e)) return;

    // Returns false to end the caller's scan. A hidden row does not end it unless reading failed.
    // The limit is not applied with reverse, because stopping a newest-first scan early would lose
    // the oldest rows.
    auto keep = [&](DmrChange &row) -> bool {
        if (!Wanted(row)) return true;
        if (!Visible(args, row, cx, e)) return !e->Test();
        rows.push_back(std::move(row));
        return !(q.max > 0 && !q.reverse && (int)rows.size() >= q.max);
    };

    if (revs) {
        // The changes of the argument's revisions, newest first; pending
        // changes touch no revision and so never appear here.
        std::set<int, std::greater<int>> changes;
        DmrRev r;
        while (revs->Fetch(&r, e)) {
            // The set removes duplicates and sorts downward: revisions from changes 12, 15 and 12
            // are visited as 15, then 12.
            changes.insert(r.REchange);
            r = DmrRev();
        }
        if (e->Test()) return;
        for (int n : changes) {
            // Numbers only fall from here on, so the first one below the minimum ends the loop.
            if (n < q.minChange) break;
            DmrChange row;
            row.CHchange = n;
            // A revision may name a change that has no row; it is skipped, and only a real error
            // stops.
            if (ct->Get(&row, e) <= 0) {
                if (e->Test()) return;
                continue;
            }
            if (!keep(row)) break;
        }
        if (!e->Test() && q.showFiles) LoadFiles(cx, rt, wt, e);
        return;
    }

    // db.change is kept newest first.
    DbCursor cur(ct);
    DmrChange row;
    while (cur.Next(&row, e)) {
        if (row.CHchange < q.minChange) break;
        if (!keep(row)) break;
        // Starts from a fresh row, since keep may have moved the old one away.
        row = DmrChange();
        if (e->GetSeverity() > E_WARN) break;
    }
    if (e->Test()) return;
    if (q.reverse) std::reverse(rows.begin(), rows.end());
    if (q.showFiles) LoadFiles(cx, rt, wt, e);
}

// Fills files[i] for rows[i]. The access map applies to both kinds of change, the argument's map
// only if there was an argument. An error stops the loop and leaves the remaining lists empty.
void DmChangesData::LoadFiles(DbTable *revcx, DbTable *rev, DbTable *working, Error *e) {
    ViewMap *limit = q.hasArg ? args.ArgLimit() : nullptr;
    ViewMap *access = args.AccessMap();
    files.resize(rows.size());
    for (size_t i = 0; i < rows.size() && !e->Test(); i++) {
        const DmrChange &row = rows[i];
        if (row.CHstatus & ST_SUBMITTED) {
            DmChangeRevisions(revcx, rev, row.CHchange, access, limit, 0, files[i], e);
            continue;
        }
        std::vector<DmrWorking> opened;
        DmChangeOpened(working, row, access, limit, 0, opened, e);
        for (const DmrWorking &w : opened) {
            DmrRev r;
            r.REdfile.Set(w.WOdfile);
            r.RErev = w.WOwrev;
            r.REtype = w.WOtype;
            r.REaction = w.WOaction;
            r.REchange = w.WOchange;
            files[i].push_back(std::move(r));
        }
    }
}

bool DmChangesData::Wanted(const DmrChange &row) const {
    // SCompare returns 0 for equal names, so a nonzero result means a different client.
    if (q.client && StrPtr::SCompare(row.CHclient, q.clientName)) return false;
    if (q.user) {
        if (excluding) {
            if (!StrPtr::SCompare(row.CHuser, exclude)) return false;
        } else if (StrPtr::SCompare(row.CHuser, q.userName)) {
            return false;
        }
    }
    // A row with only the shelved bit, 0x02, passes status 0 and 2 and fails 1. A submitted row
    // passes only 1, or -1, which tests nothing.
    bool submitted = row.CHstatus & ST_SUBMITTED;
    if (q.status == 0 && submitted) return false;
    if (q.status == 1 && !submitted) return false;
    if (q.status == 2 && (submitted || !(row.CHstatus & ST_SHELVED))) return false;
    return true;
}

// Another user's restricted change shows only when one of its files can
// be seen (pending ones never).
bool DmChangesData::Visible(DmFileArgs &fileArgs, const DmrChange &row, DbTable *cx, Error *e) {
    if (q.force || !(row.CHstatus & ST_RESTRICTED)) return true;
    if (fileArgs.Caller() && !StrPtr::SCompare(row.CHuser, fileArgs.Caller()->user.USuser)) return true;
    if (!(row.CHstatus & ST_SUBMITTED)) return false;
    ViewMap *access = fileArgs.AccessMap();
    // With no access map nothing limits the files, so the change is shown.
    if (!access) return true;
    DmrRevCx pos;
    pos.RXchange = row.CHchange;
    DbCursor cur(cx);
    // Positioned by change number alone, the cursor starts at that change's first file; the first
    // row of another change ends the search.
    cur.Position(&pos);
    DmrRevCx x;
    while (cur.Next(&x, e)) {
        if (x.RXchange != row.CHchange) break;
        if (access->Check(0, x.RXdfile)) return true;
        x = DmrRevCx();
    }
    return false;
}

// The long text is read into the member desc, so the returned reference lasts only until the next
// call. If that read fails, its error is dropped and the text in the row is used instead.
const StrPtr &DmChangesData::Description(const DmrChange &row) {
    if (!q.longDesc) return row.CHdesc;
    desc = DmrDesc();
    desc.DEkey = row.CHkey;
    Error de;
    if (args.GetDm()->GetDesc(desc, 1, &de) > 0 && !de.Test()) return desc.DEdesc;
    return row.CHdesc;
}
