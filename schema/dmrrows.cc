/*
 * Compares, clears, copies and converts table rows held in memory, without reading or writing a
 * table. The Differs methods tell whether two rows differ in the columns they weigh, text by text
 * through DiffCase or DiffExact, and the content tests match a revision against another revision
 * or a working row. The builders carry a row from one table's form to another's; FromRev does the
 * shared work for both ways of making a working row from a revision. Nothing is kept between
 * calls, and the caller owns each row passed in. The clock, read through Now, and a tunable, read
 * through CharsetDiffers, also feed the results.
 */
#include "schema/dmrrows.h"

#include <cstring>

#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "support/datetime.h"
#include "support/tunables.h"

namespace {

// 1 when the two texts differ: case-mode or exact.
int DiffCase(const StrPtr &a, const StrPtr &b) { return StrPtr::SCompare(a, b) != 0; }
// Letter case counts here, so "Main" and "main" differ even where DiffCase takes them as equal.
int DiffExact(const StrPtr &a, const StrPtr &b) { return a != b; }

// Content comparisons look at the character set only when asked to.
bool CharsetDiffers(int a, int b) { return Tunables::Get(TN_SERVER_FILECHARSET) && ((a ^ b) & 0x7F000000); }

// Narrowed to 32 bits because the date columns of the rows are int32_t.
int32_t Now() { return (int32_t)DateTime::Now(); }

}   // namespace

// --- Differs -----------------------------------------------------------------

int DmrRepo::Differs(const DmrRepo &a, const DmrRepo &b) {
    // Each column counts, dates and id included. Rows that compare equal can differ only in the
    // letter case of RPrepo, RPowner and RPforked, and only when the case mode folds it.
    return DiffCase(a.RPrepo, b.RPrepo) || DiffExact(a.RPdesc, b.RPdesc) || DiffCase(a.RPowner, b.RPowner) ||
           DiffCase(a.RPforked, b.RPforked) || a.RPcreated != b.RPcreated || a.RPpushed != b.RPpushed ||
           DiffExact(a.RPbranch, b.RPbranch) || DiffExact(a.RPmirror, b.RPmirror) || a.RPoptions != b.RPoptions ||
           a.RPid != b.RPid;
}

int DmrStream::Differs(const DmrStream &a, const DmrStream &b) {
    return DiffCase(a.STparent, b.STparent) || DiffExact(a.STtitle, b.STtitle) || a.STtype != b.STtype;
}

int DmrServer::Differs(const DmrServer &a, const DmrServer &b) {
    // SVid takes part, so rows for two different servers differ even when their settings agree.
    return DiffCase(a.SVid, b.SVid) || DiffExact(a.SVname, b.SVname) || DiffExact(a.SVaddress, b.SVaddress) ||
           DiffExact(a.SVexternalAddress, b.SVexternalAddress) || DiffExact(a.SVdesc, b.SVdesc) ||
           (uint32_t)a.SVservices != (uint32_t)b.SVservices || a.SVtype != b.SVtype || DiffCase(a.SVuser, b.SVuser);
}

int DmrSvrView::Differs(const DmrSvrView &a, const DmrSvrView &b) {
    return DiffCase(a.SFid, b.SFid) || a.SFtype != b.SFtype || a.SFmapflag != b.SFmapflag ||
           DiffExact(a.SFvfile, b.SFvfile);
}

int DmrDepot::Differs(const DmrDepot &a, const DmrDepot &b) {
    return a.DPtype != b.DPtype || DiffExact(a.DPextra, b.DPextra) || DiffExact(a.DPmap, b.DPmap);
}

int DmrDomain::Differs(const DmrDomain &a, const DmrDomain &b) {
    // The dates are left out, so a domain that was only used or saved again without edits does not
    // count as changed.
    return DiffExact(a.DOextra, b.DOextra) || DiffExact(a.DOmount, b.DOmount) || DiffExact(a.DOmount2, b.DOmount2) ||
           DiffExact(a.DOmount3, b.DOmount3) || DiffExact(a.DOowner, b.DOowner) || DiffExact(a.DOdesc, b.DOdesc) ||
           a.DOoptions != b.DOoptions || DiffCase(a.DOstream, b.DOstream) || DiffCase(a.DOserverid, b.DOserverid) ||
           a.DOcontents != b.DOcontents;
}

int DmrGroupX::Differs(const DmrGroupX &a, const DmrGroupX &b) {
    return DiffExact(a.GXlconf, b.GXlconf) || DiffExact(a.GXlgrpqry, b.GXlgrpqry) ||
           DiffExact(a.GXluidattr, b.GXluidattr) || DiffExact(a.GXludnattr, b.GXludnattr);
}

int DmrJob::Differs(const DmrJob &a, const DmrJob &b) {
    return DiffCase(a.JOuser, b.JOuser) || a.JOstatus != b.JOstatus;
}

int DmrLdap::Differs(const DmrLdap &a, const DmrLdap &b) {
    return DiffExact(a.LDhost, b.LDhost) || a.LDport != b.LDport || a.LDssl != b.LDssl || a.LDtype != b.LDtype ||
           DiffExact(a.LDpattern, b.LDpattern) || DiffExact(a.LDbasedn, b.LDbasedn) ||
           DiffExact(a.LDfilter, b.LDfilter) || a.LDscope != b.LDscope || DiffExact(a.LDbinddn, b.LDbinddn) ||
           DiffExact(a.LDbindpass, b.LDbindpass) || DiffExact(a.LDrealm, b.LDrealm) ||
           DiffExact(a.LDgrpbasedn, b.LDgrpbasedn) || DiffExact(a.LDgrpfilter, b.LDgrpfilter) ||
           a.LDgrpscope != b.LDgrpscope || a.LDoptions != b.LDoptions || DiffExact(a.LDattruid, b.LDattruid) ||
           DiffExact(a.LDattremail, b.LDattremail) || DiffExact(a.LDattrname, b.LDattrname);
}

int DmrProtect::Differs(const DmrProtect &a, const DmrProtect &b) {
    // PRuser is compared exactly but PRhost by case mode. PRseq is not looked at, so the same line
    // at another position compares equal.
    return a.PRgroup != b.PRgroup || DiffCase(a.PRhost, b.PRhost) || DiffExact(a.PRuser, b.PRuser) ||
           a.PRperm != b.PRperm || a.PRmapflag != b.PRmapflag || DiffExact(a.PRdfile, b.PRdfile) ||
           DiffExact(a.PRsubpath, b.PRsubpath);
}

int DmrRemote::Differs(const DmrRemote &a, const DmrRemote &b) {
    return DiffCase(a.RMid, b.RMid) || DiffExact(a.RMaddress, b.RMaddress) || DiffExact(a.RMowner, b.RMowner) ||
           a.RMoptions != b.RMoptions || DiffExact(a.RMdesc, b.RMdesc) || a.RMfetch != b.RMfetch ||
           a.RMpush != b.RMpush || DiffCase(a.RMrmtuser, b.RMrmtuser);
}

int DmrRmtView::Differs(const DmrRmtView &a, const DmrRmtView &b) {
    return DiffCase(a.VRid, b.VRid) || a.VRmapflag != b.VRmapflag || DiffExact(a.VRlfile, b.VRlfile) ||
           DiffExact(a.VRrfile, b.VRrfile) || a.VRretain != b.VRretain;
}

int DmrReview::Differs(const DmrReview &a, const DmrReview &b) {
    return DiffExact(a.RVdfile, b.RVdfile) || a.RVmapflag != b.RVmapflag || a.RVtype != b.RVtype;
}

int DmrTrigger::Differs(const DmrTrigger &a, const DmrTrigger &b) {
    // TRdfile and TRtfile follow the case mode, while the file columns of the view rows are
    // compared exactly.
    return DiffCase(a.TRname, b.TRname) || a.TRtrigger != b.TRtrigger || DiffExact(a.TRaction, b.TRaction) ||
           a.TRmapflag != b.TRmapflag || DiffCase(a.TRdfile, b.TRdfile) || DiffCase(a.TRtfile, b.TRtfile);
}

int DmrUser::Differs(const DmrUser &a, const DmrUser &b) {
    // These columns decide first; the password below is reached only when all five agree.
    if (DiffExact(a.USemail, b.USemail) || DiffExact(a.USfullname, b.USfullname) ||
        DiffExact(a.USjobview, b.USjobview) || a.UStype != b.UStype || a.USauth != b.USauth)
        return 1;
    // The test looks at b alone, so argument order matters. With a holding "x" and b the mask, the
    // result is 0; with the two swapped it is 1. Pass the row that may carry the mask as b.
    return b.USpassword != "******" && DiffExact(a.USpassword, b.USpassword);
}

int DmrView::Differs(const DmrView &a, const DmrView &b) {
    return a.VImapflag != b.VImapflag || DiffExact(a.VIdfile, b.VIdfile) || DiffExact(a.VIvfile, b.VIvfile);
}

int DmrTicket::Differs(const DmrTicket &a, const DmrTicket &b) {
    return a.UTstate != b.UTstate || DiffExact(a.UTtoken, b.UTtoken);
}

int DmrTemplate::Differs(const DmrTemplate &a, const DmrTemplate &b) {
    return DiffCase(a.TVparent, b.TVparent) || a.TVtype != b.TVtype || a.TVpath != b.TVpath ||
           DiffExact(a.TVdfile, b.TVdfile) || DiffExact(a.TVvfile, b.TVvfile) || DiffExact(a.TVcmap, b.TVcmap);
}

// --- Content tests -----------------------------------------------------------

int DmrRev::SameContent(const DmrRev &a, const DmrRev &b) {
    // The character set sits in bits 24 to 30 of REalazy; the lower bits never affect the result.
    if (CharsetDiffers(a.REalazy, b.REalazy)) return 0;
    bool da = DmActionDeletes(a.REaction), db = DmActionDeletes(b.REaction);
    if (da != db) return 0;
    // Both delete, so there is no content to compare, and type, digest and archive are not looked
    // at.
    if (da) return 1;
    if (a.REtype != b.REtype || a.REtraitlot != b.REtraitlot) return 0;
    // An equal digest settles it, but an unequal one does not: the rows still match below if they
    // name the same archive file and archive revision.
    if (!memcmp(a.REdigest, b.REdigest, sizeof(a.REdigest))) return 1;
    return !DiffCase(a.REafile, b.REafile) && !DiffCase(a.REarev, b.REarev);
}

int DmrRev::SameContentAsWorking(const DmrRev &r, const DmrWorking &w) {
    // WOstatus keeps the character set in the same bits as REalazy, which is why the two can be
    // compared directly.
    if (CharsetDiffers(r.REalazy, w.WOstatus)) return 0;
    bool dr = DmActionDeletes(r.REaction);
    if (dr != DmActionDeletes(w.WOaction)) return 0;
    if (dr) return 1;
    // A working row has no archive columns to fall back on, so here a digest mismatch is final.
    if (memcmp(r.REdigest, w.WOdigest, sizeof(r.REdigest)) || w.WOtype != r.REtype) return 0;
    return 1;
}

int DmrWorking::IsMovePair(const DmrWorking &a, const DmrWorking &b) {
    bool actions = (a.WOaction == ActMoveDelete && b.WOaction == ActMoveAdd) ||
                   (a.WOaction == ActMoveAdd && b.WOaction == ActMoveDelete);
    // The names must cross over: a's WOdfile is b's WOmfile and b's WOdfile is a's WOmfile. A
    // delete of //d/x naming //d/y pairs with an add of //d/y naming //d/x, in either argument
    // order.
    return actions && !DiffCase(a.WOdfile, b.WOmfile) && !DiffCase(b.WOdfile, a.WOmfile);
}

// --- Builders and copies -----------------------------------------------------

void DmrRepo::DefaultBranch(const DmrRepo &r, StrBuf &text) {
    // A branch already given wins over the default, so text is left untouched.
    if (text.Length()) return;
    if (r.RPbranch.Length()) text = r.RPbranch;
    else text.Set("refs/heads/master");
}

void DmrStream::CopyCounters(DmrStream &to, const DmrStream &from) {
    // Name, parent, title, type and preview stay as they are in to.
    to.STchange = from.STchange;
    to.STcopychg = from.STcopychg;
    to.STmergechg = from.STmergechg;
    to.SThighchg = from.SThighchg;
    to.SThash = from.SThash;
    to.STstatus = from.STstatus;
}

void DmrStream::ClearCounters(DmrStream &r) {
    r.STchange = r.STcopychg = r.STmergechg = r.SThighchg = r.SThash = r.STstatus = 0;
}

void DmrGroupX::ClearLdap(DmrGroupX &r) {
    // The same three columns are tested by HasNoLdap, which returns 1 after this call. Keep the
    // two lists in step.
    r.GXlconf.Clear();
    r.GXlgrpqry.Clear();
    r.GXluidattr.Clear();
}

int DmrGroupX::HasNoLdap(const DmrGroupX &r) {
    return !r.GXlconf.Length() && !r.GXlgrpqry.Length() && !r.GXluidattr.Length();
}

void DmrLdap::CopySettings(DmrLdap &to, const DmrLdap &from) {
    // The whole-row assignment overwrites LDname, so it is saved first and put back afterwards. A
    // column added to the row is carried along without a change here.
    StrBuf name = to.LDname;
    to = from;
    to.LDname = name;
}

void DmrTicket::Init(DmrTicket &r, const StrPtr &user, const StrPtr &host) {
    r.UTuser.Set(user);
    r.UThost.Set(host);
    // Ticket and token are emptied so that a reused row carries nothing over from its earlier
    // user.
    r.UTticket.Clear();
    r.UTtoken.Clear();
    r.UTstate = 0;
    r.UTupdate = Now();
}

void DmrDomain::Reset(DmrDomain &r) {
    r.DOextra.Clear();
    r.DOmount.Clear();
    r.DOmount2.Clear();
    r.DOmount3.Clear();
    r.DOowner.Clear();
    r.DOdesc.Clear();
    r.DOstream.Clear();
    r.DOserverid.Clear();
    // One clock reading serves both columns, so the two dates are equal after a reset.
    r.DOupdate = r.DOaccess = Now();
    r.DOoptions = r.DOcontents = 0;
}

void DmrInteged::Reverse(DmrInteged &to, const DmrInteged &from) {
    // Through copies: to and from may be the same row.
    StrBuf t = from.INtfile, f = from.INffile;
    // All four revisions are read before the first write. A target range 4,5 and source range 1,3
    // become target 1,3 and source 4,5; reversing again gives the first row back.
    int sf = from.INsfrev, ef = from.INefrev, st = from.INstrev, et = from.INetrev;
    to.INtfile = f;
    to.INffile = t;
    to.INsfrev = st;
    to.INefrev = et;
    to.INstrev = sf;
    to.INetrev = ef;
    to.INhow = from.INhow;
    to.INchange = from.INchange;
}

void DmrResolve::SetShelfRef(DmrResolve &to, const DmrResolve &from) {
    // Both names are copied before either is written, so the swap also works when to and from are
    // one row.
    StrBuf t = from.RStfile, f = from.RSffile;
    to.RStfile = f;
    to.RSffile = t;
    to.RSsfrev = from.RSsfrev;
    // Only RSsfrev survives from the source row; the other revisions and the state start from
    // zero.
    to.RSefrev = to.RSstrev = to.RSetrev = to.RSstate = to.RSbrev = 0;
    to.RShow = HowShelfRef;
    to.RSbfile.Clear();
}

void DmrResolve::SetFromUnsubmit(DmrResolve &r, const DmrInteged &i, int rev) {
    // Puts the change number in front of the target path: change 12 and "//depot/a.c" give
    // "//12/depot/a.c".
    r.RStfile.Set("//");
    r.RStfile << i.INchange;
    // Skips one of the two leading slashes, the other serving as separator after the number. The
    // length test keeps an empty name from giving a length of -1.
    if (i.INtfile.Length()) r.RStfile.Append(i.INtfile.Text() + 1, i.INtfile.Length() - 1);
    r.RSffile = i.INffile;
    // The base is the source file itself, taken at the end revision of the source range, as RSbrev
    // below shows.
    r.RSbfile = i.INffile;
    r.RSsfrev = i.INsfrev;
    r.RSefrev = i.INefrev;
    // The target range covers the single revision rev: 5 gives 4 and 5.
    r.RSstrev = rev - 1;
    r.RSetrev = rev;
    r.RShow = i.INhow;
    r.RSstate = 2;
    r.RSbrev = i.INefrev;
}

void DmrLocks::SetFromWorking(DmrLocks &l, const DmrWorking &w) {
    l.LOdfile = w.WOdfile;
    l.LOclient = w.WOclient;
    l.LOuser = w.WOuser;
    l.LOaction = w.WOaction;
    l.LOislocked = w.WOislocked;
    l.LOchange = w.WOchange;
}

void DmrExcl::SetFromWorking(DmrExcl &x, const DmrWorking &w) {
    x.EXdfile = w.WOdfile;
    x.EXclient = w.WOclient;
    x.EXuser = w.WOuser;
}

DmAction DmrRevCx::SetFromRev(DmrRevCx &x, const DmrRev &r) {
    x.RXchange = r.REchange;
    x.RXdfile = r.REdfile;
    x.RXrev = r.RErev;
    x.RXaction = r.REaction;
    // Handing the action back lets a caller branch on it without reading the new row.
    return r.REaction;
}

void DmrRev::SetFromWorking(DmrRev &r, const DmrWorking &w) {
    r.REdfile = w.WOdfile;
    // The revision number is WOhrev, not WOwrev.
    r.RErev = w.WOhrev;
    r.REtype = w.WOtype;
    r.REaction = w.WOaction;
    r.REchange = w.WOchange;
    // WOsize is not carried over; -1 cannot be mistaken for a real size. Date, modification time,
    // digest, trait lot and archive columns keep what r held before, so start from a fresh row or
    // fill them in.
    r.REsize = -1;
}

void DmrRev::CopyWithRev(DmrRev &to, const DmrRev &from, int rev) {
    to = from;
    // Must follow the row copy, which would otherwise overwrite the new number.
    to.RErev = rev;
}

namespace {

void FromRev(DmrWorking &w, const DmrRev &r, const StrPtr &user, const StrPtr &client, int have) {
    // Builds the client path from the depot path: client "ws" and "//depot/a.c" give
    // "//ws/depot/a.c". An empty depot path leaves just "//ws".
    StrBuf cfile("//");
    cfile.Append(client);
    if (r.REdfile.Length()) cfile.Append(r.REdfile.Text() + 1, r.REdfile.Length() - 1);
    w.WOcfile = cfile;
    w.WOdfile = r.REdfile;
    w.WOclient.Set(client);
    w.WOuser.Set(user);
    w.WOhrev = have;
    // The working revision is at least 1: have 0 gives WOhrev 0 and WOwrev 1, have 7 gives 7 for
    // both.
    w.WOwrev = have > 0 ? have : 1;
    w.WOvirtual = w.WOchange = w.WOislocked = w.WOtampered = 0;
    w.WOtype = w.WOctype = r.REtype;
    w.WOaction = r.REaction;
    w.WOmodtime = r.REmodtime;
    memcpy(w.WOdigest, r.REdigest, sizeof(w.WOdigest));
    w.WOsize = r.REsize;
    w.WOtraitlot = r.REtraitlot;
    // Takes the character set bits and drops the rest: 0x05000001 becomes 0x05000000. With type,
    // action and digest copied too, SameContentAsWorking holds between r and the new row.
    w.WOstatus = r.REalazy & 0x7F000000;
}

}   // namespace

void DmrWorking::SetFromRev(DmrWorking &w, const DmrRev &r, const StrPtr &user, const StrPtr &client) {
    // The revision itself counts as the one held, and WOchange stays 0.
    FromRev(w, r, user, client, r.RErev);
}

void DmrWorking::SetFromUnsubmitRev(DmrWorking &w, const DmrRev &r, const StrPtr &user, int haveRev) {
    // The formatted change stands in the client's place, so WOclient and the start of WOcfile come
    // from it.
    StrBuf change(DmvFmtChange(r.REchange));
    FromRev(w, r, user, change, haveRev);
    // Has to come after FromRev, which sets WOchange to 0.
    w.WOchange = r.REchange;
}
