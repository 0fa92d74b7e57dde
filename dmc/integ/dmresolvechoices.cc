// The choices of the resolves other than content, the path merge and the
// checks of a move resolve, and the attribute merge.
#include <algorithm>
#include <string>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "diff/threewaymerge.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/msgfileargs.h"
#include "dmc/files/msgdmmove.h"
#include "dmc/integ/dmresolve.h"
#include "dmc/integ/msgdmresolve.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "support/charset.h"
#include "support/strops.h"
#include "sys/readfile.h"

namespace {

using namespace ResolveKind;

// Values of TTtype as AnalyseTraits tests them. An ignored row is neither counted nor merged; of
// their attributes, a propagating one alone can be added to yours.
constexpr int TypePropagating = 2, TypeIgnored = 0;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// The id sits in bits 24 to 30, so 0x05000000 gives 5. The mask also drops the sign bits that
// shifting a negative word brings down.
int CharsetOf(int word) { return (word >> 24) & 0x7f; }

// Name gives null for an id it does not know, and a StrRef must not be built from that.
StrRef CharsetName(int id) {
    const char *n = CharSetApi::Name(id);
    return StrRef(n ? n : "(unknown)");
}

// "a/b/c" as "a/\nb/\n" and the name "c".
void SplitPath(const StrPtr &path, StrBuf &dirs, StrBuf &name) {
    StrBuf lines;
    StrOps::Replace(lines, path, StrRef("/"), StrRef("/\n"));
    const char *nl = nullptr;
    for (const char *p = lines.Text(); p < lines.End(); p++)
        if (*p == '\n') nl = p;
    // The cut falls just behind the last newline: "//depot/a/f" becomes the lines "/", "/",
    // "depot/", "a/" and the name "f".
    const int cut = nl ? (int)(nl + 1 - lines.Text()) : 0;
    dirs.Set(lines.Text(), cut);
    name.Set(lines.Text() + cut, lines.Length() - cut);
}

// Which change a piece of a merge belongs to: 1 theirs alone, 2 yours
// alone, 4 both alike (the base's text of the change included).
int ChangedSides(int bits) {
    switch (bits & 15) {
    case 5:
    case 10: return 1;
    case 3:
    case 12: return 2;
    case 1:
    case 14: return 4;
    default: return 0;
    }
}

// Callback for SetTraits, which gets the services pointer along with it and can draw a new
// attribute set number here.
int NextTraitSet(void *services, Error *e) { return static_cast<DmServices *>(services)->NextTraitLot(0, e); }

void ToArray(const std::vector<DmrTraits> &rows, DbArray &out) {
    for (const DmrTraits &r : rows) out.New(&r);
}

// Copies the rows out by value, because the arrays AnalyseTraits reads into end with their block
// while the vectors are used after it.
std::vector<DmrTraits> FromArray(const DbArray &a) {
    std::vector<DmrTraits> out;
    for (int i = 0; i < a.Count(); i++) out.push_back(*(const DmrTraits *)a.Get(i));
    return out;
}

}   // namespace

// Directories are merged component by component and the file name as one unit. The result is then
// checked as a depot file name. out is written just before returning true, so a refused merge
// leaves the caller's buffer as it was.
bool MergeDepotPaths(const StrPtr &base, const StrPtr &theirs, const StrPtr &yours, StrBuf &out) {
    StrBuf merged;
    // If one side did not rename, or both renamed alike, the answer is a whole path and needs no
    // merge. It still passes through the name checks below.
    if (Same(theirs, yours) || Same(base, theirs)) merged.Set(yours);
    else if (Same(base, yours)) merged.Set(theirs);
    else {
        StrBuf bd, bn, td, tn, yd, yn;
        SplitPath(base, bd, bn);
        SplitPath(theirs, td, tn);
        SplitPath(yours, yd, yn);
        FileStrPtr fb(bd), ft(td), fy(yd);
        ThreeWayMerge merge;
        Error me;
        merge.Open(&fb, &ft, &fy, DiffOptions(""), 0, &me);
        if (me.Test()) return false;
        StrBuf dirs;
        char buf[127];
        int len = 0, bits;
        int run = 0;   // the sides that changed since the last unchanged text
        while ((bits = merge.Read(buf, sizeof buf, &len)) != 0) {
            if (!len) continue;
            // Bit 16 marks a conflict the merge itself found.
            if (bits & 16) return false;
            // Bit 8 marks text of the result; pieces without it are replaced or removed
            // directories and are dropped.
            if (bits & 8) dirs.Append(buf, len);
            // Unchanged text (15) resets run. With base a/m/b/, theirs x/m/b/ and yours a/m/y/,
            // run is 1 at the first directory, 0 at m/ and 2 at the last, giving x/m/y/. Without
            // m/ between them the two changes would add up to 1 | 2 = 3 and be refused.
            run = bits == 15 ? 0 : run | ChangedSides(bits);
            // Changes of the two sides that touch are a conflict, as a
            // three-way merge of text calls them, even when they would
            // fit together: a path is never guessed.
            if (run != 1 && run != 2 && run != 4 && run != 0) return false;
        }
        // Names f.c, g.c and f.c for base, theirs and yours give g.c; three different names have
        // no answer.
        if (tn == yn) dirs << tn;
        else if (bn == tn) dirs << yn;
        else if (bn == yn) dirs << tn;
        else return false;
        // Takes out the newlines SplitPath put in, which would otherwise end up in the path.
        StrOps::Replace(merged, dirs, StrRef("/\n"), StrRef("/"));
    }
    Error ve;
    StrBuf escaped;
    DmvSetEscapedFileName(escaped, merged, &ve);
    if (ve.GetSeverity() >= E_WARN) return false;
    // Only a depot file name may be offered as a move target.
    if (escaped.Length() < 3 || !IsDepotSyntax(escaped)) return false;
    // Validation works on a copy, so out receives the escaped path just as it was built.
    StrBuf check(escaped);
    DmvValidateName(check, VN_FILE_NAME, &ve);
    if (ve.GetSeverity() >= E_WARN) return false;
    out.Set(escaped);
    return true;
}

// Every text is cleared first, so one ResolveChoices can serve several rows and kinds. Skip stands
// wherever a case finds no clear answer, and also for a kind without a case here, such as Content.
// An empty merged text means that no merged choice is offered.
void DmResolveData::DescribeResolve(int k, const DmpResolve &row, ResolveChoices &out, Error *e) {
    out.title.Clear();
    out.theirs.Clear();
    out.yours.Clear();
    out.merged.Clear();
    out.suggestion = ResolveChoices::Skip;
    const DmrResolve &r = row.resolve;
    const DmrRev &t = row.theirs, &b = row.base;
    const DmrWorking &y = row.yours;
    switch (k) {
    case Filetype: {
        out.title.Set(MsgDmResolve::TitleFiletype);
        out.theirs.Set(MsgDmResolve::ChoiceType) << DmvFileType::Fmt(t.REtype, true);
        out.yours.Set(MsgDmResolve::ChoiceType) << DmvFileType::Fmt(y.WOtype, true);
        const int merged = DmvFileType::Merge3(b.REtype, t.REtype, y.WOtype);
        // With no merged type or no usable base the two types are still shown, but nothing is
        // suggested.
        if (merged == DmvFileType::Unset || b.RErev <= 0) break;
        // Theirs is tested first, so it is suggested when both sides already have the merged type.
        if (merged == t.REtype) out.suggestion = ResolveChoices::Theirs;
        else if (merged == y.WOtype) out.suggestion = ResolveChoices::Yours;
        else {
            out.suggestion = ResolveChoices::Merge;
            out.merged.Set(MsgDmResolve::ChoiceType) << DmvFileType::Fmt(merged, true);
        }
        break;
    }
    case Branch:
        out.title.Set(MsgDmResolve::TitleBranch);
        out.theirs.Set(MsgDmResolve::ChoiceBranch);
        out.yours.Set(MsgDmResolve::ChoiceIgnore);
        out.suggestion = r.RSbrev > 0 ? ResolveChoices::Theirs : ResolveChoices::Skip;
        break;
    case Delete:
        out.title.Set(MsgDmResolve::TitleDelete);
        out.theirs.Set(MsgDmResolve::ChoiceDelete);
        out.yours.Set(MsgDmResolve::ChoiceIgnore);
        // If the base is the last source revision itself, say both are revision 4 of one file, the
        // source holds nothing newer and ignoring the delete is suggested. With base 4 and source
        // revision 6 the delete is suggested. Without a base there is no suggestion.
        if (r.RSbrev <= 0) out.suggestion = ResolveChoices::Skip;
        else if (Same(r.RSbfile, r.RSffile) && r.RSefrev == r.RSbrev) out.suggestion = ResolveChoices::Yours;
        else out.suggestion = ResolveChoices::Theirs;
        break;
    case Move: {
        out.title.Set(MsgDmResolve::TitleFilename);
        out.theirs.Set(MsgDmResolve::ChoicePath) << t.REdfile;
        out.yours.Set(MsgDmResolve::ChoicePath) << y.WOdfile;
        StrBuf merged;
        // A path conflict leaves Skip and no merged path, so the choice is between the two paths
        // shown.
        if (!MergeDepotPaths(b.REdfile, t.REdfile, y.WOdfile, merged)) break;
        if (Same(merged, y.WOdfile)) out.suggestion = ResolveChoices::Yours;
        else if (Same(merged, t.REdfile)) out.suggestion = ResolveChoices::Theirs;
        else {
            out.suggestion = ResolveChoices::Merge;
            out.merged.Set(MsgDmResolve::ChoicePath) << merged;
        }
        break;
    }
    case Attributes:
        out.title.Set(MsgDmResolve::TitleAttribute);
        out.suggestion = AnalyseTraits(row, out, e);
        // AnalyseTraits returns early, without setting these texts, when sets are equal, the base
        // is unusable or a read fails. The choices then get an empty value in place of a count.
        if (!out.theirs.GetErrorCount()) out.theirs.Set(MsgDmResolve::TheirAttributes) << "";
        if (!out.yours.GetErrorCount()) out.yours.Set(MsgDmResolve::YourAttributes) << "";
        if (out.suggestion == ResolveChoices::Merge && !out.merged.GetErrorCount())
            out.merged.Set(MsgDmResolve::MergedAttributes) << "";
        break;
    case Charset: {
        out.title.Set(MsgDmResolve::TitleCharset);
        // Revisions carry the charset in REalazy, opened files in WOstatus, both in the same bits.
        const int tc = CharsetOf(t.REalazy), yc = CharsetOf(y.WOstatus), bc = CharsetOf(b.REalazy);
        out.theirs.Set(MsgDmResolve::TheirCharset) << CharsetName(tc);
        out.yours.Set(MsgDmResolve::YourCharset) << CharsetName(yc);
        // Yours 1, base 1, theirs 3 suggests Theirs, as only they changed it. Three different
        // charsets leave Skip, since a charset cannot be merged.
        if (yc == bc || yc == tc) out.suggestion = ResolveChoices::Theirs;
        else if (tc == bc) out.suggestion = ResolveChoices::Yours;
        break;
    }
    default: break;
    }
}

// The caller must have set n's depot path and client. Nothing is stored here: w, n and the record
// change in memory. On an error w and the record are unchanged, but n may already have its client
// file.
void DmResolveData::CheckMoveTarget(DmrWorking &w, DmrWorking &n, DmrResolve &c, Error *e) {
    ViewMap *access = args.AccessMap();
    // A missing access map counts as no permission. These first checks do not stop at one another,
    // so several messages can be reported together.
    if (!access || !access->Check(LHS, n.WOdfile)) e->Set(MsgFileArgs::NoPermission) << n.WOdfile;
    else {
        StrBuf cfile;
        ViewMap *client = args.ClientMap();
        if (!client || !client->Translate(LHS, n.WOdfile, cfile)) e->Set(MsgFileArgs::NotInClientView) << n.WOdfile;
        else n.WOcfile.Set(cfile);
    }
    if (DmActionDeletes(w.WOaction)) e->Set(MsgDmResolve::MoveOfOpenFor) << w.WOcfile << DmvFmtAction(w.WOaction, 1);
    else if (w.WOaction == ActMoveAdd) e->Set(MsgDmMove::BadAction) << w.WOdfile << "move/add";
    if (e->GetSeverity() > E_INFO) return;

    {
        // One set of read locks covers the four lookups, so they describe a single state of the
        // tables. It ends with this block.
        Dm *dm = args.GetDm();
        DbLockSet ls(dm->Env());
        DbTable *have = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
        DbTable *working = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
        DbTable *locks = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
        DbTable *heads = ls.GetDb(TBL_REVHX, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DmrHave h;
        h.HAcfile.Set(n.WOcfile);
        DmrRev head;
        head.REdfile.Set(n.WOdfile);
        DmrWorking o;
        o.WOcfile.Set(n.WOcfile);
        DmrLocks l;
        l.LOdfile.Set(n.WOdfile);
        l.LOclient.Set(n.WOclient);
        // The target must be new in each respect: not in the have table, without a head revision,
        // not opened and not locked by this client. The e->Test() in each branch keeps a failed
        // read from being followed by further lookups.
        if (have->Get(&h, e)) e->Set(MsgDmMove::Existing) << n.WOcfile;
        else if (!e->Test() && access->Check(LHS, n.WOdfile) && heads->Get(&head, e))
            e->Set(MsgDmMove::Existing) << n.WOdfile;
        else if (!e->Test() && working->Get(&o, e))
            e->Set(MsgDmMove::BadAction) << n.WOcfile << DmvFmtAction(o.WOaction, 1);
        else if (!e->Test() && locks->Get(&l, e))
            e->Set(MsgDmMove::BadAction) << n.WOdfile << DmvFmtAction(l.LOaction, 1);
        if (e->Test()) return;
    }

    // Assigning a fresh row clears whatever the caller's record held, so fields not set below have
    // their defaults.
    c = DmrResolve();
    c.RStfile.Set(n.WOcfile);
    c.RSffile.Set(w.WOdfile);
    c.RSsfrev = 0;
    c.RSefrev = w.WOwrev;
    c.RShow = HowMovedFrom;
    // The content is marked done (1 << 1 = 2) with no pending bit, so the move itself leaves no
    // content to resolve.
    c.RSstate = Done(Content);
    c.RSbfile.Set(w.WOdfile);
    c.RSbrev = 1;

    const DmAction a = w.WOaction;
    // A file already in the depot becomes a pair, move/delete and move/add, whose WOmfile fields
    // name each other. A file opened by add, branch or import has no depot file to delete, so the
    // new row just takes over its action.
    if (a != ActAdd && a != ActBranch && a != ActMoveAdd && a != ActImport) {
        w.WOaction = ActMoveDelete;
        n.WOaction = ActMoveAdd;
        n.WOmfile.Set(w.WOdfile);
        w.WOmfile.Set(n.WOdfile);
        // w's set number is lost here; if n is to carry those attributes, it must have the number
        // before the call.
        w.WOtraitlot = 0;
        n.WOhrev = w.WOhrev > 0 ? w.WOwrev : 0;
    } else {
        n.WOaction = w.WOaction;
    }
}

// Here the target is expected to exist, so neither a have row nor a head revision stops the move,
// unlike in CheckMoveTarget. w stays as it is, and n becomes w's opened state placed on the source
// revision of g.
void DmResolveData::CheckMoveWithContent(const DmrWorking &w, DmrWorking &n, DmrHave &h, const DmrResolve &g,
                                         Error *e) {
    ViewMap *access = args.AccessMap();
    if (!access || !access->Check(LHS, n.WOdfile)) e->Set(MsgFileArgs::NoPermission) << n.WOdfile;
    if (w.WOaction != ActEdit && w.WOaction != ActInteg)
        e->Set(MsgDmMove::BadAction) << w.WOcfile << DmvFmtAction(w.WOaction, 1);
    if (e->GetSeverity() > E_INFO) return;

    ViewMap *client = args.ClientMap();
    StrBuf cfile;
    if (!client || !client->Translate(LHS, n.WOdfile, cfile)) {
        e->Set(MsgFileArgs::NotInClientView) << n.WOdfile;
        // The empty name is what the lookups by client file below test for, so none of them runs
        // with a name that was not translated.
        cfile.Clear();
    }
    {
        Dm *dm = args.GetDm();
        DbLockSet ls(dm->Env());
        DbTable *have = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
        DbTable *working = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
        DbTable *locks = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
        if (!ls.Lock(e)) return;
        // The workspace may already have the target under its client name.
        DmrHave hv;
        hv.HAcfile.Set(cfile);
        // A have row for the same depot file supplies the client name as stored there, which is
        // preferred to the newly translated one.
        if (!cfile.IsEmpty() && have->Get(&hv, e) && Same(hv.HAdfile, n.WOdfile)) n.WOcfile.Set(hv.HAcfile);
        else if (!cfile.IsEmpty()) n.WOcfile.Set(cfile);
        if (e->Test()) return;
        DmrWorking o;
        o.WOcfile.Set(n.WOcfile);
        DmrLocks l;
        l.LOdfile.Set(n.WOdfile);
        l.LOclient.Set(n.WOclient);
        if (!n.WOcfile.IsEmpty() && working->Get(&o, e))
            e->Set(MsgDmMove::BadAction) << n.WOcfile << DmvFmtAction(o.WOaction, 1);
        else if (!e->Test() && locks->Get(&l, e))
            e->Set(MsgDmMove::BadAction) << n.WOdfile << DmvFmtAction(l.LOaction, 1);
        if (e->Test()) return;
    }
    // The moved file is opened at the source's end revision: RSefrev 7 makes WOhrev, WOwrev and,
    // further down, HArev all 7.
    n.WOhrev = n.WOwrev = g.RSefrev;
    n.WOaction = w.WOaction;
    n.WOchange = w.WOchange;
    n.WOclient.Set(w.WOclient);
    std::copy(w.WOdigest, w.WOdigest + 16, n.WOdigest);
    n.WOuser.Set(w.WOuser);
    n.WOtype = w.WOtype;
    // Both rows name the same attribute set from here on; the attributes themselves are not
    // copied.
    n.WOtraitlot = w.WOtraitlot;
    n.WOislocked = w.WOislocked;
    n.WOstatus = w.WOstatus;
    // Size, time and the flags below describe a file in the workspace, so w's values are not
    // carried over to n.
    n.WOsize = -1;
    n.WOmodtime = n.WOtampered = n.WOvirtual = 0;
    n.WOmfile.Clear();
    // Built last, because it takes its file names, revision and type from the finished n.
    h = DmrHave();
    h.HAcfile.Set(n.WOcfile);
    h.HAdfile.Set(n.WOdfile);
    h.HArev = n.WOhrev;
    h.HAtype = n.WOtype;
    h.HAtime = 0;
}

// Relies on rows of one client file being adjacent: the loop ends at the first row of another
// file. RStfile changes along with yours, so attributes analysed before the rename no longer match
// the row in ApplyTraits and must be analysed again.
void DmResolveData::RenameWorking(const StrPtr &oldFile, const DmrWorking &w) {
    const StrBuf old(oldFile);   // oldFile may be a row's own text
    for (size_t i = FirstOfFile(old, count - 1); i < rows.size() && Same(rows[i].yours.WOcfile, old); i++) {
        rows[i].yours = w;
        rows[i].resolve.RStfile.Set(w.WOcfile);
    }
}

// A three-way merge by attribute name. Besides the suggestion it leaves the changes to make to
// yours in traitsToAdd and traitsToRemove, where ApplyTraits picks them up. The lists hold one
// row's result at a time, so analysing another row replaces them.
int DmResolveData::AnalyseTraits(const DmpResolve &row, ResolveChoices &out, Error *e) {
    const DmrResolve &r = row.resolve;
    const int t = row.theirs.REtraitlot, y = row.yours.WOtraitlot;
    // With a branch resolve, pending or done, the base counts as set 0 and its own attributes are
    // not compared.
    const int b = (r.RSstate & (Pending(Branch) | Done(Branch))) ? 0 : row.base.REtraitlot;
    if (t == y) return ResolveChoices::Theirs;
    if (row.base.RErev <= 0) return ResolveChoices::Skip;
    if (t == b) return ResolveChoices::Yours;

    // The returns above prepare nothing and leave an earlier row's lists in place. Remembering the
    // row here lets ApplyTraits refuse lists that belong to another one.
    lastAnalysed = r;
    analysed = true;
    traitsToAdd.clear();
    traitsToRemove.clear();

    Dm *dm = args.GetDm();
    std::vector<DmrTraits> ts, ys, bs;
    {
        DbArray ta(*GetSchemas().traits), ya(*GetSchemas().traits), ba(*GetSchemas().traits);
        dm->GetTraitsRead(t, ta, nullptr, e);
        if (!e->Test()) dm->GetTraitsRead(b, ba, nullptr, e);
        if (!e->Test()) dm->GetTraitsRead(y, ya, nullptr, e);
        if (e->Test()) return ResolveChoices::Skip;
        ts = FromArray(ta);
        ys = FromArray(ya);
        bs = FromArray(ba);
    }
    // The walk below compares the heads of both lists, so both must be in the order SCompare
    // gives. The base is searched by name and needs no sorting.
    auto byName = [](const DmrTraits &a, const DmrTraits &c) { return StrPtr::SCompare(a.TTname, c.TTname) < 0; };
    std::stable_sort(ts.begin(), ts.end(), byName);
    std::stable_sort(ys.begin(), ys.end(), byName);
    auto baseOf = [&](const StrPtr &name) -> const DmrTraits * {
        for (const DmrTraits &x : bs)
            if (Same(x.TTname, name)) return &x;
        return nullptr;
    };
    // Their rows are put under yours' set number, as it is yours that gets them.
    auto withSet = [y](DmrTraits x) {
        x.TTtraitlot = y;
        return x;
    };

    int conflicts = 0, kept = 0, theirCount = 0, yourCount = 0;
    size_t i = 0, j = 0;
    while (i < ts.size() || j < ys.size()) {
        // A list that has run out counts as greater, so the rest of the other is taken as
        // one-sided. Theirs a, c and yours b, c give -1 for a, 1 for b and 0 for c.
        const int order = i == ts.size() ? 1 : j == ys.size() ? -1 : StrPtr::SCompare(ts[i].TTname, ys[j].TTname);
        if (order < 0) {   // theirs only
            const DmrTraits &x = ts[i++];
            if (x.TTtype == TypeIgnored) continue;
            theirCount++;
            // Without a base row they added it, so it is taken. With the base's value, yours
            // deleted it and the deletion stands. With another value, one side changed what the
            // other deleted, which is a conflict.
            const DmrTraits *bx = baseOf(x.TTname);
            if (x.TTtype != TypePropagating) kept++;
            else if (!bx) traitsToAdd.push_back(withSet(x));
            else if (bx->TTvalue == x.TTvalue) kept++;
            else conflicts++;
        } else if (order > 0) {   // yours only
            const DmrTraits &x = ys[j++];
            if (x.TTtype == TypeIgnored) continue;
            yourCount++;
            const DmrTraits *bx = baseOf(x.TTname);
            // The mirror case: an attribute yours added is kept, one yours left at the base value
            // was deleted by them and is removed, and one yours changed conflicts with their
            // deletion.
            if (!bx || bx->TTtype != TypePropagating) kept++;
            else if (bx->TTvalue == x.TTvalue) traitsToRemove.push_back(x);
            else conflicts++;
        } else {
            const DmrTraits &x = ts[i++], &v = ys[j++];
            if (x.TTtype == TypeIgnored) continue;
            theirCount++;
            yourCount++;
            const DmrTraits *bx = baseOf(x.TTname);
            // For base 1, theirs 2 and yours 1, their 2 is taken; for 1, 1 and 2 yours is kept;
            // for 1, 2 and 3 it is a conflict. Equal values need nothing, whatever the base says.
            if (x.TTvalue == v.TTvalue) continue;
            if (x.TTtype != TypePropagating) kept++;
            else if (!bx) conflicts++;
            else if (bx->TTvalue == x.TTvalue) kept++;
            else if (bx->TTvalue == v.TTvalue) traitsToAdd.push_back(withSet(x));
            else conflicts++;
        }
    }
    out.theirs.Set(MsgDmResolve::TheirAttributes) << theirCount;
    out.yours.Set(MsgDmResolve::YourAttributes) << yourCount;
    const int taken = (int)(traitsToAdd.size() + traitsToRemove.size());
    // One conflict rules out the suggestion, even if other attributes could be merged; the lists
    // still hold those.
    if (conflicts) return ResolveChoices::Skip;
    if (taken) {
        out.merged.Set(MsgDmResolve::MergedAttributes) << taken;
        return ResolveChoices::Merge;
    }
    // With nothing to take, a difference that was kept means yours already is the result. With no
    // difference at all, either side would do and Theirs is returned.
    return kept ? ResolveChoices::Yours : ResolveChoices::Theirs;
}

// Must follow AnalyseTraits for the same row, recognised by target, source and start revision. The
// new set number goes into w in memory, and storing w is left to the caller.
void DmResolveData::ApplyTraits(const DmpResolve &row, DmrWorking &w, Error *e) {
    const DmrResolve &r = row.resolve;
    if (!analysed || !Same(r.RStfile, lastAnalysed.RStfile) || !Same(r.RSffile, lastAnalysed.RSffile) ||
        r.RSsfrev != lastAnalysed.RSsfrev) {
        e->Set(MsgDmResolve::TraitsNotAnalysed) << r.RStfile;
        return;
    }
    Dm *dm = args.GetDm();
    for (int remove = 0; remove < 2; remove++) {
        const std::vector<DmrTraits> &prepared = remove ? traitsToRemove : traitsToAdd;
        // Skipping an empty list also guarantees the first row that is read back below.
        if (prepared.empty()) continue;
        DbArray a(*GetSchemas().traits);
        ToArray(prepared, a);
        // The rows name the set yours holds now: after the additions made
        // a set of its own, the removals must not reach the shared one.
        for (int i = 0; i < a.Count(); i++) ((DmrTraits *)a.Get(i))->TTtraitlot = w.WOtraitlot;
        dm->SetTraits(a, remove, w.WOcfile, w.WOwrev, NextTraitSet, args.Services(), w.WOdfile, e);
        if (e->Test()) return;
        // SetTraits may have put the rows in a new set. If w named set 12 and the additions went
        // to 40, w now names 40 and the removals work on 40. If the removals then fail, w still
        // names the set with the additions.
        w.WOtraitlot = ((const DmrTraits *)a.Get(0))->TTtraitlot;
    }
}
