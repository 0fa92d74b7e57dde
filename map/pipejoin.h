// DbPipeJoin: combines two record pipes ordered on related key columns.
// The first input drives; the second is scanned alongside it or
// re-positioned at each first-input key. Ten kinds, each a small step
// program in a constant table that the engine interprets:
//   0 Subst 1 Subst2 2 Subst2a 3 Subst3 4 Subst4: the second input's
//     rows matching a first-input row (they differ in how they recover);
//   5 Probe: every first-input row, joined with its first match if any;
//   6 Unsorted: Probe over a first input that need not be sorted;
//   7 Full: the full outer merge of two sorted inputs;
//   8 Lookup: the first input's rows that have a match;
//   9 Left: the first input's rows as they come.
// Output: kinds 0-4 the second input's layout, 8-9 the first's, 5-7 a
// joined layout (the first's columns, then the second's).
#pragma once

#include <memory>

#include "schema/dbpipe.h"

class DPJ {};

class DbPipeJoin : public DbPipe, public DPJ {
public:
    enum Kind {
        JK_SUBST,
        JK_SUBST2,
        JK_SUBST2A,
        JK_SUBST3,
        JK_SUBST4,
        JK_PROBE,
        JK_UNSORTED,
        JK_FULL,
        JK_LOOKUP,
        JK_LEFT
    };

    DbPipeJoin(DbPipe *first, DbPipe *second, const char *spec, int kind);
    ~DbPipeJoin() override;

    void SetCheck(const char *spec);
    void SetKeyColumn(const char *name);

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Probe(const void *key) override;
    void Release() override;
    int InMemory(Error *e) override;
    const ErrorId *Reason(int wanted) override { return first->Reason(wanted); }
    int Which() const;
    bool OutOfOrder() const { return outOfOrder; }
    // The first input's current row (the row the last one returned was
    // matched with).
    const void *FirstRow() const { return rowA; }

private:
    enum Step { Probe1, Probe2, Probe2x, Scan1, Scan2, Check1, Compare, Return1, Return2, Return12, Done };
    enum Segment {
        S_START = 2,
        S_AFTER = 6,
        S_BOTH = 10,
        S_SECOND = 11,
        S_FIRST = 14,
        S_BELOW = 19,
        S_ABOVE = 24,
        S_EQUAL = 28
    };

    int Return(void *row, int w);
    void Trace(const char *what, const DbRecord *l, const void *r) const;

    const int *program;
    int kind;
    int out;
    int pc;
    int which = 3;
    bool firstHas = true, secondHas = true;
    DbPipe *first, *second;
    const DbRecord *la, *lb;
    void *rowA, *rowB;   // the current row of each input
    void *keyA, *keyB;   // position keys
    std::unique_ptr<DbRecord> joined;
    int secondOffset = 0;   // where the second input's columns start in a joined row
    bool outOfOrder = false;
    bool havePrev = false;
    void *prevA = nullptr;
    DbRecord joinOrder, leftOrder, rightOrder, keyOrderB;
    std::unique_ptr<DbRecord> check;
    int keyOut = -1;   // output column of the key, or -1
};

struct MsgPipeJoin {
    // clang-format off
    static constexpr ErrorId NotPositionable = {ErrorOf(MsgGroup::Map, 81, E_FATAL, EV_FAULT, 0),
                                                "Position against non-positionable pipe!"};
    // clang-format on
};
