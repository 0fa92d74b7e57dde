/*
 * Converts one row at a time, in place, between an older record version and the current layout.
 * Many upgrades call the one for a later version and add just their own step, so a change to one
 * function reaches the older versions that call it; the revision downgrades chain the same way in
 * reverse. Columns that only an older layout has are reached by name in the scratch row through
 * Old. Have rows also pass through a pair of functions that shorten the depot path before packing
 * and rebuild it after unpacking, using the client path of the same row.
 */
#include "schema/converters.h"

#include <cstdlib>
#include <cstring>

#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "support/error.h"

namespace {

// A column of the scratch row of an older version (all declarations of one
// version number have the same columns).
template <class T>
T &Old(const DbSchema *chain, int version, void *scratch, const char *name) {
    // The field's offset is cast straight to T, so T must match the column's type in that version
    // and scratch must not be null.
    const DbSchema *s = DbSchema::FindVersion(chain, version);
    return *(T *)((char *)scratch + s->Field(s->FindField(name)).offset);
}

bool SameCase(const StrPtr &a, const StrPtr &b) { return StrPtr::SCompare(a, b) == 0; }

}   // namespace

// --- File types ---------------------------------------------------------------

int32_t FileTypeWiden(int32_t old) { return (old & 0xFF) | ((old & 0xFF00) << 8); }

// Undoes FileTypeWiden: 0x0102 widens to 0x010002 and narrows back to 0x0102. Bits 8-15 and 24-31
// have no place in the 16-bit form and are dropped.
int32_t FileTypeNarrow(int32_t t) {
    // Bit 24 would be lost below, so types with bits 24 and 19 set and bits 16 and 18 clear are
    // first mapped to a form that fits. The low byte goes too: 0x1080003 becomes 0x80000 here and
    // 0x0800 at the end.
    if ((t & 0x10D0000) == 0x1080000) t = (t & 0x720000) | 0x80000;
    return (t & 0xFF) | ((t >> 8) & 0xFF00);
}

// The mask leaves out 0x10, so that bit and the higher ones survive the change: 0x31 becomes 0x14.
int32_t FileTypeOldFix(int32_t t) { return (t & 0x2F) == 0x21 ? (t & ~0x21) | 4 : t; }

// --- Stored form of have rows -----------------------------------------------

namespace {

// Lower case is decoded too, but HaveRestoreDepot compares the digits with kHex afterwards, so a
// stored text starting "0a" is left as it is.
int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

const char kHex[] = "0123456789ABCDEF";

}   // namespace

void HaveShortenDepot(StrBuf &depot, const StrPtr &client) { StrBuf::EncodeTail(depot, client, "//"); }

void HaveRestoreDepot(StrBuf &depot, const StrPtr &client) {
    if (!client.Length() || depot.Length() < 2) return;
    const char *d = depot.Text();
    // A path that still has its leading "//" was stored whole.
    if (d[0] == '/' && d[1] == '/') return;
    int hi = HexDigit((unsigned char)d[0]), lo = HexDigit((unsigned char)d[1]);
    // Not a shortened path (the stored text was kept as it was).
    if (hi < 0 || lo < 0) return;
    int k = hi * 16 + lo;
    if (k < 3) return;
    // The path is "//", the stored rest and the client path's tail from k.
    // A path stored unchanged may begin with two hex digits too (one not
    // starting "//"): only a text that shortening gives back is a
    // shortened form. Every row of a have scan comes here, so the check
    // is made on the pieces, without building the path first.
    const int rest = depot.Length() - 2;
    // For "04depot" and the client path "//ws/a/b.c", k is 4, rest is 5 ("depot") and tail is 6
    // ("/a/b.c"), so m is 13, the length of "//depot/a/b.c". A k past the end of the client path
    // gives a tail of 0.
    const int tail = client.Length() >= k ? client.Length() - k : 0;
    const int m = 2 + rest + tail;
    StrBuf out;
    char local[512];
    char *p = local;
    // Paths of up to 512 bytes are built on the stack, so a scan allocates only for longer ones.
    if (m > (int)sizeof(local)) p = out.Alloc(m);
    p[0] = p[1] = '/';
    memcpy(p + 2, d + 2, (size_t)rest);
    if (tail) memcpy(p + 2 + rest, client.Text() + k, (size_t)tail);
    int j = 0;
    // Shortening again must give the stored text: the same digits (upper
    // case), and the same rest, which holds when it cuts exactly the tail.
    if (StrBuf::TailAt(p, m, client, "//", &j) != k || j != tail || d[0] != kHex[k >> 4] || d[1] != kHex[k & 15])
        return;
    // The depot text is replaced last, because d points into it and the check above still reads
    // its digits.
    depot.Set(p, m);
}

// Changes the row it is given: HAdfile holds the short form afterwards, and HAcfile must stay as
// it is, since the cut tail can be recovered only from there.
void CvHavePrePack(void *row) {
    DmrHave &h = *(DmrHave *)row;
    HaveShortenDepot(h.HAdfile, h.HAcfile);
}

// Needs both columns unpacked already, as the client path supplies the missing tail.
void CvHavePostUnpack(void *row) {
    DmrHave &h = *(DmrHave *)row;
    HaveRestoreDepot(h.HAdfile, h.HAcfile);
}

// --- Counters ------------------------------------------------------------------

void CvCountersUp(void *row, void *scratch) {
    DmrCounter &r = *(DmrCounter *)row;
    r.COvalue.Clear();
    r.COvalue << Old<int32_t>(GetSchemas().counter, 0, scratch, "COival");
}

void CvCountersDown(void *row, void *scratch) {
    DmrCounter &r = *(DmrCounter *)row;
    // Text that does not begin with a number is stored as 0, because strtol then converts nothing.
    Old<int32_t>(GetSchemas().counter, 0, scratch, "COival") = (int32_t)strtol(r.COvalue.Text(), nullptr, 10);
}

// Servers below level 20 cannot take an upgrade counter above 9.
void CvCountersDownOld(void *row, void *scratch) {
    // The plain downgrade must fill COival first; the cap then edits that column in the scratch
    // row. An "upgrade" counter of 12 is written as 9 while COvalue keeps its text.
    CvCountersDown(row, scratch);
    DmrCounter &r = *(DmrCounter *)row;
    int32_t &v = Old<int32_t>(GetSchemas().counter, 0, scratch, "COival");
    if (SameCase(r.COname, StrRef("upgrade")) && v > 9) v = 9;
}

// --- Groups --------------------------------------------------------------------

void CvGroupDown8(void *row, void *) {
    DmrGroup &r = *(DmrGroup *)row;
    // Bit 2 is tested before bit 4, so a group with both (6) is written as 1; 4 alone gives 2, and
    // a type with neither bit gives 0.
    r.GRtype = r.GRtype & 2 ? 1 : r.GRtype & 4 ? 2 : 0;
}

void CvGroupDown5(void *row, void *) {
    DmrGroup &r = *(DmrGroup *)row;
    // This older form does not tell bits 2 and 4 apart: either one gives 1.
    r.GRtype = r.GRtype & 6 ? 1 : 0;
}

void CvGroupUp7(void *row, void *) { ((DmrGroup *)row)->GRpasstimeout = 0; }

void CvGroupUp6(void *row, void *scratch) {
    CvGroupUp7(row, scratch);
    DmrGroup &r = *(DmrGroup *)row;
    // Maps 0 to 1, 1 to 2 and anything else to 5. CvGroupDown8 turns these results back into 0, 1
    // and 2, so the two must be changed together.
    r.GRtype = r.GRtype == 0 ? 1 : r.GRtype == 1 ? 2 : 5;
}

void CvGroupUp3(void *row, void *scratch) {
    CvGroupUp6(row, scratch);
    ((DmrGroup *)row)->GRtimeout = 43200;
}

void CvGroupUp1(void *row, void *scratch) {
    ((DmrGroup *)row)->GRtype = 1;
    // Runs after GRtype is set to 1, because CvGroupUp6 further down the chain maps that 1 to 2,
    // the value the row ends with.
    CvGroupUp3(row, scratch);
}

// --- Triggers ------------------------------------------------------------------

void CvTriggerUp2(void *row, void *) { ((DmrTrigger *)row)->TRtfile.Set("unset"); }

void CvTriggerUp1(void *row, void *scratch) {
    CvTriggerUp2(row, scratch);
    DmvUpgradePositional(((DmrTrigger *)row)->TRdfile);
}

// --- Protections ---------------------------------------------------------------

namespace {

// The column is read as unsigned, so a level such as 0xC0 arrives as 192 and not as a negative
// number.
int Perm8(void *scratch, int version) { return Old<uint8_t>(GetSchemas().protect, version, scratch, "PRperm8"); }

// Old levels had no separate bit for 0x80 when 0x40 was granted.
int HighBit(int perm) { return perm & 0x40 ? perm | 0x80 : perm; }

}   // namespace

void CvProtectUp4(void *row, void *scratch) { ((DmrProtect *)row)->PRperm = Perm8(scratch, 4); }

// The protection upgrades do not call one another as the group ones do: versions 1 to 4 each read
// PRperm8 through their own version's layout.
void CvProtectUp3(void *row, void *scratch) {
    DmrProtect &r = *(DmrProtect *)row;
    r.PRperm = Perm8(scratch, 3);
    DmvUpgradePositional(r.PRdfile);
}

void CvProtectUp2(void *row, void *scratch) {
    DmrProtect &r = *(DmrProtect *)row;
    // A level of 0x7F becomes 0xFF, while 0x3F lacks 0x40 and stays as it is.
    r.PRperm = HighBit(Perm8(scratch, 2));
    DmvUpgradePositional(r.PRdfile);
}

void CvProtectUp1(void *row, void *scratch) {
    DmrProtect &r = *(DmrProtect *)row;
    int p = Perm8(scratch, 1);
    // Comes before HighBit, which has to test for 0x40 in the converted level and not in the old
    // mode.
    ProtectModeToLevel(p);
    r.PRperm = HighBit(p);
    DmvUpgradePositional(r.PRdfile);
}

void CvProtectUp0(void *row, void *) {
    DmrProtect &r = *(DmrProtect *)row;
    // Version 0 rows carry the mode in PRperm itself, so the scratch row is not used.
    int p = r.PRperm;
    ProtectModeToLevel(p);
    r.PRperm = HighBit(p);
    DmvUpgradePositional(r.PRdfile);
}

void CvProtectDown4(void *row, void *scratch) {
    // Only the low eight bits fit the old column: 0x1FF is written as 0xFF.
    Old<uint8_t>(GetSchemas().protect, 4, scratch, "PRperm8") = (uint8_t)(((DmrProtect *)row)->PRperm & 0xFF);
}

// --- Depots, domains, templates and views --------------------------------------

void CvDepotUp0(void *row, void *) {
    DmrDepot &r = *(DmrDepot *)row;
    if (r.DPextra == "subdir") r.DPextra.Clear();
}

void CvDomainUp5(void *row, void *scratch) {
    ((DmrDomain *)row)->DOstream = Old<StrBuf>(GetSchemas().domain, 5, scratch, "DOstream");
}

void CvDomainDown5(void *row, void *scratch) {
    // Assigns to an existing StrBuf, so the scratch row must have been constructed before the
    // downgrade runs.
    Old<StrBuf>(GetSchemas().domain, 5, scratch, "DOstream") = ((DmrDomain *)row)->DOstream;
}

void CvDomainUp4(void *row, void *) {
    DmrDomain &r = *(DmrDomain *)row;
    // Options are reset for domains of type 'd' only; the other types keep theirs.
    if (r.DOtype == 'd') r.DOoptions = 0;
}

void CvDomainUp0(void *row, void *scratch) {
    ((DmrDomain *)row)->DOdesc = Old<StrBuf>(GetSchemas().domain, 0, scratch, "DOdesc");
    CvDomainUp4(row, scratch);
}

void CvDomainDown0(void *row, void *scratch) {
    Old<StrBuf>(GetSchemas().domain, 0, scratch, "DOdesc") = ((DmrDomain *)row)->DOdesc;
}

void CvTemplateUp1(void *row, void *scratch) {
    DmrTemplate &r = *(DmrTemplate *)row;
    // A null scratch row is treated like a stored -1, and both leave TVcmap empty.
    int c = scratch ? Old<int32_t>(GetSchemas().template_, 1, scratch, "TVccmap") : -1;
    if (c == -1) r.TVcmap.Clear();
    else r.TVcmap.Set(DmvFmtChange(c));
}

void CvTemplateDown1(void *row, void *scratch) {
    DmrTemplate &r = *(DmrTemplate *)row;
    int32_t &c = Old<int32_t>(GetSchemas().template_, 1, scratch, "TVccmap");
    if (!r.TVcmap.Length()) c = -1;
    else if (r.TVcmap == "now") c = -2;
    else {
        // The local Error keeps a parse failure from reaching the caller. Text that does not parse
        // is written as -1, the same as an empty map, so a later upgrade clears it.
        Error e;
        int v = -1;
        DmvParseChange(v, r.TVcmap, &e);
        c = e.Test() ? -1 : v;
    }
}

void CvViewUp0(void *row, void *) {
    DmrView &r = *(DmrView *)row;
    DmvUpgradePositional(r.VIvfile);
    DmvUpgradePositional(r.VIdfile);
}

void CvReviewUp0(void *row, void *) { DmvUpgradePositional(((DmrReview *)row)->RVdfile); }

// --- Resolves, have, locks -----------------------------------------------------

void CvResolveUp0(void *row, void *scratch) {
    DmrResolve &r = *(DmrResolve *)row;
    // Any nonzero RSres counts as 2, so the codes 1 to 4 that CvResolveDown0 writes all come back
    // as the same state.
    r.RSstate = Old<int32_t>(GetSchemas().resolve, 0, scratch, "RSres") ? 2 : 1;
}

void CvResolveDown0(void *row, void *scratch) {
    DmrResolve &r = *(DmrResolve *)row;
    int h = r.RShow;
    // RShow is tested first and RSstate decides only for the values not listed: RShow 8 gives 3
    // even when RSstate has bit 2, which alone would give 1.
    Old<int32_t>(GetSchemas().resolve, 0, scratch, "RSres") = h == 2 || h == 13    ? 2
                                                              : h == 8             ? 3
                                                              : h == 14 || h == 24 ? 4
                                                              : r.RSstate & 2      ? 1
                                                                                   : 0;
}

void CvHaveUp1(void *row, void *) {
    DmrHave &r = *(DmrHave *)row;
    r.HAtype = FileTypeWiden(r.HAtype);
}

// The result is 0xFF00FF whatever the row held; CvHaveDown1 narrows it to 0xFFFF again.
void CvHaveUp0(void *row, void *) { ((DmrHave *)row)->HAtype = FileTypeWiden(0xFFFF); }

void CvHaveDown1(void *row, void *) {
    DmrHave &r = *(DmrHave *)row;
    r.HAtype = FileTypeNarrow(r.HAtype);
}

void CvLocksUp0(void *row, void *) { ((DmrLocks *)row)->LOaction = ActEdit; }

// --- Revisions -----------------------------------------------------------------

void CvRevDown8(void *row, void *) {
    DmrRev &r = *(DmrRev *)row;
    if (r.REaction == ActArchive) r.REaction = ActPurge;
}

void CvRevDown7(void *row, void *scratch) {
    CvRevDown8(row, scratch);
    DmrRev &r = *(DmrRev *)row;
    // A move is written to the older form as its two plain halves, a delete and an add.
    if (r.REaction == ActMoveDelete) r.REaction = ActDelete;
    else if (r.REaction == ActMoveAdd) r.REaction = ActAdd;
}

void CvRevDown5(void *row, void *scratch) {
    CvRevDown7(row, scratch);
    DmrRev &r = *(DmrRev *)row;
    r.REtype = FileTypeNarrow(r.REtype);
    r.REatype = FileTypeNarrow(r.REatype);
}

// Bit 0 of REalazy: the archive file or revision is not the revision's own.
void CvRevUp6(void *row, void *) {
    DmrRev &r = *(DmrRev *)row;
    StrBuf own;
    // own is the archive revision that RErev would give by itself; a difference in either the file
    // or the revision sets REalazy to 1.
    MakeLbrRev(own, r.RErev);
    r.REalazy = !SameCase(r.REafile, r.REdfile) || !SameCase(r.REarev, own) ? 1 : 0;
}

void CvRevUp5(void *row, void *scratch) {
    DmrRev &r = *(DmrRev *)row;
    r.REtype = FileTypeWiden(r.REtype);
    r.REatype = FileTypeWiden(r.REatype);
    CvRevUp6(row, scratch);
}

void CvRevUp4(void *row, void *scratch) {
    CvRevUp5(row, scratch);
    ((DmrRev *)row)->REsize = -1;
}

void CvRevUp2(void *row, void *scratch) {
    DmrRev &r = *(DmrRev *)row;
    // A type of 0x0121 becomes 0x0104 here and 0x010004 once CvRevUp5 has widened it further down
    // the chain.
    r.REtype = FileTypeOldFix(r.REtype);
    r.REatype = FileTypeOldFix(r.REatype);
    CvRevUp4(row, scratch);
    r.REmodtime = r.REdate;
}

// --- Opened files --------------------------------------------------------------

void CvWorkingUp7(void *row, void *) {
    DmrWorking &w = *(DmrWorking *)row;
    w.WOctype = w.WOtype;
}

void CvWorkingUp5(void *row, void *scratch) {
    DmrWorking &w = *(DmrWorking *)row;
    // Widening must come before CvWorkingUp7, which copies WOtype to WOctype; the other way round
    // WOctype would keep the 16-bit form.
    w.WOtype = FileTypeWiden(w.WOtype);
    CvWorkingUp7(row, scratch);
}

void CvWorkingUp4(void *row, void *scratch) {
    CvWorkingUp5(row, scratch);
    ((DmrWorking *)row)->WOsize = -1;
}

void CvWorkingUp1(void *row, void *scratch) {
    CvWorkingUp4(row, scratch);
    DmrWorking &w = *(DmrWorking *)row;
    int a = w.WOaction;
    // Reads WOhrev before the next line may clear it: revision 1 with action 3 gives WOvirtual 1
    // and then WOhrev 0. With revision 2 the flag is set too, but the revision stays.
    w.WOvirtual = w.WOhrev > 0 && (a == 3 || a == 5) ? 1 : 0;
    if (w.WOhrev == 1 && (a == 0 || a == 3 || a == 5 || a == 8)) w.WOhrev = 0;
}

void CvWorkingUp0(void *row, void *scratch) {
    DmrWorking &w = *(DmrWorking *)row;
    // Done before the chain, since its last step copies the corrected type to WOctype.
    w.WOtype = FileTypeOldFix(w.WOtype);
    CvWorkingUp1(row, scratch);
}

void CvWorkingDown5(void *row, void *) {
    DmrWorking &w = *(DmrWorking *)row;
    w.WOtype = FileTypeNarrow(w.WOtype);
}

// --- Changes, fixes, repositories, send queue --------------------------------

void CvChangeDown1(void *row, void *) {
    DmrChange &c = *(DmrChange *)row;
    // Bit 1 wins over bit 2 and other bits are dropped: 3 becomes 1, 2 stays 2, and 4 becomes 0.
    c.CHstatus = c.CHstatus & 1 ? 1 : (uint8_t)(c.CHstatus & 2);
}

// The status is fixed; nothing in the old row is consulted.
void CvFixUp0(void *row, void *) { ((DmrFix *)row)->FXstatus.Set("closed"); }

void CvRepoUp1(void *row, void *) { ((DmrRepo *)row)->RPoptions = 1; }

void CvSendqUp0(void *row, void *) { ((DmrSendQ *)row)->SQclienttype = 0xFFFF; }
