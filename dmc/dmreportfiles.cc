/*
 * Collects report rows from the database: the revisions a change made, the files opened in it, and
 * the revision before a given one. The two list functions append to out what passes both maps, and
 * stop at max rows or at the end of their key range; a null map lets everything through. Rows
 * found before a failure stay in out.
 */
#include "dmc/dmreportfiles.h"

#include "db/table.h"
#include "map/viewmap.h"

namespace {

bool Mapped(ViewMap *access, ViewMap *limit, const StrPtr &file) {
    return (!access || access->Check(0, file)) && (!limit || limit->Check(0, file));
}

}   // namespace

void DmChangeRevisions(DbTable *revcx, DbTable *rev, int change, ViewMap *access, ViewMap *limit, int max,
                       std::vector<DmrRev> &out, Error *e) {
    DmrRevCx pos;
    pos.RXchange = change;
    DbCursor cur(revcx);
    cur.Position(&pos);
    DmrRevCx x;
    size_t start = out.size();
    while (cur.Next(&x, e) && x.RXchange == change) {
        // Counting from start makes max a limit on this call's rows, not on what out already held;
        // zero or less means no limit.
        if (max > 0 && (int)(out.size() - start) >= max) break;
        if (Mapped(access, limit, x.RXdfile)) {
            DmrRev r;
            r.REdfile.Set(x.RXdfile);
            r.RErev = x.RXrev;
            if (rev->Get(&r, e) > 0) out.push_back(std::move(r));
            if (e->Test()) return;
        }
        x = DmrRevCx();
    }
}

void DmChangeOpened(DbTable *working, const DmrChange &change, ViewMap *access, ViewMap *limit, int max,
                    std::vector<DmrWorking> &out, Error *e) {
    DmrWorking pos;
    StrBuf prefix;
    prefix << "//" << change.CHclient << "/";
    pos.WOcfile.Set(prefix);
    DbCursor cur(working);
    cur.Position(&pos);
    DmrWorking w;
    size_t start = out.size();
    while (cur.Next(&w, e)) {
        if (StrPtr::SCompareN(prefix, w.WOcfile)) break;
        if (w.WOchange == change.CHchange && Mapped(access, limit, w.WOdfile)) {
            if (max > 0 && (int)(out.size() - start) >= max) break;
            out.push_back(std::move(w));
        }
        w = DmrWorking();
    }
}

void DmPriorRevision(DbTable *rev, const DmrRev &r, DmrRev &prior, Error *e) {
    prior = DmrRev();
    if (r.RErev <= 1) return;
    DmrRev key;
    key.REdfile.Set(r.REdfile);
    // Revisions of a file sort newest first, so if #4 is missing below #5 the cursor lands on #3.
    key.RErev = r.RErev - 1;
    DbCursor rc(rev);
    rc.Position(&key);
    if (!rc.Next(&prior, e) || StrPtr::SCompare(prior.REdfile, r.REdfile)) prior = DmrRev();
}
