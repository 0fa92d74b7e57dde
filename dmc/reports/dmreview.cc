// The review listings.
#include "dmc/reports/dmreview.h"

#include <algorithm>
#include <chrono>

#include "db/keepalive.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "map/viewmap.h"
#include "schema/dbpipe.h"
#include "schema/dbpipeprobe.h"
#include "schema/schemas.h"

namespace {

// The owner's row; an owner without one shows the name three times.
void OwnerOf(DbPipe *users, const StrPtr &name, DmrUser &out, Error *e) {
    DmrUser key;
    key.USuser.Set(name);
    users->Probe(&key);
    out = DmrUser();
    if (users->Fetch(&out, e)) return;
    // Cleared again in case the failed fetch left something behind. A fetch that failed with an
    // error also ends here, so callers must test e before using the row.
    out = DmrUser();
    out.USuser.Set(name);
    out.USemail.Set(name);
    out.USfullname.Set(name);
}

// The user rows of the names (sorted, each once), through the
// authorization table.
std::vector<DmrUser> UserRows(DmFileArgs &args, const std::vector<StrBuf> &names, Error *e) {
    std::vector<DmrUser> out;
    if (names.empty()) return out;
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    // The table is requested through the lock set before Lock is called, so that the lock covers
    // it.
    DbPipe *source = args.Services()->FetchAuthTable(ls, TBL_USER, e);
    std::unique_ptr<DbPipe> users(source ? new DbPipeProbe(*GetSchemas().user, source, "USuser") : nullptr);
    if (e->Test() || !ls.Lock(e)) return out;
    for (const StrBuf &n : names) {
        DmrUser u;
        OwnerOf(users.get(), n, u, e);
        // An error on one name discards the rows already read, so the result is complete or empty.
        if (e->Test()) return {};
        out.push_back(u);
    }
    return out;
}

}   // namespace

DmReviewData::DmReviewData(DmFileArgs &args, int first, int last, Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const int top = dm->GetCounterInt(StrRef("change"), 0, e);
    if (e->Test()) return;
    // The range is cut to what can exist: first 0 and last 500 with the counter at 120 become 1 to
    // 120. A range that is empty after this returns before any lock is taken.
    last = std::min(last, top);
    if (first < 1) first = 1;
    if (first > last) return;

    // No group limits on the locks; the walk itself is polled.
    DbLockSet ls(dm->Env());
    DbTable *changes = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    DbPipe *source = args.Services()->FetchAuthTable(ls, TBL_USER, e);
    std::unique_ptr<DbPipe> users(source ? new DbPipeProbe(*GetSchemas().user, source, "USuser") : nullptr);
    if (e->Test() || !ls.Lock(e)) return;
    // Taken right after the lock is granted, so the limit check below measures the time it has
    // been held and not the time spent waiting for it.
    const auto locked = std::chrono::steady_clock::now();

    // db.change sorts newest first: one walk from the last number down,
    // so the cost follows the changes in the range, not its width.
    DmrChange pos;
    // All key columns start at their lowest, and then the change number is set to the upper end of
    // the range.
    changes->Key()->SetLowest(&pos);
    pos.CHchange = last;
    DbCursor c(changes);
    c.Position(&pos);
    DmrChange ch;
    int64_t seen = 0;
    while (c.Next(&ch, e) && ch.CHchange >= first) {
        // Counts every change walked, listed or not, so a long run of pending changes is polled
        // too. The caller's connection is checked only if the time limit has not already failed.
        if (++seen % 1000 == 0 && caller) {
            auto held = std::chrono::steady_clock::now() - locked;
            caller->CheckLimit(DbKeepAlive::LockTime,
                               std::chrono::duration_cast<std::chrono::milliseconds>(held).count(), e);
            if (!e->Test()) caller->CheckAlive(e);
            if (e->Test()) break;
        }
        // Only changes with the submitted bit are listed; pending ones in the range are passed
        // over.
        if (ch.CHstatus & 0x01) {
            DmpReview r;
            r.change = ch;
            OwnerOf(users.get(), ch.CHuser, r.user, e);
            if (e->Test()) break;
            rows.push_back(r);
        }
        ch = DmrChange();
    }
    // A stopped walk lists nothing.
    if (e->Test()) {
        rows.clear();
        return;
    }
    // The walk ran downwards, so 9, 7, 4 is turned into 4, 7, 9.
    std::reverse(rows.begin(), rows.end());
}

// Returns the rows in the order the table gives them, which the constructor below relies on when
// it groups neighbouring rows by user. An error part way empties the result.
std::vector<DmrReview> DmReviewsData::ReadReviews(DmFileArgs &args, Error *e) {
    std::vector<DmrReview> out;
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    std::unique_ptr<DbPipe> reviews(args.Services()->FetchAuthTable(ls, TBL_REVIEW, e));
    if (e->Test() || !ls.Lock(e)) return out;
    DmrReview r;
    while (reviews->Fetch(&r, e)) {
        out.push_back(r);
        r = DmrReview();
    }
    if (e->Test()) out.clear();
    return out;
}

DmReviewsData::DmReviewsData(DmFileArgs &args, bool hasArg, int change, const StrPtr &client,
                             const std::vector<DmrReview> *given, Error *e) {
    Dm *dm = args.GetDm();
    // Lives as long as the constructor runs, because given may be pointed at it and the matching
    // loop refers to its rows.
    std::vector<DmrReview> read;
    if (!given) {
        read = ReadReviews(args, e);
        if (e->Test()) return;
        given = &read;
    }

    // The files to match: a client's opened files (of one change with
    // change), else a submitted change's revisions, those under the
    // argument when there is one; else the argument's map.
    std::vector<StrBuf> files;
    ViewMap *argMap = hasArg ? args.LimitLHS() : nullptr;
    const bool byFiles = !client.IsEmpty() || change;
    if (byFiles) {
        DbLockSet ls(dm->Env(), args.Caller());
        // Just one of the two tables is opened: the opened files when a client is named, otherwise
        // the change index.
        DbTable *wt = client.IsEmpty() ? nullptr : ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
        DbTable *cx = client.IsEmpty() ? ls.GetDb(TBL_REVCX, DbLockSet::READ) : nullptr;
        if (!ls.Lock(e)) return;
        if (wt) {
            StrBuf prefix;
            prefix << "//" << client << "/";
            DmScanPrefix(
                wt, &DmrWorking::WOcfile, prefix,
                [&](DmrWorking &w) {
                    // With a client, change 0 takes its opened files from all changes.
                    if ((!change || w.WOchange == change) && (!argMap || argMap->Check(LHS, w.WOdfile)))
                        files.emplace_back(w.WOdfile);
                    return true;
                },
                e);
        } else {
            DmrRevCx pos;
            cx->Key()->SetLowest(&pos);
            pos.RXchange = change;
            DbCursor c(cx);
            c.Position(&pos);
            DmrRevCx x;
            while (c.Next(&x, e) && x.RXchange == change) {
                if (!argMap || argMap->Check(LHS, x.RXdfile)) files.emplace_back(x.RXdfile);
                x = DmrRevCx();
            }
        }
        if (e->Test()) return;
    } else if (!argMap) {
        // Without a client, a change or an argument there is nothing to match, and the list stays
        // empty.
        return;
    }

    // Each user's review rows make one map; a user is listed once.
    std::vector<StrBuf> matched;
    for (size_t i = 0; i < given->size();) {
        const StrPtr &user = (*given)[i].RVuser;
        ViewMap map;
        // The inner loop takes in at least row i, so i = j always moves on. Rows for alice, alice,
        // bob give the groups 0 to 1 and 2.
        size_t j = i;
        for (; j < given->size() && !StrPtr::SCompare((*given)[j].RVuser, user); j++) {
            const DmrReview &r = (*given)[j];
            // Inserted in row order with flag 1 as an exclusion, since in a view a later line
            // overrides an earlier one.
            map.Insert(r.RVdfile, r.RVdfile, r.RVmapflag == 1 ? MapExclude : MapInclude);
        }
        bool hit = false;
        if (!byFiles) {
            // With only an argument there are no files to test, so it is enough that the user's
            // map and the argument's map have some path in common.
            hit = ViewMap::Overlaps(map, LHS, *argMap, LHS);
        } else {
            for (const StrBuf &f : files)
                if (map.Check(LHS, f)) {
                    hit = true;
                    break;
                }
        }
        if (hit) matched.emplace_back(user);
        i = j;
    }
    // unique removes only neighbouring duplicates, so the names are sorted first. This also
    // catches a user whose rows were not all together in given, and it sets the order of the final
    // list.
    std::sort(matched.begin(), matched.end(),
              [](const StrBuf &a, const StrBuf &b) { return StrPtr::SCompare(a, b) < 0; });
    matched.erase(std::unique(matched.begin(), matched.end(),
                              [](const StrBuf &a, const StrBuf &b) { return !StrPtr::SCompare(a, b); }),
                  matched.end());
    // The review and file tables are given back before db.user is read.
    rows = UserRows(args, matched, e);
}
