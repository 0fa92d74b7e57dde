/*
 * Collects the files of a change from the different places they are stored: submitted revisions
 * through the change index, opened files by client prefix, shelved files by a prefix made of the
 * change number, and task stream revisions by the stream's path. The submitted and opened readers
 * stream rows to a callback, and their vector versions only add a collecting one. Shelved files
 * are gathered, sorted and then cut to the maximum, while the stream scan deals rows out to lists
 * by change. Tables are passed in and not locked here, so the caller must have them ready to read.
 */
#include "dmc/reports/dmreportfiles.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "db/dbarray.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "map/viewmap.h"

namespace {

// A null map lets every file through; when both maps are given, a file must be in both.
bool Mapped(ViewMap *access, ViewMap *limit, const StrPtr &file) {
    return (!access || access->Check(0, file)) && (!limit || limit->Check(0, file));
}

}   // namespace

void DmEachChangeRevision(DbTable *revcx, DbTable *rev, int change, ViewMap *access, ViewMap *limit, int max,
                          const std::function<bool(DmrRev &)> &each, Error *e) {
    DmrRevCx pos;
    pos.RXchange = change;
    DbCursor cur(revcx);
    cur.Position(&pos);
    DmrRevCx x;
    int given = 0;
    while (cur.Next(&x, e) && x.RXchange == change) {
        // given counts rows handed out, not index rows read. With max 2 and files a, b, c, d of
        // which a is unmapped, b and c are given and the walk stops at d before its db.rev row is
        // read.
        if (max > 0 && given >= max) break;
        if (Mapped(access, limit, x.RXdfile)) {
            DmrRev r;
            r.REdfile.Set(x.RXdfile);
            r.RErev = x.RXrev;
            // An index row without a revision row is passed over and does not count towards max.
            if (rev->Get(&r, e) > 0) {
                given++;
                if (!each(r)) return;
            }
            if (e->Test()) return;
        }
        x = DmrRevCx();
    }
}

void DmChangeRevisions(DbTable *revcx, DbTable *rev, int change, ViewMap *access, ViewMap *limit, int max,
                       std::vector<DmrRev> &out, Error *e) {
    DmEachChangeRevision(
        revcx, rev, change, access, limit, max,
        [&](DmrRev &r) {
            // Moving is fine because the row is a local of the streaming loop, which does not use
            // it after the callback.
            out.push_back(std::move(r));
            return true;
        },
        e);
}

void DmEachChangeOpened(DbTable *working, const DmrChange &change, ViewMap *access, ViewMap *limit, int max,
                        const std::function<bool(DmrWorking &)> &each, Error *e) {
    StrBuf prefix;
    // The closing slash keeps other clients out: "//ws/" does not match files of a client "ws2".
    prefix << "//" << change.CHclient << "/";
    int given = 0;
    DmScanPrefix(
        working, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            // Returning true goes on to the next row and false ends the scan. The filter runs
            // before the maximum is tested, so rows of other changes do not count.
            if (w.WOchange != change.CHchange || !Mapped(access, limit, w.WOdfile)) return true;
            if (max > 0 && given >= max) return false;
            given++;
            return each(w);
        },
        e);
}

void DmChangeOpened(DbTable *working, const DmrChange &change, ViewMap *access, ViewMap *limit, int max,
                    std::vector<DmrWorking> &out, Error *e) {
    DmEachChangeOpened(
        working, change, access, limit, max,
        [&](DmrWorking &w) {
            out.push_back(std::move(w));
            return true;
        },
        e);
}

namespace {

// In depot-file order, at most max of them.
void TakeShelved(std::vector<std::pair<DmrRev, DmrWorking>> &found, int max, std::vector<DmrRev> &out,
                 std::vector<DmrWorking> *opened) {
    // The rows arrive in the order of their "//change/" paths, so they are sorted by depot file
    // first. Cutting to max before the sort would keep the wrong files.
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return StrPtr::SCompare(a.first.REdfile, b.first.REdfile) < 0; });
    if (max > 0 && (int)found.size() > max) found.resize((size_t)max);
    for (auto &[r, ow] : found) {
        out.push_back(std::move(r));
        // Pushed in step with out, so the n-th opened row added belongs to the n-th revision
        // added.
        if (opened) opened->push_back(std::move(ow));
    }
}

}   // namespace

void DmShelvedRevisions(DbTable *workingx, DbTable *revsh, int change, ViewMap *access, ViewMap *limit, int max,
                        std::vector<DmrRev> &out, std::vector<DmrWorking> *opened, Error *e) {
    StrBuf prefix;
    prefix << "//" << change << "/";
    std::vector<std::pair<DmrRev, DmrWorking>> found;
    DmScanPrefix(
        workingx, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            if (!Mapped(access, limit, w.WOdfile)) return true;
            DmrRev r;
            // The key takes five fields from the opened row, with its WOhrev as the revision
            // number; the in-memory version below compares the same five.
            r.REdfile.Set(w.WOdfile);
            r.RErev = w.WOhrev;
            r.REtype = w.WOtype;
            r.REaction = w.WOaction;
            r.REchange = w.WOchange;
            if (revsh->Get(&r, e) > 0) found.emplace_back(std::move(r), std::move(w));
            return !e->Test();
        },
        e);
    // Nothing is added to out after an error, even if some rows were already found.
    if (e->Test()) return;
    TakeShelved(found, max, out, opened);
}

void DmShelvedRevisions(const DbArray &workingx, const DbArray &revsh, int change, ViewMap *access, ViewMap *limit,
                        int max, std::vector<DmrRev> &out, std::vector<DmrWorking> *opened, Error *) {
    StrBuf prefix;
    prefix << "//" << change << "/";
    std::vector<std::pair<DmrRev, DmrWorking>> found;
    for (int i = 0; i < workingx.Count(); i++) {
        const auto *w = static_cast<const DmrWorking *>(workingx.Get(i));
        // SCompareN gives nonzero when the path does not start with the prefix, so rows of other
        // shelves are skipped.
        if (StrPtr::SCompareN(prefix, w->WOcfile) || !Mapped(access, limit, w->WOdfile)) continue;
        for (int j = 0; j < revsh.Count(); j++) {
            const auto *r = static_cast<const DmrRev *>(revsh.Get(j));
            if (r->RErev == w->WOhrev && r->REtype == w->WOtype && r->REaction == w->WOaction &&
                r->REchange == w->WOchange && !StrPtr::SCompare(r->REdfile, w->WOdfile)) {
                found.emplace_back(*r, *w);
                break;
            }
        }
    }
    TakeShelved(found, max, out, opened);
}

void DmPriorRevision(DbTable *rev, const DmrRev &r, DmrRev &prior, Error *e) {
    prior = DmrRev();
    if (r.RErev <= 1) return;
    DmrRev key;
    key.REdfile.Set(r.REdfile);
    key.RErev = r.RErev - 1;
    DbCursor rc(rev);
    // The cursor takes the row at RErev - 1 or, if that is gone, the one that follows in table
    // order. For revision 5 it starts at 4. Past the file's last row it lands on another file,
    // which the path comparison turns back into "none".
    rc.Position(&key);
    if (!rc.Next(&prior, e) || StrPtr::SCompare(prior.REdfile, r.REdfile)) prior = DmrRev();
}

bool DmInOverlay(const Dm &dm, const DmrChange &change) {
    const StrPtr &stream = dm.TaskStream();
    const StrPtr &root = change.CHroot;
    if (!dm.RevtxMap() || stream.IsEmpty() || !(change.CHstatus & 0x01)) return false;
    if (root.Length() < stream.Length() || StrPtr::SCompareN(stream, root)) return false;
    // A shared prefix is not enough; the root must end there or go on with a slash. For stream
    // "//ts/dev", "//ts/dev/src" lies inside and "//ts/dev2" does not.
    return root.Length() == stream.Length() || root.Text()[stream.Length()] == '/';
}

void DmOverlayRevisions(DbTable *revtx, const StrPtr &stream, const std::function<std::vector<DmrRev> *(int)> &into,
                        ViewMap *access, ViewMap *limit, int max, Error *e) {
    StrBuf prefix;
    prefix << stream << "/";
    DmScanPrefix(
        revtx, &DmrRev::REdfile, prefix,
        [&](DmrRev &r) {
            std::vector<DmrRev> *out = into(r.REchange);
            // A full list only drops its own further rows. The scan still runs to the end of the
            // stream, because lists of other changes may need later rows.
            if (out && (max <= 0 || (int)out->size() < max) && Mapped(access, limit, r.REdfile))
                out->push_back(std::move(r));
            return true;
        },
        e);
}

void DmOverlayRevisions(DbTable *revtx, const StrPtr &stream, int change, ViewMap *access, ViewMap *limit, int max,
                        std::vector<DmrRev> &out, Error *e) {
    // Collected apart from out, so that max counts this change's revisions and not rows the caller
    // already had there.
    std::vector<DmrRev> found;
    DmOverlayRevisions(
        revtx, stream, [&](int c) { return c == change ? &found : nullptr; }, access, limit, max, e);
    for (DmrRev &r : found) out.push_back(std::move(r));
}
