// The timeline walk of integration engine 3. Every revision connected to
// the source and target heads is visited once, inputs before dependents,
// and gets a shared key of three bit sets over the timeline (the
// revisions holding content of their own): what its content holds, what
// it ignored and what it dropped by deletion.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "dmc/integ/dmintegbits.h"
#include "dmc/integ/dmintegfile.h"

class ViewMap;

class DmInteg3FileQ;

class DmInteg3Rev : public DmIntegRev {
public:
    DmInteg3Rev(DmIntegFile *f, int n, DmInteg3FileQ *q);
    ~DmInteg3Rev() override;

    void MarkPure() override;
    void ClearPure() override;
    void MarkMoveTarget() override;
    void MarkUndo() override;
    IntegEdge *NewEdge(DmIntegFile *from, int start, int end) override;

    DmInteg3Rev *Prev3() const { return static_cast<DmInteg3Rev *>(file->Prev(this)); }

    DmInteg3FileQ *queue;
    int dependents = 0;
    int consumed = 0, consumedWalk = 0;
    int baseMark = -1, rankMark = -1, ignoredOnlyMark = -1, contributesMark = -1;
    bool inOrder = false;
    std::list<DmInteg3Rev *>::iterator node;
    int order = 0;
    int computedWalk = 0;
    BitKeyRef *key = nullptr;
    int owed = 0;
    int distance = -1, ignoredMissing = -1;
    std::vector<DmInteg3Rev *> undoList;

private:
    // Undo edges whose first revision came by a move start at the
    // revision it was moved from.
    void RedirectUndo();
};

class DmInteg3File : public DmIntegFile {
public:
    DmInteg3File(const StrPtr &n, DmInteg3FileQ *q) : DmIntegFile(n), queue(q) {}
    DmIntegRev *NewRev(int n) override { return new DmInteg3Rev(this, n, queue); }
    DmInteg3FileQ *queue;
};

class DmInteg3FileQ : public DmIntegFileQ {
public:
    DmInteg3FileQ(int copyAsMerge, int ignoreAsEdit, int singleLineage);
    ~DmInteg3FileQ() override;

    DmIntegFile *NewFile(const StrPtr &name) override { return new DmInteg3File(name, this); }

    // rev and all its inputs, transitively, into the walk order.
    void MarkDependencies(DmInteg3Rev *rev);
    void SetPair(int rangeStart, DmInteg3Rev *source, DmIntegFile *target);
    // mode 1 debit search, 2 debit calculation, 3 base search.
    void StartWalk(int mode);
    // The next revision of the walk, null at the end. The sets, when
    // given, receive what a source revision after the debit start added,
    // removed and newly ignored compared with its previous revision.
    DmInteg3Rev *NextInTimeline(RevBitSet *added, RevBitSet *removed, RevBitSet *addedIgnores);
    void ResetPair();
    // Moves the revision to the front of the walk order.
    void ToFront(DmInteg3Rev *rev);

    // The file's history (and, with a view map, its pending rows) loaded;
    // its head to the front of the walk.
    void LoadFile(DbPipe *historyPipe, DbPipe *pendingPipe, DmIntegFile *file, Error *e, int force);
    // Credit from the records between source and target; the new start.
    int ApplyCredit(int start, DmInteg3Rev *source, DmIntegFile *target);
    // Which source revisions the target owes: the debit, with the
    // relation of the two files and whether anything is left to do.
    void ComputeDebit(int start, DmInteg3Rev *source, DmIntegFile *target, DbPipe *historyPipe, DbPipe *pendingPipe,
                      Error *e);
    // The revision closest to the ideal merge base, by a walk in mode 3.
    void FindBestBase();
    bool IsBetterBase(const DmInteg3Rev *l, const DmInteg3Rev *best);
    // The debit, the moves and the base of one pair.
    void IntegrateFile(int start, DmInteg3Rev *source, DmIntegFile *target, DbPipe *historyPipe,
                       DbPipe *moveHistoryPipe, DbPipe *pendingPipe, Error *e);

    // One character per bit position: the legend's character at index 1
    // for a bit of a, 2 for b only, 3 for both, plus 4 for c.
    static std::string Bits(const char *legend, const RevBitSet *a, const RevBitSet *b = nullptr,
                            const RevBitSet *c = nullptr);
    // Its triple, flags, the mark and its name.
    std::string RevLine(DmInteg3Rev *rev, char mark);

    int copyMode = 0, handleMoves = 0, fullDebit = 0, pureIsBase = 0, undo = 0, noCopyShortcut = 0;
    std::vector<DmInteg3Rev *> timeline;
    int timelineSize = 0;
    int walkId = 0;
    int walkMode = 0;
    int debitStart = 0;
    DmInteg3Rev *sourceRev = nullptr;
    DmIntegFile *targetFile = nullptr;
    DmInteg3Rev *targetHead = nullptr;
    RevBitSet divergent, accIgnores, accDeletes;
    RevBitSet theirs, yours, yoursIgnored, yoursDeleted, sourceIgnored;
    RevBitSet debit, undebit, newIgnores, result;
    BitKeyPool pool;

    // Results of the pair.
    int relation = 0;   // 0 none, 1 ignore-only, 2 shared content, 4 ignored into, 8 copied or credited into
    int done = 0, needsBase = 1, pendingExists = 0;
    int upToDateType = 0, upToDateRev = 0;
    DmInteg3Rev *bestBase = nullptr;
    DmIntegFile *moveBaseFile = nullptr;
    int moveBaseChange = 0;
    ViewMap *viewMap = nullptr;   // target paths into client syntax, for pending rows

private:
    friend class DmInteg3Rev;
    struct EdgeSets;
    struct CreditSearch;
    struct DebitWalk;

    // The timeline walk's steps for one revision.
    bool Advance();
    void ComputeInputsFirst();
    bool InputsMissing(const DmInteg3Rev *rev) const;
    bool ShareCopySourceKey(DmInteg3Rev *rev);
    bool IsPlainEdit(const DmInteg3Rev *rev) const;
    void KeyPlainEdit(DmInteg3Rev *rev, int pos, RevBitSet *added, RevBitSet *removed, RevBitSet *addedIgnores);
    void KeyFromInputs(DmInteg3Rev *rev, int pos);
    void StartingSets(const DmInteg3Rev *rev, RevBitSet &content, RevBitSet &ignored, RevBitSet &deleted) const;
    void ApplyEdge(const DmInteg3Rev *rev, const IntegEdge *e, const RevBitSet &content, RevBitSet &deleted,
                   EdgeSets &es);
    void SourceChange(const DmInteg3Rev *rev, RevBitSet *added, RevBitSet *removed, RevBitSet *addedIgnores) const;
    void AccumulateSides(const DmInteg3Rev *rev);
    void ReadInputs(DmInteg3Rev *rev);

    // The debit calculation's steps.
    bool SearchCopyPoint(int start, DmInteg3Rev *source, DmIntegFile *target, DbPipe *historyPipe, CreditSearch &cs,
                         Error *e);
    void WalkCopyPoints(int start, DmInteg3Rev *source, DmIntegFile *target, CreditSearch &cs);
    DmIntegFile *HistoryToLoad(RevBitSet &sourceAll, DbPipe *historyPipe);
    bool Related(const CreditSearch &cs);
    RevBitSet WalkDebit(int start, int requested, DmInteg3Rev *source, DmIntegFile *target, int copyT);
    void DebitTargetRev(DebitWalk &dw, const DmInteg3Rev *r, int copyT);
    bool DebitSourceRev(DebitWalk &dw, const DmInteg3Rev *r, int start, int requested);
    void SettleDebit(RevBitSet beforeRange);

    void Append(DmInteg3Rev *rev);
    // Pulls an input in front of the cursor; 0 when it need not or cannot
    // wait for it.
    int Schedule(DmInteg3Rev *input);
    void DropEdges(DmInteg3Rev *rev);
    // One read of the revision's key; the last reader releases it.
    void Read(DmInteg3Rev *rev);
    void ReleaseKey(DmInteg3Rev *rev);
    bool SourceAfterStart(const DmInteg3Rev *rev) const;
    bool TargetUpToHead(const DmInteg3Rev *rev) const;
    RevBitSet *Copy(const RevBitSet &from);
    void Give(RevBitSet *&set);

    std::list<DmInteg3Rev *> walkOrder;
    std::list<DmInteg3Rev *>::iterator cursor;
    bool hasCursor = false;
    int orderCount = 0;
    bool cycleBroken = false;
    std::vector<int> undone;   // target revisions undone (1 at their number)

    void Raise(int r) {
        if (r > relation) relation = r;
    }
    void Copied() {
        done = 1;
        needsBase = 0;
        Raise(8);
    }
    bool Undone(const DmIntegRev *r) const { return r && r->rev < (int)undone.size() && undone[(size_t)r->rev]; }
    // theirs and yours from the source and target heads as the walk meets them.
    void NoteHeads(const DmInteg3Rev *r);
    void TraceSet(const char *legend, const RevBitSet *a, const RevBitSet *b, const RevBitSet *c, const char *what);
};
