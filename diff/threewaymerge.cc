/*
 * Splits a base file and two legs into chunks by walking three pairwise diffs at once, and hands
 * the result out as a stream of labelled parts. Open loads the sequences and builds the diffs, and
 * Read then drives everything, calling NextChunk whenever the parts of the last chunk are used up.
 * NextChunk measures how far each file is from its next common runs, looks the situation up in a
 * table and moves the three end positions; a conflict is then grown, or resolved to a milder kind,
 * by Extend. The end positions only move forward, and the cursors into the diffs rely on that.
 */
#include "diff/threewaymerge.h"

#include <algorithm>

#include "support/debug.h"
#include "support/tunables.h"

namespace {

// The state decides how many lines each file advances, while the kind stored beside it decides how
// the chunk is reported. Open and Extend clear previous with a plain 0, which is ALL here, so
// neither INSX3 nor INSX4 may become the first value: NextChunk tests previous for those two.
enum State {
    ALL,
    ALL1,
    ALL2,
    BOTH,
    BOTHX,
    BOTHX1,
    BOTHX2,
    CONF,
    DEL1,
    DEL2,
    DELB,
    DELB1,
    DELB2,
    EDIT1,
    EDIT2,
    EDITC1,
    EDITC2,
    INSX1,
    INSX2,
    INSX3,
    INSX4,
    INSY1,
    INSY2,
    INS12,
    INSX12,
    INSY12,
    INS1,
    INS2,
    INSC1,
    INSC2,
    INSC3,
    INSC4,
    INSC5,
    INSC6,
    INSC7,
    INSC8,
    NONE,
};

// Indexed by State in the debug trace, so it must keep the order and length of the enum.
const char *const kStateName[] = {
    // clang-format off
    "ALL", "ALL1", "ALL2", "BOTH", "BOTHX", "BOTHX1", "BOTHX2", "CONF", "DEL1", "DEL2", "DELB", "DELB1", "DELB2",
    "EDIT1", "EDIT2", "EDITC1", "EDITC2", "INSX1", "INSX2", "INSX3", "INSX4", "INSY1", "INSY2", "INS12", "INSX12",
    "INSY12", "INS1", "INS2", "INSC1", "INSC2", "INSC3", "INSC4", "INSC5", "INSC6", "INSC7", "INSC8", "NONE",
    // clang-format on
};

// The kind is also the row of kParts that Read uses. It is a first verdict: NextChunk may change
// it when it refines the state, at the ends of the files, or through Extend.
struct Entry {
    int state;
    int kind;
};

// Indexed by 16*B1 + 8*L2b + 4*B2 + 2*L1c + L2c, then by L1.
const Entry kDefault[32][2] = {
    // clang-format off
    {{CONF, 4}, {CONF, 4}},     {{INSX1, 1}, {DELB, 3}},    {{INSX2, 2}, {CONF, 4}},    {{BOTHX, 3}, {DELB, 3}},
    {{CONF, 4}, {CONF, 4}},     {{INSC6, 4}, {INSC4, 4}},   {{INSX2, 2}, {CONF, 4}},    {{BOTH, 3}, {INSC4, 4}},
    {{CONF, 4}, {DELB, 3}},     {{CONF, 4}, {DELB, 3}},     {{DELB, 3}, {DELB, 3}},     {{DELB, 3}, {DELB, 3}},
    {{EDITC1, 4}, {DEL1, 1}},   {{EDIT1, 1}, {DEL1, 1}},    {{EDIT1, 1}, {INSC8, 4}},   {{ALL2, 5}, {ALL2, 5}},
    {{CONF, 4}, {EDITC2, 4}},   {{INSX1, 1}, {EDIT2, 2}},   {{INSC5, 4}, {EDIT2, 2}},   {{BOTH, 3}, {ALL1, 5}},
    {{INS12, 4}, {INSX4, 2}},   {{INSX12, 4}, {INSC2, 4}},  {{INSY12, 4}, {INSX2, 2}},  {{BOTH, 3}, {ALL1, 5}},
    {{CONF, 4}, {DEL2, 2}},     {{CONF, 4}, {INSC7, 4}},    {{INSC3, 4}, {DEL2, 2}},    {{INSC3, 4}, {ALL1, 5}},
    {{INSX3, 1}, {ALL, 5}},     {{INSX1, 1}, {ALL, 5}},     {{INSC1, 4}, {ALL, 5}},     {{ALL2, 5}, {ALL, 5}},
    // clang-format on
};

// Handles only the cases where the legs agree with each other but not both with the base; NONE
// sends the rest to kDefault. Kind 4 is provisional: Extend turns a BOTH chunk back into kind 3
// when it finds nothing to add to it.
Entry Mode1(int index, int l1) {
    if (!l1) {
        switch (index) {
        case 3: return {BOTHX, 4};
        case 7: return {BOTH, 4};
        case 19: return {BOTH, 4};
        case 23: return {BOTH, 4};
        case 27: return {BOTHX1, 4};
        }
    } else if (index == 7) {
        return {BOTHX2, 4};
    }
    return {NONE, 0};
}

// The low two bits are L1c and L2c, so 3 means both legs stand on their common run. The base plays
// no part in the choice.
Entry Mode2(int index) { return (index & 3) == 3 ? Entry{BOTH, 3} : Entry{CONF, 4}; }

int Min(int a, int b) { return a < b ? a : b; }

// Parts of a chunk: base, leg 1, leg 2 bits.
const int kParts[6][3] = {{0, 0, 0}, {5, 10, 0}, {3, 0, 12}, {1, 14, 0}, {17, 26, 28}, {15, 0, 0}};

}   // namespace

ThreeWayMerge::~ThreeWayMerge() = default;

// The bits add up: 1 is base, 2 leg 1, 4 leg 2 and 16 conflict, while 8 is set in the parts copied
// from a leg and in 15. So 5 (1 + 4) is base text that leg 2 still has, and 26 (16 + 8 + 2) is leg
// 1's side of a conflict.
const char *ThreeWayMerge::BitsName(int bits) {
    switch (bits) {
    case 1: return "BASE";
    case 3: return "BASE L1";
    case 5: return "BASE L2";
    case 10: return "L1";
    case 12: return "L2";
    case 14: return "L1 L2";
    case 15: return "ALL";
    case 17: return "BASE CONFLICT";
    case 26: return "L1 CONFLICT";
    case 28: return "L2 CONFLICT";
    default: return "?";
    }
}

void ThreeWayMerge::Open(FileSys *b, FileSys *l1, FileSys *l2, const DiffOptions &opts, int le, Error *e) {
    // Kinds 3 and 4 are kinds 0 and 1 with xflag set, which changes only how INSC1 and INSC2 are
    // refined. A kind outside 0 to 4 is taken as 0.
    static const int kMode[5] = {0, 1, 2, 0, 1};
    int kind = opts.mergeKind >= 0 && opts.mergeKind <= 4 ? opts.mergeKind : 0;
    mode = kMode[kind];
    xflag = kind >= 3;
    lineEnds = le;
    chunk = readState = previous = 0;
    // A merge without a base: the caller's base is replaced by an empty file, so only the diff
    // between the legs can find common lines. The object is kept in a member because the base
    // sequence goes on using it after Open returns.
    if (kind == 2) {
        emptyBase = FileSys::Create(FST_BINARY);
        emptyBase->Set(StrRef("/dev/null"));
        b = emptyBase.get();
    }
    if (Tunables::Get(DT_DIFF) > 2)
        DebugPrintf("merging %s x %s x %s\n", b->Path()->Text(), l1->Path()->Text(), l2->Path()->Text());
    base.s = std::make_unique<DiffSequence>(b, opts, e);
    if (e->Test()) return;
    leg1.s = std::make_unique<DiffSequence>(l1, opts, e);
    if (e->Test()) return;
    leg2.s = std::make_unique<DiffSequence>(l2, opts, e);
    if (e->Test()) return;
    df1 = std::make_unique<DiffAnalyze>(base.s.get(), leg1.s.get(), false);
    df2 = std::make_unique<DiffAnalyze>(base.s.get(), leg2.s.get(), false);
    df3 = std::make_unique<DiffAnalyze>(leg1.s.get(), leg2.s.get(), false);
    // Comparing tokens can go back to the files, so a read may fail while the diffs are built.
    // Dropping the diffs makes Read report the end at once instead of merging on a wrong analysis.
    if (ReadFailed(e)) {
        df1.reset();
        df2.reset();
        df3.reset();
        return;
    }
    if (Tunables::Get(DT_DIFF) > 2) {
        StrBuf d;
        df1->DumpSnakes("df1", d);
        df2->DumpSnakes("df2", d);
        df3->DumpSnakes("df3", d);
        DebugPrintf("%s", d.Text());
    }
}

bool ThreeWayMerge::ReadFailed(Error *e) const {
    bool failed = false;
    for (const Seq *q : {&base, &leg1, &leg2})
        if (q->s && q->s->ReadFailed(e)) failed = true;
    return failed;
}

bool ThreeWayMerge::AllAtEnd() const {
    return base.end >= base.s->Count() && leg1.end >= leg1.s->Count() && leg2.end >= leg2.s->Count();
}

// The first run ending after both positions, its start moved forward so
// that it does not lie before them; past the last run, an empty run at
// the ends.
ThreeWayMerge::Run ThreeWayMerge::CurrentRun(DiffAnalyze &d, size_t &c, int px, int py, int nx, int ny) {
    // The cursor belongs to the caller and is never moved back, so positions must not decrease
    // between calls. In return each diff's list is walked once over the whole merge.
    const auto &S = d.Snakes();
    while (c < S.size() && (S[c].x1 <= px || S[c].y1 <= py)) ++c;
    if (c >= S.size()) return {nx, nx, ny, ny};
    const Snake &s = S[c];
    // Both coordinates shift by the same amount, to keep the lines paired. A run 10..20 / 12..22
    // seen from 13 and 12 shifts by 3 to 13..20 / 15..22, leaving distances 0 and 3. The shift is
    // shorter than the run, since both its ends lie past the positions.
    int shift = std::max(0, std::max(px - s.x0, py - s.y0));
    return {s.x0 + shift, s.x1, s.y0 + shift, s.y1};
}

// In the results, b, l and c stand for base, leg and the diff between the legs; s and e are the
// distances to a run's start and end. None is negative, and a start of 0 means that file is
// already on the run.
ThreeWayMerge::Dist ThreeWayMerge::Distances() {
    int nb = base.s->Count(), n1 = leg1.s->Count(), n2 = leg2.s->Count();
    Run r1 = CurrentRun(*df1, cur1, base.end, leg1.end, nb, n1);
    Run r2 = CurrentRun(*df2, cur2, base.end, leg2.end, nb, n2);
    Run r3 = CurrentRun(*df3, cur3, leg1.end, leg2.end, n1, n2);
    Dist d;
    d.b1s = r1.x0 - base.end, d.b1e = r1.x1 - base.end, d.l1s = r1.y0 - leg1.end, d.l1e = r1.y1 - leg1.end;
    d.b2s = r2.x0 - base.end, d.b2e = r2.x1 - base.end, d.l2s = r2.y0 - leg2.end, d.l2e = r2.y1 - leg2.end;
    d.c1s = r3.x0 - leg1.end, d.c1e = r3.x1 - leg1.end, d.c2s = r3.y0 - leg2.end, d.c2e = r3.y1 - leg2.end;
    d.run1Empty = r1.x0 == r1.x1;
    d.run2Empty = r2.x0 == r2.x1;
    return d;
}

int ThreeWayMerge::NextChunk() {
    base.start = base.end;
    leg1.start = leg1.end;
    leg2.start = leg2.end;
    if (AllAtEnd()) return chunk = None;
    Dist d = Distances();
    // Say leg 1 replaced one line and leg 2 kept it: b1s, l1s, c1s and c2s are 1, b2s and l2s are
    // 0. The index is 8 + 4 = 12 and L1 is 0, which gives EDITC1.
    bool L1 = d.l1s == 0, B1 = d.b1s == 0, L2b = d.l2s == 0, B2 = d.b2s == 0, L1c = d.c1s == 0, L2c = d.c2s == 0;
    int index = 16 * B1 + 8 * L2b + 4 * B2 + 2 * L1c + L2c;
    Entry en = {NONE, 0};
    if (mode == 1) en = Mode1(index, L1);
    else if (mode == 2) en = Mode2(index);
    if (en.state == NONE) en = kDefault[index][L1];
    int state = en.state, kind = en.kind;
    int unrefined = state;

    switch (state) {
    case INSX12:
        // Leg 1 holds lines of its own ahead of an insertion both legs share. With base "E", leg 1
        // "P S E" and leg 2 "S E", c1s is 1 and l1s is 2, so INSY1 takes only P as leg 1's; the
        // next chunk finds S in both legs and gives BOTH.
        if (d.c1s < d.l1s && d.c1e >= d.l1s && d.c2e >= d.l2s) state = INSY1, kind = 1;
        break;
    case INSY12:
        if (d.c2s < d.l2s && d.c2e >= d.l2s && d.c1e >= d.l1s) state = INSY2, kind = 2;
        break;
    case INSC1:
        if (!(previous == INSX3 && xflag) && d.b2e < d.c1e) state = INSY2, kind = 2;
        else state = INS1, kind = 1;
        break;
    case INSC2:
        if (!(previous == INSX4 && xflag) && d.b1e < d.c2e) state = INSY1, kind = 1;
        else state = INS2, kind = 2;
        break;
    case INSC3:
        if (d.c1e < d.l1e) state = INS1, kind = 1;
        else state = DELB1, kind = 3;
        break;
    case INSC4:
        if (d.c2e < d.l2e) state = INS2, kind = 2;
        else state = DELB2, kind = 3;
        break;
    case INSC5:
        if (d.c1e < d.l1e) {
            if (d.c1e < d.b1e) state = INS1, kind = 1;
            else state = INSX2, kind = 2;
        } else {
            state = DELB1, kind = 3;
        }
        break;
    case INSC6:
        if (d.c2e < d.l2e) {
            if (d.c2e < d.b2e) state = INS2, kind = 2;
            else state = INSX1, kind = 1;
        } else {
            state = DELB2, kind = 3;
        }
        break;
    case INSC7:
        // Unless one of these holds, INSC7 stays a conflict; INSC8 below mirrors it for leg 1.
        if (d.b2s < d.b1e || d.run2Empty) state = DEL2, kind = 2;
        break;
    case INSC8:
        if (d.b1s < d.b2e || d.run1Empty) state = DEL1, kind = 1;
        break;
    }

    // INSC7 and INSC8, when left unrefined, have no case below: they advance nothing here and get
    // all their lines from Extend.
    int a0 = 0, a1 = 0, a2 = 0, m;
    switch (state) {
    case ALL:
        m = Min(d.b1e, d.b2e);
        a0 = a1 = a2 = m;
        break;
    case ALL1:
        m = Min(d.b1e, d.c1e);
        a0 = a1 = a2 = m;
        break;
    case ALL2:
        m = Min(d.b2e, d.c2e);
        a0 = a1 = a2 = m;
        break;
    case BOTH:
    case BOTHX:
        // The shared text stops where either leg meets the base again or the legs part. Both legs
        // advance by the same m, which lets Read give leg 1's text for the two of them.
        m = Min(Min(d.l1s, d.c1e), Min(d.l2s, d.c2e));
        a0 = Min(d.b1s, d.b2s);
        if (state == BOTHX) a0 = Min(a0, m);
        a1 = a2 = m;
        state = BOTH;
        break;
    case BOTHX1:
        m = Min(d.l1s, d.c1e);
        a1 = a2 = m;
        state = BOTH;
        break;
    case BOTHX2:
        m = Min(d.l2s, d.c2e);
        a1 = a2 = m;
        state = BOTH;
        break;
    case CONF:
        a0 = Min(d.b1s, d.b2s);
        a1 = Min(d.l1s, d.c1s);
        a2 = Min(d.l2s, d.c2s);
        break;
    case DEL1:
        m = Min(d.b1s, d.b2e);
        a0 = a2 = m;
        break;
    case DEL2:
        m = Min(d.b2s, d.b1e);
        a0 = a1 = m;
        break;
    case DELB: a0 = Min(d.b1s, d.b2s); break;
    case DELB1: a0 = d.b1e; break;
    case DELB2: a0 = d.b2e; break;
    case EDIT1:
    case EDITC1:
        m = Min(d.b1s, d.b2e);
        a0 = a2 = m;
        a1 = Min(d.l1s, d.c1s);
        break;
    case EDIT2:
    case EDITC2:
        m = Min(d.b1e, d.b2s);
        a0 = a1 = m;
        a2 = Min(d.l2s, d.c2s);
        break;
    case INSX1:
    case INSX3: a1 = Min(d.l1s, d.c1s); break;
    case INSX2:
    case INSX4: a2 = Min(d.l2s, d.c2s); break;
    case INSY1: a1 = d.c1s; break;
    case INSY2: a2 = d.c2s; break;
    case INS12:
        a1 = Min(d.l1s, d.c1s);
        a2 = Min(d.l2s, d.c2s);
        break;
    case INSX12:
        a1 = Min(d.l1s, d.c1s);
        a2 = d.l2s;
        break;
    case INSY12:
        a1 = d.l1s;
        a2 = Min(d.l2s, d.c2s);
        break;
    case INS1: a1 = d.l1s; break;
    case INS2: a2 = d.l2s; break;
    default: break;
    }
    previous = chunkState = state;
    base.end += a0;
    leg1.end += a1;
    leg2.end += a2;
    if (Tunables::Get(DT_DIFF) > 2) {
        DebugPrintf("\nMMMM df1(%d,%d)B(%d,%d)L df2(%d,%d)B(%d,%d)L ", d.b1s, d.b1e, d.l1s, d.l1e, d.b2s, d.b2e, d.l2s,
                    d.l2e);
        DebugPrintf("df3(%d,%d)L1(%d,%d)L2 [%c%c %c%c %c%c]\n", d.c1s, d.c1e, d.c2s, d.c2e, L1 ? 'X' : '_',
                    B1 ? 'X' : '_', L2b ? 'X' : '_', B2 ? 'X' : '_', L1c ? 'X' : '_', L2c ? 'X' : '_');
        DebugPrintf("MMMM %s%s%s advancing %+d,%+d,%+d\n", kStateName[unrefined], unrefined != state ? " -> " : "",
                    unrefined != state ? kStateName[state] : "", a0, a1, a2);
    }
    // Extend returns at once when all files are at their ends, so the verdict it would reach in
    // its first round is given here instead.
    if (AllAtEnd()) {
        if (state == EDITC1) kind = 1;
        else if (state == EDITC2) kind = 2;
        else if (state == BOTH) kind = 3;
    }
    chunk = kind;
    if (chunk == Conflict) Extend();
    // A chunk that advanced nothing would repeat forever: take what is left
    // of the three files as one conflict.
    if (chunk != None && base.end == base.start && leg1.end == leg1.start && leg2.end == leg2.start) {
        base.end = base.s->Count();
        leg1.end = leg1.s->Count();
        leg2.end = leg2.s->Count();
        chunk = Conflict;
    }
    return chunk;
}

// Each round looks again from the new ends and either adds lines to the conflict or stops. For the
// one-line edit that gave EDITC1, all distances are 0 after the line, so round 0 finds nothing to
// add and the chunk becomes Leg1 rather than a conflict.
void ThreeWayMerge::Extend() {
    for (int round = 0; chunk == Conflict; ++round) {
        if (AllAtEnd()) return;
        previous = 0;
        Dist d = Distances();
        bool L1 = d.l1s == 0, B1 = d.b1s == 0, L2b = d.l2s == 0, B2 = d.b2s == 0;
        // Outside mode 1 the agreement between the legs is left out of the index, so only the
        // table rows divisible by 4 are used.
        bool both = mode == 1 && d.c1s == 0 && d.c2s == 0;
        int index = 16 * B1 + 8 * L2b + 4 * B2 + (both ? 3 : 0);
        int s = kDefault[index][L1].state;
        int e0 = d.b2s, e1 = d.l1s, e2 = d.l2s;
        bool rule = false;
        switch (s) {
        case BOTH:
            e0 = 0;
            e1 = Min(d.l1s, d.c1e);
            e2 = Min(d.l2s, d.c2e);
            break;
        case CONF:
        case INSC3:
        case INSC4:
            e0 = Min(d.b1s, d.b2s);
            rule = true;
            break;
        case DEL1:
            e1 = 0;
            e0 = e2 = Min(d.b1s, d.b2e);
            break;
        case DEL2:
            e2 = 0;
            e0 = e1 = Min(d.b2s, d.b1e);
            break;
        case DELB:
            if (chunkState == EDITC1 || chunkState == EDITC2 || chunkState == INSC7 || chunkState == INSC8) {
                e0 = Min(d.b1s, d.b2s);
                rule = true;
            }
            break;
        case EDITC1:
            if (mode == 1) {
                e1 = Min(d.l1s, d.c1s);
                e0 = e2 = Min(d.b1s, d.b2e);
            }
            break;
        case EDITC2:
            if (mode == 1) {
                e2 = Min(d.l2s, d.c2s);
                e0 = e1 = Min(d.b1e, d.b2s);
            }
            break;
        case INSX1:
        case INSX3:
            // Changing chunk ends the loop below before any distance of this round is added.
            if (round < 2 && chunkState == INSC7) chunk = Leg2;
            else e0 = e2 = 0;
            break;
        case INS1: e0 = e2 = 0; break;
        case INSX2:
        case INSX4:
            if (round < 2 && chunkState == INSC8) chunk = Leg1;
            else e0 = e1 = 0;
            break;
        case INS2: e0 = e1 = 0; break;
        case INS12:
            e0 = 0;
            rule = true;
            break;
        default: break;
        }
        // Ends the growth where the legs have text in common again. For chunks that began as
        // insertions in both legs, the legs do not advance at all if the common run reaches as far
        // as either planned step.
        if (rule && chunkState != BOTH) {
            bool ins = chunkState == INS12 || chunkState == INSX12 || chunkState == INSY12;
            if (ins) {
                if (d.c1e >= e1 || d.c2e >= e2) e1 = e2 = 0;
            } else {
                e1 = Min(e1, d.c1s);
                e2 = Min(e2, d.c2s);
            }
        }
        // Only the first look may clear the conflict this way; once lines have been added, the
        // chunk mixes more than one change.
        if (round == 0) {
            if (chunkState == BOTH && !e0 && !e1 && !e2) chunk = Both;
            else if (chunkState == EDITC1 && !e2 && !e0) chunk = Leg1;
            else if (chunkState == EDITC2 && !e0 && !e1) chunk = Leg2;
        }
        bool insState = chunkState == INS12 || chunkState == INSX12 || chunkState == INSY12;
        // A chunk that began as insertions in both legs must not swallow base lines, so it stops
        // as soon as the base would move. Otherwise each further round advances at least one file,
        // which bounds the loop.
        if ((insState && e0) || (!e0 && !e1 && !e2) || chunk != Conflict) return;
        if (Tunables::Get(DT_DIFF) > 2)
            DebugPrintf("MMMM %s/%s adjustment %+d,%+d,%+d\n", kStateName[chunkState], kStateName[s], e0, e1, e2);
        base.end += e0;
        leg1.end += e1;
        leg2.end += e2;
    }
}

// The token cursor and the sequence's byte position must be set together, as CopyTokens continues
// from both. The end is read from q on each copy, so NextChunk must not run while a part is open.
void ThreeWayMerge::StartPart(Seq &q, int bits) {
    source = &q;
    partBits = bits;
    cursor = q.start;
    q.s->PositionAt(q.start);
    inPart = true;
}

// Each part comes as any number of pieces with its bits, then once more with length 0 to mark its
// end; an empty side, such as a deletion, gives only that mark. A result of 0 means the end or a
// failed read, which ReadFailed tells apart. The size must be positive, or a part would end
// uncopied.
int ThreeWayMerge::Read(char *buffer, int size, int *length) {
    for (;;) {
        if (inPart) {
            int n = source->s->CopyTokens(&cursor, source->end, buffer, size, lineEnds);
            if (n > 0) {
                *length = n;
                return partBits;
            }
            inPart = false;
            // After a failed read CopyTokens gives nothing, which looks just like the end of a
            // part, so the failure has to be asked for here.
            if (source->s->ReadFailed()) {
                readState = 4;
                *length = 0;
                return 0;
            }
            *length = 0;
            return partBits;
        }
        switch (readState) {
        case 0: {
            if (!df1) {
                readState = 4;
                continue;
            }
            int k = NextChunk();
            if (k == None) {
                readState = 4;
                continue;
            }
            // The base speaks for all three files; where tokens can match without being the same
            // bytes, the base's bytes come out. The read state stays 0, so the next chunk follows
            // directly.
            if (k == Unchanged) {
                StartPart(base, 15);
                continue;
            }
            // A changed chunk is announced by an empty part with bits 15, before its base and leg
            // parts.
            readState = 1;
            *length = 0;
            return 15;
        }
        // The state moves on before the part starts, because Read returns to the caller in the
        // middle of a part and must resume at the next one. A 0 in kParts skips that part.
        case 1:
            readState = 2;
            if (kParts[chunk][0]) {
                StartPart(base, kParts[chunk][0]);
                continue;
            }
            [[fallthrough]];
        case 2:
            readState = 3;
            if (kParts[chunk][1]) {
                StartPart(leg1, kParts[chunk][1]);
                continue;
            }
            [[fallthrough]];
        case 3:
            readState = 0;
            if (kParts[chunk][2]) StartPart(leg2, kParts[chunk][2]);
            continue;
        default: *length = 0; return 0;
        }
    }
}
