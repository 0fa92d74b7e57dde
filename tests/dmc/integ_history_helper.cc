/*
 * Queues integration, revision and pending resolve rows, writes them to the tables, and runs the
 * integration engines over one candidate against them. Rows wait in the fixture's three vectors
 * until Flush, which both engine runs call first, so a test describes a history and then asks
 * about it. The generator builds a random history in memory, with sets of held, ignored and
 * deleted changes per revision; Write queues its rows, and Owed answers from the sets alone which
 * source revisions a target lacks. CheckGeneratedHistories lets a callback judge such histories
 * and shortens those that disagree.
 */
#include "tests/dmc/integ_history_helper.h"

#include <gtest/gtest.h>

#include <utility>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dmc/integ/dmhow.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

void AddIntegRow(DmIntegFileQ &q, const char *target, const char *source, int sfrev, int efrev, int strev, int etrev,
                 DmIntegHow how, bool both) {
    DmrInteged r;
    r.INsfrev = sfrev;
    r.INefrev = efrev;
    r.INstrev = strev;
    r.INetrev = etrev;
    r.INhow = how;
    DmIntegFile *t = q.FindOrAddFile(StrRef(target)), *f = q.FindOrAddFile(StrRef(source));
    q.AddRecord(t, r, f, 1, 0);
    if (!both) return;
    DmrInteged back;
    DmrInteged::Reverse(back, r);
    // Set from how itself, so the reverse row does not depend on what Reverse leaves in this
    // field.
    back.INhow = DmIntegHowReverse(how);
    q.AddRecord(f, back, t, 1, 0);
}

void IntegHistoryFixture::Integ(const std::string &target, const std::string &source, int sfrev, int efrev, int strev,
                                int etrev, DmIntegHow how, int change) {
    DmrInteged i;
    i.INtfile.Set(target.c_str());
    i.INffile.Set(source.c_str());
    i.INsfrev = sfrev;
    i.INefrev = efrev;
    i.INstrev = strev;
    i.INetrev = etrev;
    i.INhow = how;
    i.INchange = change;
    integs.push_back(i);
    DmrInteged r;
    DmrInteged::Reverse(r, i);
    r.INhow = DmIntegHowReverse(how);
    integs.push_back(r);
}

void IntegHistoryFixture::Pending(const std::string &clientFile, const std::string &source, int sfrev, int efrev,
                                  DmIntegHow how, int state) {
    DmrResolve r;
    r.RStfile.Set(clientFile.c_str());
    r.RSffile.Set(source.c_str());
    r.RSsfrev = sfrev;
    r.RSefrev = efrev;
    r.RShow = how;
    r.RSstate = state;
    r.RSbfile.Set(source.c_str());
    pendingRows.push_back(r);
}

void IntegHistoryFixture::Rev(const std::string &file, int rev, DmAction action, int change) {
    DmrRev r;
    r.REdfile.Set(file.c_str());
    r.RErev = rev;
    r.REaction = action;
    r.REchange = change;
    // REafile repeats the file's own path and REarev is "1." plus the change, so change 7 gives
    // 1.7; revisions of one file differ there as long as their changes do.
    r.REafile.Set(file.c_str());
    StrBuf a;
    a << "1." << change;
    r.REarev.Set(a);
    revs.push_back(r);
}

void IntegHistoryFixture::Flush() {
    // One write lock for all of them: a commit per row would be slow.
    DbLockSet ls(dm->Env());
    DbTable *integed = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
    DbTable *resolve = ls.GetDb(TBL_RESOLVE, DbLockSet::WRITE);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    Error e;
    // On a failed lock ASSERT_TRUE returns from Flush: the queued rows stay in the vectors and the
    // caller carries on. The macro needs a function returning void.
    ASSERT_TRUE(ls.Lock(&e));
    for (const DmrInteged &i : integs) integed->Put(&i, &e);
    for (const DmrResolve &r : pendingRows) resolve->Put(&r, &e);
    for (const DmrRev &r : revs) rev->Put(&r, &e);
    EXPECT_FALSE(e.Test());
    // Emptied so that the next engine run, which flushes again, puts only rows queued since then.
    // Rows already written stay in the tables.
    integs.clear();
    pendingRows.clear();
    revs.clear();
}

namespace {

// Adds no separator: lines in the text are parted only by newlines they bring themselves.
void Collect(void *user, const StrPtr &line) { static_cast<std::string *>(user)->append(line.Text()); }

}   // namespace

IntegTraces::IntegTraces(int dmcLevel) {
    // The output is tied to the address of text, which is why the class cannot be copied. text is
    // declared before cfg, so it still exists while cfg is destroyed.
    cfg.SetOutput(Collect, &text);
    cfg.Install();
    StrBuf levels;
    levels << "dmc=" << dmcLevel;
    Tunables::SetDebugLevels(levels);
}

IntegTraces::~IntegTraces() {
    Tunables::ClearDebugLevels();
    Q9DebugConfig::Uninstall();
}

namespace {

// Builds the layout under which a DmpIntegDebit is read as a database row. Rows enter the array
// through a bare struct pointer, so fields must be placed in the order the struct holds them.
// Without debit the layout ends after contentMatch and describes only the front of the struct.
void CandidateLayout(DbRecord &layout, bool debit) {
    layout.Append(*GetSchemas().resolve);
    layout.AddRecord(*GetSchemas().rev);
    layout.PlaceField(DmvTypeRev::Get(), "birthRev");
    layout.PlaceField(DmvTypeInt::Get(), "noMoveAdd");
    layout.PlaceField(DmvTypeRev::Get(), "targetRev");
    layout.PlaceField(DmvTypeInt::Get(), "contentMatch");
    if (!debit) return;
    layout.PlaceField(DmvTypeFile::Get(), "RScfile");
    layout.PlaceField(DmvTypeFile::Get(), "RSmfile");
    layout.PlaceField(DmvTypeInt::Get(), "mchange");
    layout.PlaceField(DmvTypeInt::Get(), "flag");
    // Catches a layout whose size has drifted from the struct; two swapped fields of equal size
    // would go unnoticed.
    layout.CheckSize((int)sizeof(DmpIntegDebit), "DmpIntegDebit");
}

// The row is a merge still to be resolved, with the source named as its base. Engine3 fills in
// further fields afterwards.
DmpIntegDebit CandidateRow(const IntegHistoryFixture::Candidate &c) {
    DmpIntegDebit row;
    DmrResolve &r = row.out.resolve;
    r.RStfile.Set(c.target.c_str());
    r.RSffile.Set(c.source.c_str());
    r.RSsfrev = c.sfrev;
    r.RSefrev = c.efrev;
    r.RShow = HowMergeFrom;
    r.RSstate = 1;
    r.RSbfile.Set(c.source.c_str());
    row.out.birthRev = c.birthRev;
    row.debitFile.Set(c.debitFile.c_str());
    return row;
}

}   // namespace

IntegHistoryFixture::Result IntegHistoryFixture::Engine2(const Candidate &c, int indirect, int findBase, int dmcLevel) {
    // Must come before the read locks below, since Flush takes write locks on the same tables in a
    // lock set of its own.
    Flush();
    // One test decides both the layout and the resolve pipe: an empty debitFile gives the short
    // layout and a null pipe.
    const bool withPending = !c.debitFile.empty();
    DbRecord layout;
    CandidateLayout(layout, withPending);
    DbArray in(layout);
    DmpIntegDebit row = CandidateRow(c);
    in.New(&row);

    Result res;
    IntegTraces traces(dmcLevel);
    {
        DbLockSet ls(dm->Env());
        // The pipes are made on the lock set before Lock runs, so that their tables are among
        // those it locks.
        DbPipe *history = new DbPipeDb(&ls, TBL_INTEGED, DbLockSet::READ, 0);
        DbPipe *resolves = withPending ? new DbPipeDb(&ls, TBL_RESOLVE, DbLockSet::READ, 0) : nullptr;
        // The input pipe borrows in, a local that outlives the engine. The other pipes are handed
        // over and not deleted here.
        DmIntegPipe2 engine(new DbPipeArray(&in, DbPipeArray::Borrowed), history, resolves, indirect, findBase, 0);
        Error e;
        if (ls.Lock(&e)) {
            DmpIntegDebit out;
            res.returned = engine.Fetch(&out, &e) != 0;
            if (res.returned) {
                res.row = out;
                DmpIntegDebit more;
                EXPECT_EQ(engine.Fetch(&more, &e), 0) << "one candidate gives at most one row";
            } else if (const ErrorId *why = engine.Reason(0)) {
                // Keeps the error's format string, with no arguments filled in.
                res.reason = why->fmt;
            }
        }
        // A failed Lock skips the engine and shows up here, with res still saying that nothing was
        // returned.
        EXPECT_FALSE(e.Test()) << c.target;
    }
    // Copied after the inner block, so output written while the engine and locks are torn down is
    // included.
    res.trace = traces.text;
    return res;
}

IntegHistoryFixture::Result3 IntegHistoryFixture::Engine3(const Candidate &c, const Engine3Run &how, int dmcLevel) {
    Flush();
    DbRecord layout;
    // Unlike Engine2, this takes the full layout and a resolve pipe for every candidate, even with
    // an empty debitFile.
    CandidateLayout(layout, true);
    DbArray in(layout);
    DmpIntegDebit row = CandidateRow(c);
    // The candidate also carries its source revision, put together here from the end of the range
    // rather than read from the revision table.
    row.out.rev.REaction = how.action;
    row.out.rev.RErev = c.efrev;
    row.out.rev.REdfile.Set(c.source.c_str());
    row.out.contentMatch = how.contentMatch;
    row.out.targetRev = how.targetRev;
    row.out.noMoveAdd = how.noMoveAdd;
    in.New(&row);
    Result3 res;
    IntegTraces traces(dmcLevel);
    {
        DbLockSet ls(dm->Env());
        DbPipe *history = new DbPipeDb(&ls, TBL_INTEGED, DbLockSet::READ, 0);
        DbPipe *resolves = new DbPipeDb(&ls, TBL_RESOLVE, DbLockSet::READ, 0);
        DmIntegPipe3 engine(new DbPipeArray(&in, DbPipeArray::Borrowed), history, nullptr, resolves, how.check,
                            how.view, how.indirect, 1, how.deleteFlags, how.integFlags, how.copy, 0, how.tweaks,
                            nullptr);
        Error e;
        if (ls.Lock(&e)) {
            DmpIntegDebit out;
            while (engine.Fetch(&out, &e)) {
                res.rows.push_back(out);
                // Reset so that fields the next Fetch leaves alone do not show values of the
                // previous row.
                out = DmpIntegDebit();
            }
            if (res.rows.empty())
                if (const ErrorId *why = engine.Reason(0)) res.reason = why->fmt;
        }
        EXPECT_FALSE(e.Test()) << c.target;
    }
    res.trace = traces.text;
    EXPECT_EQ(res.trace.find("stray bitsets"), std::string::npos) << res.trace;
    return res;
}

namespace {

constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, Branch = ActBranch, Integ = ActInteg;

// lo is exclusive and hi inclusive, as in the records: (0, 3] gives "#1,#3" and (2, 3] gives
// "#3,#3".
std::string RangeText(int lo, int hi) { return "#" + std::to_string(lo + 1) + ",#" + std::to_string(hi); }

}   // namespace

// A 32-bit xorshift step. Zero would map to zero for good, so state must never be zero; equal
// seeds repeat the same sequence.
uint32_t IntegHistoryGen::Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Appends a revision that starts with the content of the one before it, but with empty added sets.
// The returned reference lasts only until the next revision is appended to the same file.
IntegHistoryGen::FileRev &IntegHistoryGen::NewRev(int f, DmAction action) {
    std::vector<FileRev> &revs = files[(size_t)f].revs;
    FileRev r;
    if (!revs.empty()) {
        r.held = revs.back().held;
        r.ignored = revs.back().ignored;
        r.deleted = revs.back().deleted;
    }
    r.action = action;
    // One counter serves all files, so a change number identifies a single revision in the whole
    // history.
    r.change = ++changes;
    // An integration or branch holds nothing of its own.
    if (action != Integ && action != Branch) {
        r.held.insert(r.change);
        r.addedHeld.insert(r.change);
    }
    revs.push_back(r);
    return revs.back();
}

// Applies source revisions (sfrev, efrev] to t's head; how 0 merges, 6 ignores and 4 copies. s and
// t must differ, because from refers to the source's vector while NewRev may reallocate the
// target's. With pend, the result goes to pendingRev and the file gets no revision.
void IntegHistoryGen::Integrate(int t, int s, int sfrev, int efrev, DmIntegHow how, bool pend) {
    const std::vector<FileRev> &from = files[(size_t)s].revs;
    std::set<int> held, ignored;
    for (int k = sfrev + 1; k <= efrev; k++) {
        const FileRev &r = from[(size_t)k - 1];
        held.insert(r.addedHeld.begin(), r.addedHeld.end());
        ignored.insert(r.addedIgnored.begin(), r.addedIgnored.end());
    }
    // An integration that brings nothing new is not made: no record could
    // credit the revision it would be.
    const FileRev &now = files[(size_t)t].revs.back();
    auto has = [&](int c) { return now.held.count(c) || now.ignored.count(c); };
    bool news = false;
    // A copy replaces everything, so it is news whenever the contents differ, even if the source
    // merely lacks something the target has.
    if (how == 4) {
        const FileRev &src = from[(size_t)efrev - 1];
        news = src.held != now.held || src.ignored != now.ignored;
    } else {
        for (const std::set<int> *set : {&held, &ignored})
            for (int c : *set) news = news || !has(c);
    }
    if (!news) return;
    FileRev scratch;
    if (pend) {
        // Starts from the head's content with the added sets emptied, so that they end up with
        // just what the pending integration brings.
        scratch = files[(size_t)t].revs.back();
        scratch.addedHeld.clear();
        scratch.addedIgnored.clear();
    }
    // Taken by value ahead of NewRev, which can move the revisions and copies the old held set
    // into the new one.
    const std::set<int> before = pend ? scratch.held : files[(size_t)t].revs.back().held;
    FileRev &r = pend ? scratch : NewRev(t, Integ);
    // A whole history (from its start) brings what it deleted, too.
    if (how != 4 && sfrev == 0) {
        const std::set<int> &d = from[(size_t)efrev - 1].deleted;
        r.deleted.insert(d.begin(), d.end());
    }
    if (how == 0) {
        r.held.insert(held.begin(), held.end());
        r.ignored.insert(ignored.begin(), ignored.end());
        // The whole range's ignores count as added, even those the target already had; addedHeld
        // below gets only what is new.
        r.addedIgnored = ignored;
    } else if (how == 6) {
        // Ignoring turns what the range held into ignored changes. The target's held set stays as
        // it was, so addedHeld comes out empty.
        ignored.insert(held.begin(), held.end());
        r.ignored.insert(ignored.begin(), ignored.end());
        r.addedIgnored = ignored;
    } else {   // a copy: the source revision's content replaces the target's
        const FileRev &src = from[(size_t)efrev - 1];
        r.held = src.held;
        r.ignored = src.ignored;
        r.deleted = src.deleted;
        r.addedIgnored = src.ignored;
    }
    // A change that is held or ignored again no longer counts as deleted, which keeps deleted
    // apart from the other two sets.
    for (int c : r.held) r.deleted.erase(c);
    for (int c : r.ignored) r.deleted.erase(c);
    // If the target held {1, 3} and the merge brings {3, 5}, addedHeld becomes {5}.
    for (int c : r.held)
        if (!before.count(c)) r.addedHeld.insert(c);
    const int etrev = Head(t);
    // NewRev has already run for a submitted integration, so a target that had two revisions gets
    // strev 2 and etrev 3. For a pending one etrev is the existing head, and Write uses only the
    // source and its range.
    Record rec{t, s, sfrev, efrev, pend ? 0 : etrev - 1, etrev, how, r.change};
    std::string line = files[(size_t)t].name + (pend ? " pending " : "#" + std::to_string(etrev) + " ") +
                       (how == 0   ? "merge "
                        : how == 6 ? "ignore "
                                   : "copy ") +
                       files[(size_t)s].name + RangeText(sfrev, efrev);
    log.push_back(line);
    if (pend) {
        pendingTarget = t;
        pendingRow = rec;
        pendingRev = scratch;
    } else {
        records.push_back(rec);
    }
}

IntegHistoryGen::IntegHistoryGen(uint32_t seed, const std::string &prefix, int steps, bool intermediates, int ops)
    : state(seed * 2654435761u + 0x9e3779b9u) {
    // The multiplier is odd, so different seeds give different products and just one seed can land
    // on zero, where Next would be stuck.
    if (!state) state = 1;
    // A cap of 2 to 5 files, not a promise: branches come by chance, and zero steps leave only the
    // first file.
    const int most = intermediates ? 2 + Pick(4) : 2;
    auto addFile = [&] {
        files.push_back(File{prefix + "f" + std::to_string(files.size()), {}, -1});
        return (int)files.size() - 1;
    };
    addFile();
    NewRev(0, Add);
    log.push_back(files[0].name + "#1 add");
    auto deleted = [&](int f) {
        const int a = files[(size_t)f].revs.back().action;
        return a == Delete;
    };
    // steps only bounds this loop, so the same seed with fewer steps repeats the start of the
    // longer history. The pending integration drawn after the loop may differ.
    for (int step = 0; step < steps; step++) {
        const int n = Files();
        // Weights: edit 4, branch 3 (while files are missing), merge 3,
        // cherry-pick 2, ignore 1, copy 1, delete 1.
        const int weights[] = {4,
                               n < most ? 3 : 0,
                               n > 1 ? 3 : 0,
                               n > 1 ? 2 : 0,
                               n > 1 ? 1 : 0,
                               (ops & Copies) && n > 1 ? 1 : 0,
                               (ops & Deletes) ? 1 : 0};
        int total = 0;
        for (int w : weights) total += w;
        // Walks the weights until pick falls inside one. With one file and no Deletes they are 4,
        // 3 and zeros: a pick of 5 passes edit, leaves 1 and lands on branch. Operations of weight
        // 0 are never chosen.
        int pick = Pick(total), op = 0;
        while (pick >= weights[op]) pick -= weights[op++];
        int t = Pick(n), s = Pick(n);
        if (op >= 2 && op <= 5) {
            // The offset runs from 1 to n - 1, so it cannot lead back to t: with n 3, t 2 and Pick
            // giving 1, s is (2 + 2) % 3 = 1.
            if (s == t) s = (t + 1 + Pick(n - 1)) % n;
            if (!(ops & BothWays)) {
                // The first file has no parent to take from, so the other file becomes the target.
                // s is then replaced by the target's parent.
                if (t == 0) std::swap(s, t);
                s = files[(size_t)t].parent;
            }
            if (deleted(t)) op = 0;   // the target is re-added or edited instead
        }
        switch (op) {
        case 0: {
            // Asked before NewRev, after which the last action is no longer the deletion.
            const bool readd = deleted(t);
            NewRev(t, readd ? Add : Edit);
            if (readd) {
                // It starts empty; what the deleted lineage held or
                // ignored counts as deleted.
                FileRev &r = files[(size_t)t].revs.back();
                // The deleting revision, now second to last. If #1 held {1} and the deletion #2
                // holds {1, 2}, the re-added #3 holds {3} and has {1, 2} as deleted.
                const FileRev &gone = files[(size_t)t].revs[files[(size_t)t].revs.size() - 2];
                r.deleted.insert(gone.held.begin(), gone.held.end());
                r.deleted.insert(gone.ignored.begin(), gone.ignored.end());
                r.deleted.erase(r.change);
                r.held = {r.change};
                r.ignored.clear();
            }
            log.push_back(files[(size_t)t].name + "#" + std::to_string(Head(t)) + (readd ? " re-add" : " edit"));
            break;
        }
        case 1: {
            const int b = 1 + Pick(Head(s));
            // A deleted revision is not branched; the step then passes without making anything.
            if (files[(size_t)s].revs[(size_t)b - 1].action == Delete) break;
            const int nf = addFile();
            files[(size_t)nf].parent = s;
            FileRev &r = NewRev(nf, Branch);
            // Fetched only after addFile, which may move the files; NewRev grows another file's
            // vector and leaves this reference valid.
            const FileRev &src = files[(size_t)s].revs[(size_t)b - 1];
            r.held = src.held;
            r.ignored = src.ignored;
            r.deleted = src.deleted;
            // As a first revision, the branch brings in everything it holds, including what its
            // source had gathered from elsewhere.
            r.addedHeld = r.held;
            r.addedIgnored = r.ignored;
            records.push_back(Record{nf, s, 0, b, 0, 1, HowBranchFrom, r.change});
            log.push_back(files[(size_t)nf].name + "#1 branch " + files[(size_t)s].name + "#" + std::to_string(b));
            break;
        }
        case 2:
        case 4:
        case 5: {
            const int b = 1 + Pick(Head(s));
            // Pick(b) is at most b - 1, so the range has at least one revision: b 3 gives a start
            // of 0, 1 or 2.
            Integrate(t, s, Pick(b), b, op == 2 ? HowMergeFrom : op == 4 ? HowIgnored : HowCopyFrom);
            break;
        }
        case 3: {
            const int k = 1 + Pick(Head(s));
            Integrate(t, s, k - 1, k, HowMergeFrom);
            break;
        }
        case 6:
            if (deleted(t)) break;
            // The deleting revision still stands for what it ended.
            NewRev(t, Delete);
            log.push_back(files[(size_t)t].name + "#" + std::to_string(Head(t)) + " delete");
            break;
        }
    }
    // Sometimes one target has an integration still open.
    if (Files() > 1 && Pick(3) == 0) {
        int t = Pick(Files());
        int s = (t + 1 + Pick(Files() - 1)) % Files();
        if (!(ops & BothWays)) {
            if (t == 0) std::swap(s, t);
            s = files[(size_t)t].parent;
        }
        if (!deleted(t)) {
            const int b = 1 + Pick(Head(s));
            Integrate(t, s, Pick(b), b, HowMergeFrom, true);
        }
    }
}

std::string IntegHistoryGen::ClientName(int i) const {
    const std::string &n = Name(i);
    // The search starts past the leading slashes and drops the first path component: //depot/x/f0
    // becomes //ws/x/f0.
    return "//ws/" + n.substr(n.find('/', 2) + 1);
}

// Only queues the rows; they reach the tables at the fixture's next Flush. The pending row takes
// Pending's default state 2, its content resolved.
void IntegHistoryGen::Write(IntegHistoryFixture &f) const {
    for (const File &file : files)
        for (size_t r = 0; r < file.revs.size(); r++)
            f.Rev(file.name, (int)r + 1, file.revs[r].action, file.revs[r].change);
    for (const Record &r : records)
        f.Integ(Name(r.target), Name(r.source), r.sfrev, r.efrev, r.strev, r.etrev, r.how, r.change);
    if (pendingTarget >= 0)
        f.Pending(ClientName(pendingTarget), Name(pendingRow.source), pendingRow.sfrev, pendingRow.efrev, HowMergeFrom);
}

// The walk begins at t's parent, so a file is not its own ancestor.
bool IntegHistoryGen::Ancestor(int s, int t) const {
    for (int p = files[(size_t)t].parent; p >= 0; p = files[(size_t)p].parent)
        if (p == s) return true;
    return false;
}

// Gives 1-based source revisions in ascending order. If the source's #3 added change 3 and the
// target head has it in none of its three sets, 3 is in the result.
std::vector<int> IntegHistoryGen::Owed(int t, int s) const {
    const FileRev &head = t == pendingTarget ? pendingRev : files[(size_t)t].revs.back();
    std::vector<int> owed;
    const std::vector<FileRev> &from = files[(size_t)s].revs;
    // An ignore that the source's own head has since taken as content is
    // moot.
    const std::set<int> &sourceHead = from.back().held;
    for (size_t k = 0; k < from.size(); k++)
        for (const std::set<int> *added : {&from[k].addedHeld, &from[k].addedIgnored}) {
            bool missing = false;
            for (int c : *added)
                missing = missing || (!head.held.count(c) && !head.ignored.count(c) && !head.deleted.count(c) &&
                                      (added == &from[k].addedHeld || !sourceHead.count(c)));
            if (missing) {
                owed.push_back((int)k + 1);
                // Leaves only the loop over the two added sets, so a revision missing both held
                // and ignored changes is listed once.
                break;
            }
        }
    return owed;
}

void CheckGeneratedHistories(IntegHistoryFixture &f, const std::string &prefix, int seeds, int steps, int ops,
                             const std::function<std::string(const IntegHistoryGen &)> &disagreement) {
    auto make = [&](int seed, int n, const std::string &name) {
        return IntegHistoryGen((uint32_t)seed, name, n, seed % 3 != 0, ops);
    };
    std::vector<IntegHistoryGen> histories;
    for (int seed = 1; seed <= seeds; seed++) {
        // All histories are queued before the first comparison, so one Flush can write them
        // together. The seed in the prefix keeps their paths apart.
        histories.push_back(make(seed, steps, prefix + std::to_string(seed) + "/"));
        histories.back().Write(f);
    }
    int failures = 0;
    for (int seed = 1; seed <= seeds && failures < 3; seed++) {
        if (disagreement(histories[(size_t)seed - 1]).empty()) continue;
        failures++;
        // Counts up from no steps, so the first history that disagrees has the fewest steps. n
        // equal to steps replays the full history.
        for (int n = 0; n <= steps; n++) {
            // Needs a name of its own, such as 4s2/ for seed 4 with two steps, because rows of the
            // full history and of earlier attempts are still in the tables.
            IntegHistoryGen shorter = make(seed, n, prefix + std::to_string(seed) + "s" + std::to_string(n) + "/");
            shorter.Write(f);
            std::string why = disagreement(shorter);
            if (why.empty()) continue;
            std::string log;
            for (const std::string &l : shorter.Log()) log += "  " + l + "\n";
            ADD_FAILURE() << "seed " << seed << ": " << why << "\n" << log;
            break;
        }
    }
}
