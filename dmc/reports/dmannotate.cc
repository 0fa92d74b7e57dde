// The revisions annotate reads.
#include "dmc/reports/dmannotate.h"

#include <algorithm>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/msgdm.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/integ/dmhow.h"
#include "map/viewmap.h"
#include "schema/dbpipe.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// Kinds that bring the source's whole history up to the end revision.
bool WholeHistory(DmIntegHow how) {
    // Credits starts these kinds at revision 1 whatever start the record holds; kinds not listed
    // begin just after INsfrev.
    return how == HowBranchFrom || how == HowCopyFrom || how == HowAddFrom || how == HowMovedFrom ||
           how == HowBranchFrom2 || how == HowMovedFromUndid;
}

}   // namespace

// The tables one constructor run reads. A null pointer means the query did not ask for that table
// or it does not apply, and the helpers skip it. The pointers come from the constructor's lock
// set, so nothing here may be kept after it returns.
struct DmAnnotateData::Tables {
    DbTable *rev = nullptr, *revtx = nullptr, *integed = nullptr, *integtx = nullptr, *change = nullptr;
    ViewMap *check = nullptr;
    // Reading without locks: nothing above the highest committed change
    // is seen (0: no ceiling).
    int ceiling = 0;
};

// The integration records into file, in key order: db.integed's, or a
// task stream file's in db.integtx when db.integed has none.
bool DmAnnotateData::IntegsInto(Tables &t, const StrPtr &file, std::vector<DmrInteged> &out, Error *e) {
    // The second table is tried only while out is empty, so callers must pass an empty vector.
    // Records above the ceiling do not count as found.
    for (DbTable *table : {t.integed, t.integtx}) {
        if (!table) continue;
        DmrInteged key;
        key.INtfile.Set(file);
        DbCursor cur(table);
        // Only the target file is set in the key, so the cursor starts at that file's first record
        // and the loop ends at the first record of another file.
        cur.Position(&key);
        DmrInteged i;
        while (cur.Next(&i, e) && !StrPtr::SCompare(i.INtfile, file)) {
            if (!t.ceiling || i.INchange <= t.ceiling) out.push_back(i);
            i = DmrInteged();
        }
        if (e->Test() || !out.empty()) break;
    }
    return !e->Test();
}

// Loads everything the walk methods later return: revisions, credits and changes are all held in
// memory once this ends. An error returns early with whatever was gathered so far, so the caller
// must test e before walking.
DmAnnotateData::DmAnnotateData(DmFileArgs &a, const DmAnnotateQuery &query, Error *e) : q(query), args(&a) {
    maxSize = Tunables::Get(TN_DM_ANNOTATE_MAXSIZE);
    Dm *dm = a.GetDm();
    Tables t;
    // At this peek level the reads hold no locks, so a ceiling is taken first to keep changes
    // committed during the read out of the history.
    if (dm->Env()->Peeking() >= 2) {
        t.ceiling = a.MaxCommitChange(e);
        if (e->Test()) return;
        if (t.ceiling && Tunables::Get(DT_PEEK) > 2)
            DebugPrintf("Peek (restrict integed): %s\n", DmvFmtChange(t.ceiling).Text());
    }
    DbLockSet ls(dm->Env(), a.Caller());
    t.rev = ls.GetDb(TBL_REV, DbLockSet::PEEK);
    if (q.followBranch || q.followAll) {
        t.integed = ls.GetDb(TBL_INTEGED, DbLockSet::PEEK);
        // A task stream's own history is kept apart.
        if (dm->RevtxMap()) {
            t.revtx = ls.GetDb(TBL_REVTX, DbLockSet::PEEK);
            t.integtx = ls.GetDb(TBL_INTEGTX, DbLockSet::PEEK);
        }
    }
    // Every table has to be asked for before ls.Lock below, which locks the set in one step.
    if (q.users) t.change = ls.GetDb(TBL_CHANGE, DbLockSet::PEEK);
    // Sources are read wherever the user may read them.
    t.check = a.AccessMap();
    ViewMap *map = a.ArgLimit();
    std::unique_ptr<DbPipe> pipe(DmOpenAccessPipe(ls, a, a, map, DMA_PEEK, DMK_ALL));
    if (!pipe || !ls.Lock(e)) return;

    // The argument's revisions, per file in the pipe's order.
    DmrRev r;
    while (pipe->Fetch(&r, e)) {
        // A new entry starts whenever the path changes, which relies on the pipe delivering a
        // file's revisions together.
        if (files.empty() || StrPtr::SCompare(files.back().head.REdfile, r.REdfile)) {
            files.emplace_back();
            files.back().head = r;
            files.back().lists.emplace_back();
        }
        files.back().lists[0].push_back(r);
        r = DmrRev();
    }
    // A warning does not stop the work; only a failure or worse does.
    if (e->GetSeverity() > E_WARN) return;
    reason = pipe->Reason(0);

    for (File &f : files) {
        std::vector<DmrRev> &own = f.lists[0];
        // Highest revision first: 3, 5, 4 becomes 5, 4, 3. The head is then the front, Follow
        // finds the oldest at the back, and PrevRev can walk from old to new.
        std::sort(own.begin(), own.end(), [](const DmrRev &x, const DmrRev &y) { return x.RErev > y.RErev; });
        f.head = own.front();
        std::vector<DmrRev> listed;
        listed.swap(own);
        for (const DmrRev &x : listed) {
            own.push_back(x);
            if (!Track(t, x, e)) return;
        }
        if (q.followBranch && !Follow(t, own, e)) return;
        if (!q.followAll) continue;

        // Every integration into the file and, source by source, into
        // what it reached; the sources' revisions from the highest one
        // credited down.
        std::map<std::string, int> toVisit, visited;
        // visited holds the revision each file was last listed from. Entering the file itself
        // stops a circular integration from listing it again at or below its head.
        visited[f.head.REdfile.Text()] = f.head.RErev;
        if (!Credits(t, f, f.head.REdfile, f.head.RErev, toVisit, e)) return;
        // Credits may add sources or raise a wanted revision, so the search starts over each
        // round. It ends when no source is wanted above the revision it was listed from.
        for (;;) {
            auto next = std::find_if(toVisit.begin(), toVisit.end(), [&](const auto &kv) {
                auto v = visited.find(kv.first);
                return v == visited.end() || v->second < kv.second;
            });
            if (next == toVisit.end()) break;
            const std::string name = next->first;
            const int rev = next->second;
            auto v = visited.find(name);
            if (v != visited.end()) {
                // Listed before from a lower revision: listed again.
                for (size_t i = 1; i < f.lists.size(); i++)
                    if (!f.lists[i].empty() && f.lists[i].front().REdfile == name.c_str()) {
                        // If a source was listed from revision 3 and another file then credits it
                        // up to 7, the short list is dropped and a new one from 7 is built. The
                        // search starts at 1 because list 0 is the argument's own file.
                        f.lists.erase(f.lists.begin() + (long)i);
                        break;
                    }
            }
            visited[name] = rev;
            f.lists.emplace_back();
            const StrRef file(name.c_str());
            if (!AppendFrom(t, f.lists.back(), file, rev, e)) return;
            if (!Credits(t, f, file, rev, toVisit, e)) return;
        }
    }
}

DmAnnotateData::~DmAnnotateData() = default;

// Called for each revision that enters a list. It enforces the size limit, raises the maximums,
// and loads the revision's change when users are wanted. False means e is set and the load must
// stop.
bool DmAnnotateData::Track(Tables &t, const DmrRev &r, Error *e) {
    // A limit of 0 or less turns the check off; a revision of exactly maxSize passes.
    if (maxSize > 0 && r.REsize > maxSize) {
        e->Set(MsgDmAnnotate::MaxSize) << StrNum(maxSize);
        return false;
    }
    maxRev = std::max(maxRev, r.RErev);
    maxChange = std::max(maxChange, r.REchange);
    // Change 0 has no record to look up, and a change already loaded is not read again.
    if (!t.change || !r.REchange || changes.count(r.REchange)) return true;
    DmrChange c;
    c.CHchange = r.REchange;
    if (t.change->Get(&c, e) != 1) {
        // A read that fails has set e itself; this covers a change that simply is not there.
        if (!e->Test()) e->Set(MsgDm::ChangeUnknown) << StrNum(r.REchange);
        return false;
    }
    longestUser = std::max(longestUser, c.CHuser.Length());
    changes[r.REchange] = c;
    return true;
}

// Appends the file's revisions from rev down. Follow reads the list's back as the oldest and
// NextSource its front as the newest, so both depend on the table yielding the highest revision
// first.
bool DmAnnotateData::AppendFrom(Tables &t, std::vector<DmrRev> &list, const StrPtr &file, int rev, Error *e) {
    // Follow passes a list that already has rows, so only growth shows that this file was found.
    const size_t before = list.size();
    for (DbTable *table : {t.rev, t.revtx}) {
        if (!table) continue;
        DmrRev key;
        key.REdfile.Set(file);
        key.RErev = rev;
        DbCursor cur(table);
        cur.Position(&key);
        DmrRev r;
        while (cur.Next(&r, e) && !StrPtr::SCompare(r.REdfile, file)) {
            if (r.RErev <= rev && (!t.ceiling || r.REchange <= t.ceiling)) {
                list.push_back(r);
                if (!Track(t, r, e)) return false;
            }
            r = DmrRev();
        }
        // A task stream file's revisions are in db.revtx alone.
        if (e->Test() || list.size() > before) break;
    }
    return !e->Test();
}

// -i: while the oldest revision listed started its file from another one,
// that source's revisions follow, from the revision it came from down.
bool DmAnnotateData::Follow(Tables &t, std::vector<DmrRev> &list, Error *e) {
    DmServices *services = args->Services();
    // The bound ends the walk when files were branched from each other in a circle.
    for (int guard = 0; !list.empty() && guard < 10000; guard++) {
        const DmrRev start = list.back();
        if (!DmActionAdds(start.REaction)) return true;
        std::vector<DmrInteged> into;
        if (!IntegsInto(t, start.REdfile, into, e)) return false;
        DmrInteged from;
        bool found = false;
        for (const DmrInteged &i : into) {
            // The record must be a "from" kind that ends at the very revision that started the
            // file, with a source the user may read. The first match wins. If B#1 came from A#4,
            // the list runs B#3, B#2, B#1, A#4 and on down to A#1.
            found = DmHow::IsFrom(i.INhow) && i.INetrev == start.RErev &&
                    (!t.check || t.check->Check(LHS, i.INffile)) && !(services && services->DepotType(i.INffile) == 1);
            if (found) {
                from = i;
                break;
            }
        }
        if (e->Test()) return false;
        if (!found) return true;
        const size_t before = list.size();
        if (!AppendFrom(t, list, from.INffile, from.INefrev, e)) return false;
        // With nothing appended the back is unchanged, and the next round would find the same
        // source again.
        if (list.size() == before) return true;
    }
    return true;
}

// -I: the credits of the integrations into file that end at or below rev.
bool DmAnnotateData::Credits(Tables &t, File &f, const StrPtr &file, int rev, std::map<std::string, int> &toVisit,
                             Error *e) {
    std::vector<DmrInteged> into;
    if (!IntegsInto(t, file, into, e)) return false;
    for (const DmrInteged &i : into) {
        // Integrations that ended above rev came after the revisions being listed and add nothing
        // to them.
        if (DmHow::IsFrom(i.INhow) && i.INetrev <= rev && (!t.check || t.check->Check(LHS, i.INffile))) {
            DmpDeltasCredit c;
            c.fromFile.Set(i.INffile);
            // INsfrev is the revision before the range: with INsfrev 2 and INefrev 5 the credit
            // covers 3 to 5, or 1 to 5 for a whole-history kind.
            c.startRev = WholeHistory(i.INhow) ? 1 : i.INsfrev + 1;
            c.endRev = i.INefrev;
            c.toFile.Set(i.INtfile);
            c.toRev = i.INetrev;
            bool keep = true;
            if (q.omitPromoted) {
                // A sparse (task-stream) source revision gives no credit.
                DmrRev src;
                src.REdfile.Set(i.INffile);
                src.RErev = i.INefrev;
                // Only db.rev is consulted; a source revision not found there keeps its credit. A
                // dropped credit also keeps its source out of toVisit.
                if (t.rev->Get(&src, e) == 1 && (src.REalazy & 0x2)) keep = false;
            }
            if (keep) {
                f.credits.push_back(c);
                int &want = toVisit[i.INffile.Text()];
                // A new entry starts at 0 and only rises, so credits up to 3 and then 7, in either
                // order, want revision 7.
                want = std::max(want, i.INefrev);
            }
        }
    }
    return !e->Test();
}

// Must come first: it picks the file and resets the source, revision and credit cursors the other
// walk methods share.
const DmrRev *DmAnnotateData::NextFile() {
    if (++fileIndex >= (int)files.size()) return nullptr;
    sourceIndex = 0;
    revCursor = files[(size_t)fileIndex].lists[0].size();
    creditCursor = 0;
    return &files[(size_t)fileIndex].head;
}

// List 0 is the file's own, so the first call moves to list 1. It restarts PrevRev on the new list
// but leaves the credit cursor alone.
const DmrRev *DmAnnotateData::NextSource() {
    if (fileIndex < 0 || fileIndex >= (int)files.size()) return nullptr;
    File &f = files[(size_t)fileIndex];
    if (++sourceIndex >= (int)f.lists.size() || f.lists[(size_t)sourceIndex].empty()) return nullptr;
    revCursor = f.lists[(size_t)sourceIndex].size();
    return &f.lists[(size_t)sourceIndex].front();
}

// Lists are newest first and the cursor starts at the size, so three rows come out as index 2, 1,
// 0, oldest first, and then null.
const DmrRev *DmAnnotateData::PrevRev() {
    if (fileIndex < 0 || fileIndex >= (int)files.size() || !revCursor) return nullptr;
    return &files[(size_t)fileIndex].lists[(size_t)sourceIndex][--revCursor];
}

// Credits belong to the file as a whole, so they run on regardless of which source is selected.
const DmpDeltasCredit *DmAnnotateData::NextCredit() {
    if (fileIndex < 0 || fileIndex >= (int)files.size()) return nullptr;
    File &f = files[(size_t)fileIndex];
    return creditCursor < f.credits.size() ? &f.credits[creditCursor++] : nullptr;
}

// Null for every change unless the query asked for users, since only then are changes loaded.
const DmrChange *DmAnnotateData::ChangeOf(int change) const {
    auto it = changes.find(change);
    return it == changes.end() ? nullptr : &it->second;
}

void DmAnnotateData::FormatHeader(const DmrRev &r, int actionLevel, bool newTypes, Error *e) const {
    StrBuf rev(FmtRevSpec(r.RErev)), change(FmtChangeTitleLower(r.REchange));
    StrBuf action(DmvFmtAction(r.REaction, actionLevel));
    e->Set(MsgDmAnnotate::Header) << r.REdfile << rev << action << change << DmvFileType::Fmt(r.REtype, newTypes);
}

void DmAnnotateData::NoRows(const StrPtr &arg, Error *e) {
    if (!files.empty()) return;
    // The pipe is gone by now; the reason saved at load time says why it was empty, and the
    // general message serves if it gave none.
    e->Set(reason ? *reason : MsgDmPipe::NoSuchFile) << arg;
}
