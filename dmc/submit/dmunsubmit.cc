/*
 * Takes submitted changes back out of the depot's history and leaves their files shelved under the
 * change. Prepare loads one change, refuses it if anything depends on its revisions, and fills
 * revs, integRows and headRevs; Unsubmit then renumbers the change and has Rewrite move the rows,
 * so Prepare must succeed first. UnsubmitPath does this for the changes found under a path: it
 * gathers them, checks the whole set with GapAnalysis and CheckPathIntegrations, then runs Prepare
 * and Unsubmit for one change after another, newest first. headRevs, the revision each file falls
 * back to, is shared by these steps and outlives a single Prepare.
 */
#include "dmc/submit/dmunsubmit.h"

#include <algorithm>
#include <map>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/streams/dmstream.h"
#include "dmc/dvcs/dmunzip.h"
#include "dmc/integ/dmhow.h"
#include "dmc/submit/dmrowundo.h"
#include "dmc/submit/msgdmunsubmit.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

int Dvcs() { return Tunables::Get(DT_DVCS); }

// Copies the text into a string because the formatter is a temporary; callers may use c_str() only
// within the same statement.
std::string Rev(int rev) { return std::string(FmtRevSpec(rev).Text()); }

// The rows of db.revcx for one change.
std::vector<DmrRevCx> ChangeFiles(DbTable *revcx, int change, Error *e) {
    // Starts at the lowest possible key of the change and reads on until the change number
    // differs. A read failure also ends the loop and returns the rows so far, so callers have to
    // look at e before trusting the list.
    std::vector<DmrRevCx> out;
    DmrRevCx pos;
    revcx->Key()->SetLowest(&pos);
    pos.RXchange = change;
    DbCursor c(revcx);
    c.Position(&pos);
    DmrRevCx r;
    while (c.Next(&r, e) && r.RXchange == change) {
        out.push_back(r);
        r = DmrRevCx();
    }
    return out;
}

// A revision of db.rev, else of db.revtx.
bool ReadRev(DbTable *rev, DbTable *revtx, const StrPtr &dfile, int number, DmrRev &out, Error *e) {
    // A null revtx limits the lookup to db.rev. A false return with e clear means that neither
    // table has the row, while a false return with e set is a read failure; callers tell the two
    // apart.
    for (DbTable *t : {rev, revtx}) {
        if (!t) continue;
        DmrRev r;
        r.REdfile.Set(dfile);
        r.RErev = number;
        if (t->Get(&r, e)) {
            out = r;
            return true;
        }
        if (e->Test()) return false;
    }
    return false;
}

// The head row of a file from either head index.
bool ReadHead(DbTable *revhx, DbTable *revdx, const StrPtr &dfile, DmrRev &out, Error *e) {
    // The key is the file alone, since a file has its head row in one index or the other: revdx
    // when the head revision is a delete, revhx otherwise. Rewrite keeps to the same split when it
    // replaces a head.
    for (DbTable *t : {revhx, revdx}) {
        DmrRev r;
        r.REdfile.Set(dfile);
        if (t->Get(&r, e)) {
            out = r;
            return true;
        }
        if (e->Test()) return false;
    }
    return false;
}

}   // namespace

DmUnsubmitData::DmUnsubmitData(DmFileArgs &a, Dm *d, DmServices *s) : args(a), dm(d), services(s) {}

DmUnsubmitData::DmUnsubmitData(DmFileArgs &a, Dm *d, DmServices *s, int number, Error *e)
    : args(a), dm(d), services(s) {
    // When the change can't be read, Prepare is not run and revs stays empty; the caller learns of
    // it through e.
    if (dm->GetChange(number, change, 1, e)) Prepare(false, e);
}

DmUnsubmitData::~DmUnsubmitData() = default;

// The pointer leads into changeSet, so it holds only while that vector doesn't grow. UnsubmitPath
// finishes filling the set before it starts to walk it.
const DmrChange *DmUnsubmitData::NextChange() {
    if (nextChange >= changeSet.size()) return nullptr;
    return &changeSet[nextChange++];
}

bool DmUnsubmitData::CheckChange(const DmrChange &c, Error *e) {
    DmCaller *caller = args.Caller();
    const ErrorId *refusal = nullptr;
    // Bit 1 of the status marks a submitted change. The tests run in order and the first that
    // fails names the refusal, so a pending change of another user is reported as not submitted.
    if (!(c.CHstatus & 1)) refusal = &MsgDmUnsubmit::NotSubmitted;
    else if (StrPtr::SCompare(c.CHuser, caller->user.USuser)) refusal = &MsgDmUnsubmit::OtherUser;
    else if (StrPtr::SCompare(c.CHclient, caller->ClientName())) refusal = &MsgDmUnsubmit::OtherClient;
    if (!refusal) return true;
    e->Set(*refusal) << DmvFmtChange(c.CHchange);
    return false;
}

// Only asks for the tables; the caller still has to lock the set. The list covers what Prepare and
// Rewrite use, so that UnsubmitPath can hold everything from the start. A table added to either of
// them belongs here as well.
void DmUnsubmitData::AskTables(DbLockSet &ls, DbLockSet::Mode mode) const {
    for (int t :
         std::initializer_list<int>{TBL_COUNTERS, TBL_STREAM, TBL_INTEGED, TBL_RESOLVEX, TBL_HAVE, TBL_REV, TBL_REVTX,
                                    TBL_REVCX, TBL_REVDX, TBL_REVHX, TBL_REVSH, TBL_WORKINGX, TBL_CHANGE, TBL_CHANGEX,
                                    TBL_CHANGEIDX, TBL_FIX, TBL_FIXREV, dm->LocksTable()})
        ls.GetDb(t, mode);
    // What the label and other-client lookups read.
    for (int t : std::initializer_list<int>{TBL_DOMAIN, TBL_VIEW, dm->ViewTable(), TBL_LABEL, TBL_DESC})
        ls.GetDb(t, DbLockSet::READ);
}

void DmUnsubmitData::Prepare(bool skipHeadCheck, Error *e) {
    // headRevs is deliberately absent from these resets: for a path, GapAnalysis has already
    // worked it out for the whole set, and clearing it would lose the fallback revisions of files
    // touched by several changes.
    revs.clear();
    integRows.clear();
    integReverse.clear();
    if (!CheckChange(change, e)) return;

    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *integed = ls.GetDb(TBL_INTEGED, DbLockSet::READ);
    ls.GetDb(TBL_DESC, DbLockSet::READ);
    ls.GetDb(TBL_STREAM, DbLockSet::READ);
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *revtx = ls.GetDb(TBL_REVTX, DbLockSet::READ);
    DbTable *revhx = ls.GetDb(TBL_REVHX, DbLockSet::READ);
    DbTable *revdx = ls.GetDb(TBL_REVDX, DbLockSet::READ);
    DbTable *locks = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    // The label lookup's tables, so that its own set finds them held.
    for (int t : {TBL_DOMAIN, TBL_VIEW, TBL_LABEL}) ls.GetDb(t, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    desc = DmrDesc();
    // The description is stored under CHkey, the number the change returns to, which is why
    // Rewrite has no description row to move.
    desc.DEkey = change.CHkey;
    if (!dm->GetDesc(desc, 1, e)) return;

    if (Dvcs() >= 3) DebugPrintf("You want to Unsubmit %s%s\n", "change ", DmvFmtChange(change.CHchange).Text());
    for (const DmrRevCx &cx : ChangeFiles(revcx, change.CHchange, e)) {
        DmpUnsubmitRev row;
        row.cx = cx;
        // A db.revcx row without its revision means the tables disagree, so the change is refused,
        // not partly converted.
        if (!ReadRev(rev, revtx, cx.RXdfile, cx.RXrev, row.rev, e)) {
            if (!e->Test()) e->Set(MsgDmUnsubmit::OutOfSync);
            return;
        }
        // A null revhx switches off the head comparison. The preview of a path needs that: nothing
        // is written, so the newer change's revision #5 is still the head when the older change's
        // #4 is checked.
        if (!CheckRevision(row.rev, locks, skipHeadCheck ? nullptr : revhx, revdx, e)) return;
        revs.push_back(row);
        RememberHeadRev(cx);
    }
    // Must come before the empty test, or a failed scan that returned no rows would be reported as
    // a change without files.
    if (e->GetSeverity() > E_INFO) return;
    if (revs.empty()) {
        e->Set(MsgDmUnsubmit::EmptyChange) << DmvFmtChange(change.CHchange);
        return;
    }
    CheckIntegrations(integed, e);
    if (e->GetSeverity() <= E_INFO) CheckLabels(ls, e);
}

// Returns false with the reason in e. The table arguments choose the checks: without revhx the
// head is not compared, without locks open files are not looked for. UnsubmitPath passes neither
// in its first pass and leaves both questions to Prepare.
bool DmUnsubmitData::CheckRevision(const DmrRev &r, DbTable *locks, DbTable *revhx, DbTable *revdx, Error *e) {
    if (Dvcs() >= 5)
        DebugPrintf("Check %s%s to see if it's valid for unsubmit\n", r.REdfile.Text(), Rev(r.RErev).c_str());
    ViewMap *access = args.AccessMap();
    if (access && !access->Check(LHS, r.REdfile)) {
        e->Set(MsgFileArgs::NoPermission) << "";
        return false;
    }
    if (r.REaction == ActPurge || r.REaction == ActArchive) {
        e->Set(MsgDmUnsubmit::ActionOccurred) << r.REdfile << FmtRevSpec(r.RErev) << DmvFmtAction(r.REaction, 9);
        return false;
    }
    if (IsTaskStreamRevision(r, e)) {
        e->Set(MsgDmUnsubmit::TaskStream) << r.REdfile << FmtRevSpec(r.RErev);
        return false;
    }
    // IsTaskStreamRevision also returns false when the stream could not be read; this keeps such a
    // failure from passing as "not a task stream".
    if (e->Test()) return false;
    if (r.REtraitlot) {
        e->Set(MsgDmUnsubmit::HasAttributes) << r.REdfile << FmtRevSpec(r.RErev);
        return false;
    }
    if (revhx) {
        DmrRev head;
        // Only a higher head refuses. While a path is being unsubmitted, the head row may already
        // have dropped below this revision: with #5 and #4 both going, writing the newer change
        // sets the head to #3, and #4 still passes.
        if (ReadHead(revhx, revdx, r.REdfile, head, e) && head.RErev > r.RErev) {
            if (Dvcs() >= 4) DebugPrintf("The head rev is %s%s\n", head.REdfile.Text(), Rev(head.RErev).c_str());
            e->Set(MsgDmUnsubmit::NotHead) << r.REdfile << FmtRevSpec(r.RErev) << FmtRevSpec(head.RErev);
            return false;
        }
        if (e->Test()) return false;
    }
    if (locks) {
        // One opener is enough to refuse, whichever client it is, and the message names the first
        // one found.
        std::vector<DmrLocks> opened = DmRowsUnder(locks, r.REdfile, &DmrLocks::LOdfile, e);
        if (e->Test()) return false;
        if (!opened.empty()) {
            e->Set(MsgDmUnsubmit::Opened) << r.REdfile << FmtRevSpec(r.RErev) << opened[0].LOclient;
            return false;
        }
    }
    return true;
}

bool DmUnsubmitData::IsTaskStreamRevision(const DmrRev &r, Error *e) {
    if (Dvcs() >= 5) DebugPrintf("Is %s%s a revision from a task stream?\n", r.REdfile.Text(), Rev(r.RErev).c_str());
    StrBuf stream;
    // Without services, or for a path that belongs to no stream, the answer is no and e is left
    // for the caller to test.
    if (!services || !services->StreamFromPath(r.REdfile, stream)) {
        if (Dvcs() >= 5) DebugPrintf("Could not find stream associated with [%s]\n", r.REdfile.Text());
        return false;
    }
    DmrStream s;
    if (!dm->GetStream(stream, s, 0, e)) return false;
    if (s.STtype != ST_TASK && s.STtype != ST_UNLOADED_TASK) return false;
    DebugPrintf("Why yes, it is!\n");
    return true;
}

// changeSet is filled only for a path, so for a single change this is false and any other change's
// integration counts as an outside one.
bool DmUnsubmitData::InUnsubmitSet(int number) const {
    for (const DmrChange &c : changeSet)
        if (c.CHchange == number) return true;
    return false;
}

// Does two jobs in one pass: refuses when another change has integrated from a revision that goes,
// and collects in integRows the change's own integrations, which Rewrite turns back into shelved
// resolves.
void DmUnsubmitData::CheckIntegrations(DbTable *integed, Error *e) {
    for (const DmpUnsubmitRev &row : revs) {
        const StrPtr &file = row.rev.REdfile;
        const int rev = row.rev.RErev, owner = row.cx.RXchange;
        if (Dvcs() >= 4) DebugPrintf("Looking for integrations involving %s\n", file.Text());
        std::vector<DmrInteged> rows = DmRowsUnder(integed, file, &DmrInteged::INtfile, e);
        if (e->Test()) return;
        for (const DmrInteged &i : rows) {
            // The start revision is exclusive and the end inclusive: a row with INstrev 3 and
            // INetrev 5 covers #4 and #5, but not #3.
            const bool inRange = i.INstrev < rev && rev <= i.INetrev;
            if (Dvcs() >= 5)
                DebugPrintf("Examining %s%s - %s %s%s (is%s forward)\n", i.INtfile.Text(), Rev(i.INetrev).c_str(),
                            DmvFmtIntegHow(i.INhow, 999).Text(), i.INffile.Text(), Rev(i.INefrev).c_str(),
                            DmHow::IsInto(i.INhow) ? " NOT" : "");
            // An "into" row is seen from the source side: this file's content went to another
            // file. That is harmless when the same change, or another one in the set, made it,
            // because that record goes too.
            if (DmHow::IsInto(i.INhow)) {
                if (inRange && i.INchange != owner && !InUnsubmitSet(i.INchange)) {
                    e->Set(MsgDmUnsubmit::IntegratedElsewhere) << FmtChangeTitleLower(owner) << file << FmtRevSpec(rev);
                    return;
                }
            } else if (inRange && i.INchange == owner) {
                integRows.push_back(i);
            }
        }
    }
    for (size_t n = integRows.size(); n-- > 0;) {
        DmrInteged r;
        // Integrations are stored as pairs, one row from each side. The partner of each collected
        // row must exist, since Rewrite deletes both; unequal counts mean a half is absent, and
        // the change is refused before anything is written.
        DmrInteged::Reverse(r, integRows[n]);
        if (integed->Get(&r, e)) integReverse.push_back(r);
        if (e->Test()) return;
    }
    if (integRows.size() != integReverse.size()) e->Set(MsgDmUnsubmit::IntegMismatch);
}

// Looks over the whole set before the first change is rewritten, so an integration made by an
// outside change stops the command while the tables are still untouched. CheckIntegrations asks
// the same later, but one change at a time.
void DmUnsubmitData::CheckPathIntegrations(DbTable *integed, Error *e) {
    for (const DmrRev &r : pathRevs) {
        if (!InUnsubmitSet(r.REchange)) continue;
        if (Dvcs() >= 4) DebugPrintf("Checking for integrations involving %s\n", r.REdfile.Text());
        std::vector<DmrInteged> rows = DmRowsUnder(integed, r.REdfile, &DmrInteged::INtfile, e);
        if (e->Test()) return;
        for (const DmrInteged &i : rows) {
            if (Dvcs() >= 5)
                DebugPrintf("Checking %s%s - %s %s%s (is%s forward)\n", i.INtfile.Text(), Rev(i.INetrev).c_str(),
                            DmvFmtIntegHow(i.INhow, 999).Text(), i.INffile.Text(), Rev(i.INefrev).c_str(),
                            DmHow::IsInto(i.INhow) ? " NOT" : "");
            if (DmHow::IsInto(i.INhow) && i.INstrev < r.RErev && r.RErev <= i.INetrev && !InUnsubmitSet(i.INchange)) {
                e->Set(MsgDmUnsubmit::IntegratedElsewhere)
                    << FmtChangeTitleLower(r.REchange) << r.REdfile << FmtRevSpec(r.RErev);
                return;
            }
        }
    }
}

// A label naming a revision that goes would name other content once the
// number is used again: refused.
void DmUnsubmitData::CheckLabels(DbLockSet &outer, Error *e) {
    ViewMap files;
    std::map<std::string, int> wanted;
    for (const DmpUnsubmitRev &r : revs) {
        files.Insert(r.rev.REdfile, StrRef(""));
        wanted[std::string(r.rev.REdfile.Text())] = r.rev.RErev;
    }
    DbLockSet ls(outer.Env(), outer.KeepAlive());
    std::unique_ptr<DbPipe> p(new DmPipeAllLabels(ls, dm, &files));
    if (!ls.Lock(e)) return;
    DmrLabel l;
    while (p->Fetch(&l, e)) {
        // File and revision must both match: a label on #3 doesn't stop #5 from being unsubmitted.
        for (const DmpUnsubmitRev &r : revs)
            if (r.rev.RErev == l.LArev && !StrPtr::SCompare(r.rev.REdfile, l.LAfile)) {
                e->Set(MsgDmUnsubmit::Labelled) << l.LAfile << FmtRevSpec(l.LArev) << l.LAname;
                return;
            }
        l = DmrLabel();
    }
}

void DmUnsubmitData::RememberHeadRev(const DmrRevCx &row) {
    // The revision below the one that goes becomes the head: 4 for #5, and 0 for #1, meaning that
    // nothing of the file remains.
    const int h = row.RXrev - 1;
    for (DmrRevCx &x : headRevs) {
        if (StrPtr::SCompare(x.RXdfile, row.RXdfile)) continue;
        // Keeps the lowest value seen. If GapAnalysis found 3 because #5 and #4 both go, handling
        // #5 offers 4 and the 3 stands, so the head never falls back to a revision that is also
        // about to go.
        x.RXrev = std::min(x.RXrev, h);
        if (Dvcs() >= 4)
            DebugPrintf("Unsubmit: updated head rev of %s is %s\n", x.RXdfile.Text(), Rev(x.RXrev).c_str());
        return;
    }
    DmrRevCx x;
    x.RXdfile.Set(row.RXdfile);
    x.RXrev = h;
    headRevs.push_back(x);
    if (Dvcs() >= 4) DebugPrintf("Unsubmit: remembering head rev of %s is %s\n", x.RXdfile.Text(), Rev(h).c_str());
}

int DmUnsubmitData::HeadRevFor(const StrPtr &dfile, Error *) const {
    for (const DmrRevCx &x : headRevs) {
        if (StrPtr::SCompare(x.RXdfile, dfile)) continue;
        if (Dvcs() >= 4) DebugPrintf("Unsubmit: head revision for %s is %s\n", dfile.Text(), Rev(x.RXrev).c_str());
        return x.RXrev;
    }
    DebugPrintf("FATAL! Unknown head revision for %s during unsubmit!\n", dfile.Text());
    // An unknown file gives 0, the same value as a file with no revision left, so callers can't
    // tell them apart; only the trace does.
    return 0;
}

// Requires the set to own an unbroken run of newest revisions for each file and rebuilds headRevs
// from what lies beneath. With #5, #4 and #3 stored, a set of #5 and #4 passes and leaves 3; a set
// of #5 and #3 is refused because #4 lies between.
void DmUnsubmitData::GapAnalysis(Error *e) {
    if (Dvcs() >= 3) DebugPrintf("Unsubmit: gap analysis for change set\n");
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    headRevs.clear();
    std::vector<DmrRevCx> fileSet;
    for (const DmrChange &c : changeSet) {
        if (Dvcs() >= 3) DebugPrintf("Unsubmit: compute fileset for change %s\n", DmvFmtChange(c.CHchange).Text());
        std::vector<DmrRevCx> rows = ChangeFiles(revcx, c.CHchange, e);
        if (e->Test()) return;
        fileSet.insert(fileSet.end(), rows.begin(), rows.end());
    }
    // By file, then newest revision first, so that one file's entries are adjacent and can be
    // matched step by step with its stored revisions, which the walk below takes in the same
    // descending order.
    std::sort(fileSet.begin(), fileSet.end(), [](const DmrRevCx &a, const DmrRevCx &b) {
        int c = StrPtr::SCompare(a.RXdfile, b.RXdfile);
        return c ? c < 0 : a.RXrev > b.RXrev;
    });
    if (Dvcs() >= 4) {
        DebugPrintf("This set of changes includes the files:\n");
        for (const DmrRevCx &x : fileSet)
            DebugPrintf("%s%s (%s)\n", x.RXdfile.Text(), Rev(x.RXrev).c_str(), DmvFmtChange(x.RXchange).Text());
    }
    // Per file: the set's revisions must be the newest revisions, with no
    // other revision above or between them; the next one down stays.
    for (size_t i = 0; i < fileSet.size();) {
        const StrPtr &file = fileSet[i].RXdfile;
        std::vector<DmrRev> all = DmRowsUnder(rev, file, &DmrRev::REdfile, e);
        if (e->Test()) return;
        size_t at = 0, j = i;
        for (; j < fileSet.size() && !StrPtr::SCompare(fileSet[j].RXdfile, file); j++, at++) {
            const DmrRevCx &x = fileSet[j];
            // The stored list ran out or has already passed below the wanted revision, so the
            // change lists a revision that db.rev does not hold.
            if (at >= all.size() || all[at].RErev < x.RXrev) {
                if (Dvcs() >= 1) {
                    DebugPrintf("revProbe fetch failed\n");
                    if (at < all.size())
                        DebugPrintf("%s%s vs %s%s\n", all[at].REdfile.Text(), Rev(all[at].RErev).c_str(),
                                    x.RXdfile.Text(), Rev(x.RXrev).c_str());
                }
                e->Set(MsgDmUnsubmit::OutOfSync);
                return;
            }
            if (all[at].RErev > x.RXrev) {
                e->Set(MsgDmUnsubmit::NotHead) << x.RXdfile << FmtRevSpec(x.RXrev) << FmtRevSpec(all[at].RErev);
                return;
            }
        }
        DmrRevCx head;
        if (at < all.size()) {
            DmrRevCx::SetFromRev(head, all[at]);
        } else {
            // Every stored revision goes, so the fallback is made from the lowest one in the set:
            // #1 becomes 0, which Rewrite reads as no head to restore.
            head = fileSet[j - 1];
            head.RXrev--;
        }
        headRevs.push_back(head);
        if (j < fileSet.size() && Dvcs() >= 6)
            DebugPrintf("We've moved on from '%s' to '%s'\n", file.Text(), fileSet[j].RXdfile.Text());
        i = j;
    }
    if (Dvcs() >= 3) {
        DebugPrintf("Completed work on GapAnalysis\n");
        DebugPrintf("We computed %d headRevs:\n", (int)headRevs.size());
    }
    if (Dvcs() >= 4)
        for (const DmrRevCx &x : headRevs) DebugPrintf("%s%s\n", x.RXdfile.Text(), Rev(x.RXrev).c_str());
}

void DmUnsubmitData::UnsubmitPath(ViewMap *remoteMap, const StrPtr &arg, bool preview, DmErrorReporter *reporter,
                                  Error *e) {
    pathMode = true;
    // Every table of the checks and rewrites is held for the whole path,
    // so the inner sets only count them.
    // A preview reads only: its table files stay byte for byte as they were.
    DbLockSet ls(dm->Env(), args.Caller());
    const DbLockSet::Mode mode = preview ? DbLockSet::READ : DbLockSet::WRITE;
    AskTables(ls, mode);
    DbTable *integed = ls.GetDb(TBL_INTEGED, mode);
    DbTable *changes = ls.GetDb(TBL_CHANGE, mode);
    args.SetArg(&arg, 9, e);
    if (e->Test() || !ls.Lock(e)) return;
    {
        // Its own set: the revision pipe may let tables go early, which
        // must not end the outer set's hold on them.
        DbLockSet rs(dm->Env(), args.Caller());
        std::unique_ptr<DbPipe> revPipe(
            DmOpenAccessPipe(rs, args, args, args.ArgLimit(),
                             DMA_NO_REMOTE_SPEC | DMA_NO_PROTECT | DMA_ALL_REVTX | DMA_NO_CHANGEVIEW, DMK_ALL));
        if (!revPipe) return;
        // With a remote map, only revisions whose depot file the map covers are kept.
        if (remoteMap) revPipe.reset(new DbPipeMapCheck(revPipe.release(), "REdfile", remoteMap, LHS));
        if (!rs.Lock(e)) return;
        DmrRev r;
        while (e->GetSeverity() <= E_INFO && revPipe->Fetch(&r, e)) {
            if (!CheckRevision(r, nullptr, nullptr, nullptr, e)) return;
            pathRevs.push_back(r);
            r = DmrRev();
        }
        if (e->GetSeverity() > E_INFO) return;
    }

    std::vector<int> numbers;
    for (const DmrRev &p : pathRevs) numbers.push_back(p.REchange);
    // Newest change first, each number once. The order matters later: an older change's revisions
    // pass the head check only after the newer ones above them are gone.
    std::sort(numbers.begin(), numbers.end(), std::greater<int>());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (int n : numbers) {
        DmrChange c;
        c.CHchange = n;
        if (!changes->Get(&c, e)) {
            if (!e->Test()) e->Set(MsgDmUnsubmit::OutOfSync);
            return;
        }
        if (CheckChange(c, e)) {
            changeSet.push_back(c);
            continue;
        }
        // Without a remote map one refused change ends the command. With one, the refusal is
        // reported and cleared and the change is left out of the set; if it holds a revision above
        // one that goes, GapAnalysis then refuses the whole path.
        if (!remoteMap) return;
        if (reporter) reporter->Report(e);
        e->Clear();
    }
    if (Dvcs() >= 3) DebugPrintf("There are %d changes in path %s\n", (int)changeSet.size(), arg.Text());

    GapAnalysis(e);
    if (e->GetSeverity() > E_INFO) return;
    if (changeSet.empty()) {
        e->Set(MsgDmUnsubmit::NoChanges) << arg;
        return;
    }
    CheckPathIntegrations(integed, e);
    nextChange = 0;
    while (const DmrChange *c = NextChange()) {
        if (e->GetSeverity() > E_INFO) return;
        // Works on a copy because Unsubmit renumbers it, while changeSet must keep the submitted
        // numbers that InUnsubmitSet compares with the integration rows.
        change = *c;
        // Previewing, the older changes' revisions stay under the newer.
        Prepare(preview, e);
        if (e->GetSeverity() <= E_INFO) Unsubmit(preview, reporter, e);
    }
}

// Finds the other half of a move through the change's own integrations, so Prepare must have
// filled integRows. For the added half, base also changes to the source file's fallback revision:
// when a#3 was moved to b#1, b starts with 0 and leaves with 3. The deleted half only gets its
// partner's name.
void DmUnsubmitData::FixMovePair(DmrWorking &w, int &base, Error *e) const {
    if (!DmActionMoves(w.WOaction)) return;
    const bool add = w.WOaction == ActMoveAdd;
    for (const DmrInteged &i : integRows) {
        if (add && !StrPtr::SCompare(i.INtfile, w.WOdfile)) {
            w.WOmfile.Set(i.INffile);
            base = HeadRevFor(i.INffile, e);
            w.WOhrev = w.WOwrev = base;
            return;
        }
        if (!add && !StrPtr::SCompare(i.INffile, w.WOdfile)) {
            w.WOmfile.Set(i.INtfile);
            return;
        }
    }
    // No integration links the two halves, so the shelved row could not name its partner; the
    // error makes Rewrite stop while it is still only planning.
    e->Set(MsgDmUnsubmit::NeedsFile) << w.WOdfile << (add ? "from" : "to") << "";
    e->Set(MsgDmUnsubmit::MismatchedMove);
}

void DmUnsubmitData::Unsubmit(bool preview, DmErrorReporter *reporter, Error *e) {
    const int oldNumber = change.CHchange;
    // The change returns to the number in CHkey: submitted as 120 with key 115, it becomes 115 and
    // is reported as renamed. This must precede Rewrite, which takes its new number from here. A
    // preview makes the same switch in memory, so its message matches the real run's.
    change.CHchange = change.CHkey;
    if (!preview) Rewrite(oldNumber, e);
    if (e->GetSeverity() > E_INFO || !reporter) return;
    Error m;
    if (oldNumber == change.CHchange) m.Set(MsgDmUnsubmit::Unsubmitted) << DmvFmtChange(oldNumber);
    else m.Set(MsgDmUnsubmit::Renamed) << DmvFmtChange(oldNumber) << DmvFmtChange(change.CHchange);
    reporter->Report(&m);
}

namespace {

// One revision's rewrite, every row worked out before the first write.
struct RevPlan {
    // Points into revs, as integs points into integRows; neither vector may change while the plans
    // are in use.
    const DmpUnsubmitRev *source = nullptr;
    DbTable *oldHeadTable = nullptr;
    bool newHead = false;
    DmrRev head;
    DmrWorking shelved;
    DmrRev shelvedRev;
    std::vector<const DmrInteged *> integs;
    std::vector<DmrResolve> resolves;
};

}   // namespace

// Works in two phases: all lookups fill plans, staleHaves and fixes, then the writes go through
// DmRowUndo, so that a failure halfway can be rolled back.
void DmUnsubmitData::Rewrite(int oldNumber, Error *e) {
    const int newNumber = change.CHchange;
    DbLockSet ls(dm->Env());
    AskTables(ls, DbLockSet::WRITE);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    DbTable *revhx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    DbTable *revdx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    DbTable *revsh = ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    DbTable *workingx = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    DbTable *integed = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
    DbTable *resolvex = ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    DbTable *have = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
    DbTable *changes = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *changex = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    DbTable *changeidx = ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    DbTable *fix = ls.GetDb(TBL_FIX, DbLockSet::WRITE);
    DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    // Every lookup first: a move half without its partner, or any read
    // failure, stops the rewrite before it writes.
    std::vector<RevPlan> plans;
    for (const DmpUnsubmitRev &r : revs) {
        RevPlan p;
        p.source = &r;
        const StrPtr &file = r.rev.REdfile;
        // Chosen by the action of the revision that goes, whereas the restored head is filed by
        // its own: undoing delete #5 over edit #4 takes the row out of revdx and puts #4 into
        // revhx.
        p.oldHeadTable = DmActionDeletes(r.rev.REaction) ? revdx : revhx;
        int base = HeadRevFor(file, e);
        if (base > 0) {
            p.newHead = ReadRev(rev, nullptr, file, base, p.head, e);
            if (e->Test()) return;
        }
        DmrRev moved = r.rev;
        moved.REchange = newNumber;
        DmrWorking::SetFromUnsubmitRev(p.shelved, moved, change.CHuser, base);
        // Has to follow the head lookup, which needs the file's own fallback, and precede the
        // shelved revision and the resolves, which for a moved file need the base of its source.
        FixMovePair(p.shelved, base, e);
        if (e->GetSeverity() > E_INFO) return;
        DmrRev::CopyWithRev(p.shelvedRev, moved, base);
        for (const DmrInteged &i : integRows) {
            if (StrPtr::SCompare(i.INtfile, file)) continue;
            p.integs.push_back(&i);
            // Only the copy gets the new number; the stored row is later deleted by its original
            // contents.
            DmrInteged renumbered = i;
            renumbered.INchange = newNumber;
            DmrResolve res;
            DmrResolve::SetFromUnsubmit(res, renumbered, base);
            p.resolves.push_back(res);
        }
        plans.push_back(std::move(p));
    }

    // Other clients synced to a revision that goes lose that have row, so
    // that their next sync delivers the head that comes back; the caller's
    // own workspace is synced by the command.
    std::vector<DmrHave> staleHaves;
    {
        ViewMap files;
        for (const DmpUnsubmitRev &r : revs) files.Insert(r.rev.REdfile, StrRef(""));
        StrBuf own("//");
        own << args.Caller()->ClientName() << "/";
        DbLockSet inner(dm->Env());
        std::unique_ptr<DbPipe> p(new DmPipeAllClients(inner, args, TBL_HAVE, &files, 0));
        if (!inner.Lock(e)) return;
        DmrHave h;
        while (p->Fetch(&h, e)) {
            // Non-zero means another client's file. The closing slash in own matters: "//dev/"
            // does not match a file under "//dev2/".
            if (StrPtr::SCompareN(own, h.HAcfile))
                for (const DmpUnsubmitRev &r : revs)
                    if (h.HArev == r.rev.RErev && !StrPtr::SCompare(h.HAdfile, r.rev.REdfile)) staleHaves.push_back(h);
            h = DmrHave();
        }
        if (e->Test()) return;
    }
    std::vector<DmrFix> fixes;
    if (oldNumber != newNumber) {
        DmrFix pos;
        // The fixes are gathered before any write because each one is later deleted and put back
        // under the new number, in both fix tables.
        fixrev->Key()->SetLowest(&pos);
        pos.FXchange = oldNumber;
        DbCursor c(fixrev);
        c.Position(&pos);
        DmrFix f;
        while (c.Next(&f, e) && f.FXchange == oldNumber) {
            fixes.push_back(f);
            f = DmrFix();
        }
        if (e->Test()) return;
    }

    DmRowUndo undo;
    undo.failAt = failAtWrite;
    for (const RevPlan &p : plans) {
        const DmpUnsubmitRev &r = *p.source;
        // A row that is not there counts as a failure even when the table reports no error.
        // Leaving the loop with e set skips the writes that follow and leads to the undo at the
        // end.
        if (!undo.Delete(rev, r.rev, e)) {
            if (!e->Test()) e->Set(MsgDmUnsubmit::OutOfSync);
            break;
        }
        undo.Delete(revcx, r.cx, e);
        if (e->Test()) break;
        DmrRev key;
        key.REdfile.Set(r.rev.REdfile);
        undo.Delete(p.oldHeadTable, key, e);
        if (p.newHead && !e->Test()) undo.Put(DmActionDeletes(p.head.REaction) ? revdx : revhx, p.head, e);
        if (!e->Test()) undo.Put(workingx, p.shelved, e);
        if (!e->Test()) undo.Put(revsh, p.shelvedRev, e);
        for (size_t n = 0; n < p.integs.size() && !e->Test(); n++) {
            DmrInteged reverse;
            DmrInteged::Reverse(reverse, *p.integs[n]);
            undo.Delete(integed, *p.integs[n], e);
            if (!e->Test()) undo.Delete(integed, reverse, e);
            if (!e->Test()) undo.Put(resolvex, p.resolves[n], e);
        }
        if (e->Test()) break;
    }
    for (size_t n = 0; n < staleHaves.size() && !e->Test(); n++) undo.Delete(have, staleHaves[n], e);

    DmrChange row = change;
    // Keeps bit 4 of the old status and drops the rest, including the submitted bit that
    // CheckChange tests: 0x05 becomes 0x26, and 0x01 becomes 0x22.
    row.CHstatus = (uint8_t)((change.CHstatus & 4) | 0x22);
    if (!e->Test()) undo.Put(changes, row, e);
    if (!e->Test()) undo.Put(changex, row, e);
    // The old rows are deleted only if the number changed; with equal numbers this would remove
    // the change rows just written.
    if (oldNumber != newNumber) {
        DmrChange old = change;
        old.CHchange = oldNumber;
        if (!e->Test()) undo.Delete(changes, old, e);
        if (!e->Test()) undo.Delete(changex, old, e);
        if (!e->Test() && !change.CHidentity.IsEmpty()) {
            DmrChangeIdx x;
            x.CDidentity.Set(change.CHidentity);
            x.CDchange = newNumber;
            undo.Put(changeidx, x, e);
        }
        for (const DmrFix &f : fixes) {
            if (e->Test()) break;
            DmrFix moved = f;
            moved.FXchange = newNumber;
            undo.Delete(fix, f, e);
            if (!e->Test()) undo.Delete(fixrev, f, e);
            if (!e->Test()) undo.Put(fix, moved, e);
            if (!e->Test()) undo.Put(fixrev, moved, e);
        }
    }
    if (e->Test()) {
        undo.Undo(e);
        // Unsubmit had already switched the number in memory, so it goes back along with the rows.
        change.CHchange = oldNumber;
        return;
    }
    change.CHstatus = row.CHstatus;
}
