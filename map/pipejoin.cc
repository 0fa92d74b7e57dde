/*
 * Runs a join as a small interpreter: Fetch executes steps from a constant program, keeps its
 * place in pc between calls, and stops when a return step has filled the caller's row or the
 * program is done. Steps read or re-position the inputs into rowA and rowB, and the compare step
 * picks the next segment from the key order and from which inputs still have rows. Position and
 * Probe move only the first input; the program then moves the second if it needs to. The join owns
 * both inputs.
 */
#include "map/pipejoin.h"

#include <string>

#include "map/mappipes.h"
#include "support/debug.h"

namespace {

// Join programs: word 0 unused here (the name is kept apart), word 1 the
// output code, then the segments: 2-5 start, 6-9 after Position, 10 both
// ended, 11-13 only the second has a row, 14-18 only the first, 19-23
// first below, 24-27 first above, 28-32 equal.
enum { P1, P2, P2x, S1, S2, C1, CMP, R1, R2, R12, DONE };

// Short segments are padded with 0, which is also the value of P1, so each segment must reach CMP
// or DONE before its padding.
struct Program {
    const char *name;
    int words[33];
};

#define SEG4(a, b, c, d) a, b, c, d
// Indexed by DbPipeJoin::Kind, so the order must match that enum. Subst with first keys 1, 2 and
// second keys 1, 1, 3: S1 and P2 read 1 and 1, R12 returns, S2 reads the other 1, R12 returns
// again. S2 reads 3, so the first is below; S1 reads 2 and P2 lands on 3, below again. S1 then
// ends and CMP goes to word 11, DONE.
const Program kPrograms[10] = {
    {"Subst", {0, 2, S1, P2, CMP, 0, S1, P2, CMP, 0, DONE, DONE, 0,  0,   DONE, 0, 0,
               0, 0, S1, P2, CMP, 0, 0,  S2, CMP, 0, 0,    R12,  S2, CMP, 0,    0}},
    {"Subst2", {0, 2, S1, P2, CMP, 0, S1, P2, CMP, 0, DONE, DONE, 0,  0,   S1, P2, CMP,
                0, 0, S1, P2, CMP, 0, 0,  P2, CMP, 0, 0,    R12,  S2, CMP, 0,  0}},
    {"Subst2a", {0, 2, S1, P2,  CMP, 0, S1, P2, CMP, 0, DONE, DONE, 0,  0,   DONE, 0, 0,
                 0, 0, P1, CMP, 0,   0, 0,  S2, CMP, 0, 0,    R12,  S2, CMP, 0,    0}},
    {"Subst3", {0, 2, S2, P1, CMP, 0, S1, P2, CMP, 0, DONE, DONE, 0,  0,   DONE, 0, 0,
                0, 0, S1, P2, CMP, 0, 0,  P2, CMP, 0, 0,    R12,  S2, CMP, 0,    0}},
    {"Subst4", {0, 2, S1, P2, CMP, 0, S1, P2, CMP, 0,   DONE, DONE, 0,  0,   S1, P2, CMP,
                0, 0, S1, P2, CMP, 0, 0,  S1, P2,  CMP, 0,    R12,  S2, CMP, 0,  0}},
    {"Probe", {0, 3, S1, P2, CMP, 0, S1, P2, CMP, 0, DONE, DONE, 0,  0,  R1,  S1, CMP,
               0, 0, R1, S1, CMP, 0, 0,  P2, CMP, 0, 0,    R12,  S1, P2, CMP, 0}},
    {"Unsorted", {0,   3,   S1, C1, P2, CMP, S1,  C1, P2,  CMP, DONE, DONE, 0,  0,  R1, S1, C1,
                  P2x, CMP, R1, S1, C1, P2x, CMP, P2, CMP, 0,   0,    R12,  S1, C1, P2, CMP}},
    {"Full", {0, 3, S1, S2, CMP, 0, DONE, 0,  0,  0,   DONE, R2,  S2, CMP, R1,  S1, CMP,
              0, 0, R1, S1, CMP, 0, 0,    R2, S2, CMP, 0,    R12, S1, S2,  CMP, 0}},
    {"Lookup", {0, 1, S1, P2,  CMP, 0, S1, P2, CMP, 0, DONE, DONE, 0,  0,   DONE, 0, 0,
                0, 0, P1, CMP, 0,   0, 0,  P2, CMP, 0, 0,    R12,  S1, CMP, 0,    0}},
    {"Left", {0, 1, S1,   CMP, 0, 0, S1, CMP,  0, 0, DONE, DONE, 0, 0, R1, S1, CMP,
              0, 0, DONE, 0,   0, 0, 0,  DONE, 0, 0, 0,    DONE, 0, 0, 0,  0}},
};
#undef SEG4

const char *const kStepName[] = {"Probe1",  "Probe2",  "Probe2x", "Scan1",    "Scan2", "Check1",
                                 "Compare", "Return1", "Return2", "Return12", "Done"};

// Splits a two-sided column specification into its left and right
// one-sided halves ("a/b=d,c" gives "a=d,c" and "b=d,c").
void SplitSpec(const char *spec, std::string &left, std::string &right) {
    std::string s(spec ? spec : "");
    size_t p = 0;
    while (p <= s.size()) {
        size_t comma = s.find(',', p);
        std::string item = s.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        size_t eq = item.find('=');
        std::string names = item.substr(0, eq), flags = eq == std::string::npos ? "" : item.substr(eq);
        size_t slash = names.find('/');
        std::string l = names.substr(0, slash), r = slash == std::string::npos ? l : names.substr(slash + 1);
        if (!left.empty()) left += ",", right += ",";
        left += l + flags;
        right += r + flags;
        if (comma == std::string::npos) break;
        p = comma + 1;
    }
}

}   // namespace

// Takes ownership of both inputs; a kind outside 0 to 9 becomes 0. All key orders come from the
// one specification, so merging and positioning use the same columns.
DbPipeJoin::DbPipeJoin(DbPipe *f, DbPipe *s, const char *spec, int k)
    : program(kPrograms[k < 0 || k > 9 ? 0 : k].words), kind(k < 0 || k > 9 ? 0 : k), first(f), second(s) {
    out = program[1];
    pc = S_START;
    la = f->Layout();
    lb = s->Layout();
    joinOrder.SetOrder(*la, *lb, spec);
    std::string l, r;
    SplitSpec(spec, l, r);
    leftOrder.SetOrder(*la, l.c_str());
    rightOrder.SetOrder(*lb, r.c_str());
    // For Position of output code 2: the second layout's first columns.
    std::string firstCols;
    // When out is 2, Position gets its key in the second layout. The first columns there, as many
    // as there are left keys, stand for those keys by place, not by name.
    for (int i = 0; i < leftOrder.Count() && i < lb->Count(); ++i) {
        if (i) firstCols += ",";
        firstCols += lb->Field(i).name.Text();
    }
    keyOrderB.SetOrder(*lb, firstCols.c_str());
    rowA = la->NewRecord();
    rowB = lb->NewRecord();
    keyA = la->NewRecord();
    keyB = lb->NewRecord();
    if (out == 1) layout = la;
    else if (out == 2) layout = lb;
    else {
        joined = std::make_unique<DbRecord>();
        joined->Append(*la);
        joined->AddRecord(*lb);
        joined->SetTrace(la->Trace());
        // The shift that puts a whole second-input row in place: with its first column at 40 in
        // the joined row and at 8 in its own, the shift is 32, and a column at 16 lands at 48.
        secondOffset = lb->Count() ? joined->Field(la->Count()).offset - lb->Field(0).offset : 0;
        layout = joined.get();
    }
    if (kind == JK_UNSORTED) prevA = la->NewRecord();
}

DbPipeJoin::~DbPipeJoin() {
    // Rows are freed first, because la and lb were obtained from the inputs deleted below.
    la->FreeRecord(rowA);
    lb->FreeRecord(rowB);
    la->FreeRecord(keyA);
    lb->FreeRecord(keyB);
    if (prevA) la->FreeRecord(prevA);
    delete first;
    delete second;
}

void DbPipeJoin::SetCheck(const char *spec) {
    check = std::make_unique<DbRecord>();
    check->SetOrder(*la, *lb, spec);
}

void DbPipeJoin::SetKeyColumn(const char *name) {
    if (out != 3 || !leftOrder.Count()) return;
    const DbField &k = leftOrder.Field(0);
    keyOut = joined->PlaceField(k.type, name, k.dir);
}

int DbPipeJoin::Which() const {
    int inner = 1;
    if (auto *j = dynamic_cast<const DbPipeJoin *>(first)) inner = j->Which();
    return (which & ~1) * 2 + ((which & 1) ? inner : 0);
}

void DbPipeJoin::Trace(const char *what, const DbRecord *l, const void *r) const {
    StrBuf t;
    if (l && r) l->DumpText(r, t);
    DebugPrintf("%s %s%s\n", trace.Text(), what, t.Text());
}

// Records in which who supplied the row: 1 the first input, 2 the second, 3 both. A joined row
// gets both halves whatever w is, so the half of an input that took no part is just what its
// buffer last held.
int DbPipeJoin::Return(void *row, int w) {
    which = w;
    if (out == 1) {
        la->CopyRecord(row, rowA);
    } else if (out == 2) {
        lb->CopyRecord(row, rowB);
    } else {
        la->CopyRecord(row, rowA);
        lb->CopyRecord((char *)row + secondOffset, rowB);
        if (keyOut >= 0) {
            // The key is taken from a side that has the row; for a second-only row rowA is not
            // current.
            const DbField &src = w == 1 ? leftOrder.Field(0) : rightOrder.Field(0);
            const char *from = (const char *)(w == 1 ? rowA : rowB) + src.offset;
            src.type->Copy(layout->Value(row, keyOut), from);
        }
    }
    ++rows;
    if (Traced()) Trace("ret: ", layout, row);
    return 1;
}

int DbPipeJoin::Fetch(void *row, Error *e) {
    while (!e->Test()) {
        int step = program[pc];
        if (Traced()) DebugPrintf("%s %s %s\n", trace.Text(), kPrograms[kind].name, kStepName[step]);
        // Advance before acting: a return step then resumes after itself on the next call, and CMP
        // can overwrite pc with a segment start.
        ++pc;
        int result = -1;
        switch (step) {
        case P1:
            if (secondHas) {
                // Columns outside the key are set to their lowest, so the position falls before
                // the first row with that key.
                la->SetLowest(keyA);
                leftOrder.CopyKeys(keyA, rowB, rightOrder);
                if (Traced()) Trace("S1 pos: ", la, keyA);
                first->Position(keyA);
                firstHas = true;
                firstHas = first->Fetch(rowA, e) != 0;
            }
            break;
        case P2:
        case P2x:
            // P2x does nothing while the first input comes in order, since the second then never
            // has to go back. A fetch here can set secondHas again after the second input had
            // ended.
            if (firstHas && (step == P2 || outOfOrder)) {
                lb->SetLowest(keyB);
                rightOrder.CopyKeys(keyB, rowA, leftOrder);
                if (Traced()) Trace("S2 pos: ", lb, keyB);
                second->Position(keyB);
                secondHas = second->Fetch(rowB, e) != 0;
            }
            break;
        case S1:
            if (firstHas) {
                firstHas = first->Fetch(rowA, e) != 0;
                if (Traced()) Trace(firstHas ? "S1 get: " : "S1 end", firstHas ? la : nullptr, rowA);
            }
            break;
        case S2:
            if (secondHas) {
                secondHas = second->Fetch(rowB, e) != 0;
                if (Traced()) Trace(secondHas ? "S2 get: " : "S2 end", secondHas ? lb : nullptr, rowB);
            }
            break;
        case C1:
            // Once a row sorts below its predecessor, outOfOrder stays set and the copying stops:
            // keys 3, 5, 4 set it at the 4.
            if (!outOfOrder && firstHas && prevA) {
                if (havePrev && leftOrder.Compare(prevA, rowA) > 0) {
                    outOfOrder = true;
                    if (Traced()) Trace("S1 out-of-order: ", la, prevA);
                }
                la->CopyRecord(prevA, rowA);
                havePrev = true;
            }
            break;
        case CMP:
            if (firstHas && secondHas) {
                int c = joinOrder.Compare(rowA, rowB, nullptr, 0);
                pc = c < 0 ? S_BELOW : c > 0 ? S_ABOVE : S_EQUAL;
            } else if (firstHas) {
                pc = S_FIRST;
            } else if (secondHas) {
                pc = S_SECOND;
            } else {
                pc = S_BOTH;
            }
            break;
        case R1: result = Return(row, 1); break;
        case R2: result = Return(row, 2); break;
        case R12:
            // A pair that fails the check is passed over silently, and the steps after R12 fetch
            // the next one.
            if (check && check->Compare(rowA, rowB, nullptr, 0)) break;
            result = Return(row, 3);
            break;
        case DONE:
            firstHas = true;
            pc = S_START;
            return 0;
        default: break;
        }
        if (e->Test()) {
            const ErrorId *id = e->GetId(0);
            // With out at 2 the rows are the second input's, which the first cannot supply, so the
            // error stands.
            if (id && id->Is(MsgMapPipe::TooManyRejected) && out != 2) {
                // Fall back to the rows of the first input as they come.
                e->Clear();
                // The switch lasts for the life of the join. Callers with a joined layout still
                // get the first input's columns, which lead that layout; the others are no longer
                // written.
                program = kPrograms[JK_LEFT].words;
                kind = JK_LEFT;
                out = 1;
                // A failed S1 or P1 leaves no usable rowA, so the program starts past R1, at S1;
                // after other steps rowA is returned first.
                bool noCurrent = step == S1 || step == P1;
                firstHas = true;
                secondHas = false;
                pc = noCurrent ? S_FIRST + 1 : S_FIRST;
                if (result > 0) return result;
                continue;
            }
            return 0;
        }
        if (result > 0) return result;
    }
    return 0;
}

void DbPipeJoin::Position(const void *key) {
    const void *k = key;
    if (out == 2) {
        la->SetLowest(keyA);
        leftOrder.CopyKeys(keyA, key, keyOrderB);
        k = keyA;
    }
    if (Traced()) Trace("pos: ", la, k);
    // Only Full has DONE in this segment, which marks a program that cannot be positioned.
    if (program[S_AFTER] == DONE) DbPipeFatal(MsgPipeJoin::NotPositionable);
    first->Position(k);
    firstHas = true;
    pc = S_AFTER;
}

void DbPipeJoin::Probe(const void *key) {
    if (Traced()) DebugPrintf("%s probe\n", trace.Text());
    first->Probe(key);
    firstHas = true;
    pc = S_AFTER;
}

void DbPipeJoin::Release() {
    first->Release();
    second->Release();
    // Every program has DONE at S_BOTH, so the next Fetch returns 0 without reading an input,
    // unless Position or Probe comes first.
    pc = S_BOTH;
}

int DbPipeJoin::InMemory(Error *e) { return first->InMemory(e) && second->InMemory(e) ? 1 : 0; }
