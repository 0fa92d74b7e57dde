/*
 * Scans stored tables under read locks for three kinds of trouble: table pairs that disagree,
 * texts that are not UTF-8 and revision names that the name check refuses. CheckTablePairs opens
 * the fix file, reads the depot types under a lock set of their own, and runs one PairCheck for
 * each row that SelectedTablePairs picks from kPairs. The loop in PairCheck is the same for every
 * pair; the row's enums decide whether a mismatch becomes a put record, a delete record or
 * nothing. A lock set covers one pair or one table, so the results are not a snapshot of the whole
 * database. CheckRevisionNames writes report text instead of journal records.
 */
#include "dm/upgrade/dmtablecheck.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "db/env.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "db/table.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "support/charset.h"
#include "support/errorlog.h"
#include "support/msgsupport.h"
#include "sys/filesys.h"

namespace {

// SK_DEPOT passes over left rows whose path lies in a depot of type 1 or 2, so a missing partner
// there is no finding.
enum Skip { SK_NEVER, SK_DEPOT };
// Which left rows must have no partner on the right. FL_DELETED serves revhx and FL_LIVE serves
// revdx, so the first row of a file belongs in one of the two and must be absent from the other.
enum Flag { FL_NEVER, FL_SUBMITTED, FL_DELETED, FL_LIVE };
// How a missing right row is built from the left one. AD_SELF writes the left row unchanged, which
// needs both tables to have the same row layout.
enum Add { AD_NONE, AD_DESC, AD_REVCX, AD_LOCK, AD_SELF };
// When an unmatched or unwanted row gets a delete record. RM_PASS2 needs a second pass, so on a
// pair without `reverse` it means that nothing is deleted.
enum Remove { RM_ALWAYS, RM_PASS2, RM_NOHAVE, RM_NOREV };

// One check. `join` pairs left fields with right fields, and `reverse` pairs right fields with
// left ones; a null `reverse` means a single pass. `second` is searched with the same `join`, so
// it needs the same field names as `right`. Names in `more` carry their "db.", the other table
// names do not.
struct PairDesc {
    const char *left, *join, *right, *reverse, *second, *more, *uniq;
    Skip skip;
    const char *skipColumn;
    Flag flag;
    Add add;
    Remove remove;
};

// Pairs are known by their position here, which is what SelectedTablePairs returns, and run in
// this order. integed stands twice because its two files are checked separately: a row that lacks
// both revisions gets two delete records, one from each pair.
const PairDesc kPairs[] = {
    {"change", "CHkey/DEkey", "desc", nullptr, nullptr, nullptr, nullptr, SK_NEVER, nullptr, FL_NEVER, AD_DESC,
     RM_PASS2},
    {"fix", "FXjob/JOjob", "job", nullptr, nullptr, nullptr, nullptr, SK_NEVER, nullptr, FL_NEVER, AD_NONE, RM_ALWAYS},
    {"have", "HAdfile/REdfile,HArev/RErev", "rev", nullptr, "revtx", nullptr, nullptr, SK_DEPOT, "HAdfile", FL_NEVER,
     AD_NONE, RM_ALWAYS},
    {"integed", "INffile/REdfile,INefrev/RErev", "rev", nullptr, "revtx", nullptr, nullptr, SK_DEPOT, "INffile",
     FL_NEVER, AD_NONE, RM_ALWAYS},
    {"integed", "INtfile/REdfile,INetrev/RErev", "rev", nullptr, "revtx", nullptr, nullptr, SK_DEPOT, "INtfile",
     FL_NEVER, AD_NONE, RM_ALWAYS},
    {"resolve", "RStfile/WOcfile", "working", nullptr, nullptr, nullptr, nullptr, SK_NEVER, nullptr, FL_NEVER, AD_NONE,
     RM_ALWAYS},
    {"working", "WOcfile/HAcfile,WOhrev/HArev", "have", nullptr, nullptr, "db.rev,db.resolve", nullptr, SK_NEVER,
     nullptr, FL_NEVER, AD_NONE, RM_NOHAVE},
    {"working", "WOdfile/REdfile,WOhrev/RErev", "rev", nullptr, "revtx", nullptr, nullptr, SK_NEVER, nullptr, FL_NEVER,
     AD_NONE, RM_NOREV},
    {"rev", "REchange/RXchange,REdfile/RXdfile", "revcx", "RXdfile/REdfile,RXrev/RErev", nullptr, nullptr, nullptr,
     SK_NEVER, nullptr, FL_NEVER, AD_REVCX, RM_PASS2},
    {"working", "WOdfile/LOdfile,WOclient/LOclient", "locks", nullptr, nullptr, nullptr, nullptr, SK_NEVER, nullptr,
     FL_NEVER, AD_LOCK, RM_PASS2},
    {"change", "CHchange,CHstatus", "changex", "CHchange,CHstatus", nullptr, nullptr, nullptr, SK_NEVER, nullptr,
     FL_SUBMITTED, AD_SELF, RM_PASS2},
    {"rev", "REdfile/REdfile,RErev/RErev", "revhx", "REdfile/REdfile", nullptr, nullptr, "REdfile", SK_NEVER, nullptr,
     FL_DELETED, AD_SELF, RM_PASS2},
    {"rev", "REdfile/REdfile,RErev/RErev", "revdx", "REdfile/REdfile", nullptr, nullptr, "REdfile", SK_NEVER, nullptr,
     FL_LIVE, AD_SELF, RM_PASS2},
    {"resolvex", "RStfile/WOcfile", "workingx", nullptr, nullptr, nullptr, nullptr, SK_NEVER, nullptr, FL_NEVER,
     AD_NONE, RM_ALWAYS},
    {"workingx", "WOchange/CHchange", "change", nullptr, nullptr, nullptr, nullptr, SK_NEVER, nullptr, FL_NEVER,
     AD_NONE, RM_ALWAYS},
    {"workingx", "WOdfile/REdfile,WOhrev/RErev,WOtype/REtype,WOaction/REaction,WOchange/REchange", "revsh", nullptr,
     nullptr, nullptr, nullptr, SK_NEVER, nullptr, FL_NEVER, AD_NONE, RM_ALWAYS},
};
constexpr int kPairCount = (int)(sizeof(kPairs) / sizeof(kPairs[0]));

// Table names of the arguments and of the pair table compared without
// their "db.".
std::string Bare(const StrPtr &name) {
    std::string s(name.Text(), (size_t)name.Length());
    return s.rfind("db.", 0) == 0 ? s.substr(3) : s;
}

// True for an opened file that has no earlier revision to look up, so a missing have or rev row
// says nothing against it.
bool OpenedWithoutBase(const DmrWorking &w) { return DmActionAdds(w.WOaction) || w.WOhrev <= 0; }

// A row buffer of one layout, freed with it.
class Row {
public:
    // The layout is kept by reference and is needed again to free the buffer, so it must outlive
    // the Row.
    explicit Row(const DbRecord &l) : layout(l), row(l.NewRecord()) {}
    ~Row() { layout.FreeRecord(row); }
    // A copy would free the same buffer twice.
    Row(const Row &) = delete;
    Row &operator=(const Row &) = delete;
    void *Get() const { return row; }
    template <class T>
    T &As() const {
        // The cast is unchecked: T must be the row struct of the layout that this buffer was made
        // from.
        return *(T *)row;
    }

private:
    const DbRecord &layout;
    void *row;
};

// Serves one pair for one Run. Run fills in the table pointers that the helpers use, so the
// helpers work only from within it.
class PairCheck {
public:
    PairCheck(const PairDesc &pd, DbEnv *en, DbJournal *o, const std::map<std::string, int> &dt)
        : d(pd), env(en), out(o), depotTypes(dt) {}

    int Run(int quiet, Error *e);

private:
    bool Skipped(const void *row) const;
    bool Flagged(const void *leftRow) const;
    // Appends a record to the fix file under the table's name and layout; the table itself stays
    // as it is.
    void Write(DbTable *t, int op, const void *row, Error *e) { out->WriteRecord(t->Name(), *t->Layout(), op, row, e); }
    bool AddPartner(int pass, const void *leftRow, Error *e);
    bool RemoveRow(int pass, DbTable *t, const void *row, Error *e);
    bool HaveMissingMatters(const DmrWorking &w, Error *e);

    const PairDesc &d;
    DbEnv *env;
    DbJournal *out;
    const std::map<std::string, int> &depotTypes;
    DbTable *left = nullptr, *right = nullptr, *second = nullptr;
    // Set only when `more` names them. HaveMissingMatters uses both without a test, so a row with
    // RM_NOHAVE must list db.rev and db.resolve.
    DbTable *rev = nullptr, *resolve = nullptr;
};

// Takes the depot name from between the leading two characters and the next slash: "//depot/a/b"
// gives "depot". A text shorter than two characters, or a depot that is not in the map, is not
// skipped.
bool PairCheck::Skipped(const void *row) const {
    if (d.skip != SK_DEPOT) return false;
    int i = left->Layout()->FindField(d.skipColumn);
    const StrBuf *f = left->Layout()->Field(i).type->GetStrBuf(left->Layout()->Value(row, i));
    if (!f || f->Length() < 2) return false;
    std::string path(f->Text() + 2, (size_t)f->Length() - 2);
    auto it = depotTypes.find(path.substr(0, path.find('/')));
    return it != depotTypes.end() && (it->second == 1 || it->second == 2);
}

// Takes a row of the left table in either pass; in the second pass that is the partner, not the
// scanned row. The casts rely on the pair: FL_SUBMITTED needs change rows, the other two need rev
// rows.
bool PairCheck::Flagged(const void *leftRow) const {
    switch (d.flag) {
    case FL_NEVER: return false;
    case FL_SUBMITTED: return (((const DmrChange *)leftRow)->CHstatus & 0x01) != 0;
    case FL_DELETED: return DmActionDeletes(((const DmrRev *)leftRow)->REaction);
    case FL_LIVE: return !DmActionDeletes(((const DmrRev *)leftRow)->REaction);
    }
    return false;
}

// True when a put record was written. False sends Run on to RemoveRow. The second pass scans the
// right table, where an orphan can only be removed, so nothing is added then.
bool PairCheck::AddPartner(int pass, const void *leftRow, Error *e) {
    if (pass != 1) return false;
    switch (d.add) {
    case AD_NONE: return false;
    case AD_DESC: {
        const DmrChange &c = *(const DmrChange *)leftRow;
        Row r(*right->Layout());
        r.As<DmrDesc>().DEkey = c.CHkey;
        r.As<DmrDesc>().DEdesc.Set(c.CHdesc);
        Write(right, JNL_PV, r.Get(), e);
        return true;
    }
    case AD_REVCX: {
        const DmrRev &v = *(const DmrRev *)leftRow;
        // A revision with change 0 needs no revcx row. RemoveRow then declines as well, since this
        // pair has RM_PASS2 and this is the first pass, so the row is not counted.
        if (v.REchange == 0) return false;
        Row r(*right->Layout());
        DmrRevCx &x = r.As<DmrRevCx>();
        x.RXchange = v.REchange;
        x.RXdfile.Set(v.REdfile);
        x.RXrev = v.RErev;
        x.RXaction = v.REaction;
        Write(right, JNL_PV, r.Get(), e);
        return true;
    }
    case AD_LOCK: {
        const DmrWorking &w = *(const DmrWorking *)leftRow;
        Row r(*right->Layout());
        DmrLocks &l = r.As<DmrLocks>();
        l.LOdfile.Set(w.WOdfile);
        l.LOclient.Set(w.WOclient);
        l.LOuser.Set(w.WOuser);
        l.LOaction = w.WOaction;
        l.LOislocked = w.WOislocked;
        l.LOchange = w.WOchange;
        Write(right, JNL_PV, r.Get(), e);
        return true;
    }
    case AD_SELF: Write(right, JNL_PV, leftRow, e); return true;
    }
    return false;
}

// An opened file whose have row is missing is worth removing unless it
// never had a base, a resolve keeps it, or its base was deleted.
bool PairCheck::HaveMissingMatters(const DmrWorking &w, Error *e) {
    if (OpenedWithoutBase(w)) return false;
    Row rs(*resolve->Layout());
    rs.As<DmrResolve>().RStfile.Set(w.WOcfile);
    DbCursor c(resolve);
    // Only RStfile is filled in, so the scan starts at the client file's resolve rows and stops at
    // the first row of another file.
    c.Position(rs.Get());
    while (c.Next(rs.Get(), e)) {
        const DmrResolve &r = rs.As<DmrResolve>();
        if (r.RStfile != w.WOcfile) break;
        if (r.RSbfile == w.WOdfile && (r.RSstate & 0x100)) return false;
    }
    // After a failed read the scan may have missed a resolve that keeps the file, so no delete is
    // based on it.
    if (e->Test()) return false;
    Row rv(*rev->Layout());
    rv.As<DmrRev>().REdfile.Set(w.WOdfile);
    rv.As<DmrRev>().RErev = w.WOhrev;
    // A base revision that is not found does not excuse the file; only one that is found with a
    // deleting action does.
    if (rev->Get(rv.Get(), e) && DmActionDeletes(rv.As<DmrRev>().REaction)) return false;
    return !e->Test();
}

// True when a delete record was written without error, which Run counts as one inconsistency.
bool PairCheck::RemoveRow(int pass, DbTable *t, const void *row, Error *e) {
    switch (d.remove) {
    case RM_ALWAYS: break;
    case RM_PASS2:
        // Both passes can meet the same unwanted right row. Declining in the first leaves a single
        // delete record, from the second.
        if (pass != 2) return false;
        break;
    case RM_NOHAVE:
        if (pass != 1 || !HaveMissingMatters(*(const DmrWorking *)row, e)) return false;
        break;
    case RM_NOREV:
        if (pass != 1 || OpenedWithoutBase(*(const DmrWorking *)row)) return false;
        break;
    }
    Write(t, JNL_DV, row, e);
    return !e->Test();
}

// Pass 1 looks for the right partner of each left row, pass 2 for the left partner of each right
// row. Example: a file's one revision is a delete, yet revhx holds it. Pass 1 finds the partner
// and the flag, but RM_PASS2 declines. Pass 2 scans the revhx row, finds the flagged rev row and
// writes the delete, so the count is 1.
int PairCheck::Run(int quiet, Error *e) {
    if (!quiet) ErrorLog::Console("Check db.%s/db.%s...\n", d.left, d.right);
    int l = env->TableIndex(StrRef(d.left), e);
    // A failed lookup leaves -1 and stops the later ones, so e keeps the first error and no index
    // below zero gets to GetDb.
    int r = l < 0 ? -1 : env->TableIndex(StrRef(d.right), e);
    int s = d.second && r >= 0 ? env->TableIndex(StrRef(d.second), e) : -1;
    if (e->Test()) return 0;
    DbLockSet ls(env);
    left = ls.GetDb(l, DbLockSet::READ);
    right = ls.GetDb(r, DbLockSet::READ);
    if (s >= 0) second = ls.GetDb(s, DbLockSet::READ);
    if (d.more) {
        StrBuf word;
        // The closing null is handled like a comma, so the last name is looked up too before the
        // loop ends.
        for (const char *p = d.more;; ++p) {
            if (*p && *p != ',') {
                word.Extend(*p);
                continue;
            }
            DbTable *t = ls.GetDbByName(word, DbLockSet::READ, e);
            if (e->Test()) return 0;
            if (word == "db.rev") rev = t;
            if (word == "db.resolve") resolve = t;
            word.Clear();
            if (!*p) break;
        }
    }
    // The probes own their scans.
    DbPipeProbe rightProbe(*left->Layout(), new DbPipeDb(&ls, r, DbLockSet::READ, 0), d.join);
    // A partner in either table will do: a have row whose revision is in revtx but not in rev is
    // in order.
    std::unique_ptr<DbPipeProbe> secondProbe;
    if (second)
        secondProbe = std::make_unique<DbPipeProbe>(*left->Layout(), new DbPipeDb(&ls, s, DbLockSet::READ, 0), d.join);
    std::unique_ptr<DbPipeProbe> leftProbe;
    if (d.reverse)
        leftProbe =
            std::make_unique<DbPipeProbe>(*right->Layout(), new DbPipeDb(&ls, l, DbLockSet::READ, 0), d.reverse);
    // The tables and the probes, which are given the lock set, all come before this call, so that
    // everything is locked together before the first row is read.
    if (!ls.Lock(e)) return 0;

    int count = 0;
    int uniq = d.uniq ? left->Layout()->FindField(d.uniq) : -1;
    // An error in pass 1 cancels pass 2.
    for (int pass = 1; pass <= (d.reverse ? 2 : 1) && !e->Test(); ++pass) {
        DbTable *scanned = pass == 1 ? left : right;
        DbTable *partnerTable = pass == 1 ? right : left;
        Row row(*scanned->Layout());
        Row partner(*partnerTable->Layout());
        StrBuf last, cur;
        bool first = true;
        DbCursor c(scanned);
        c.Position(nullptr);
        while (c.Next(row.Get(), e)) {
            if (pass == 1 && uniq >= 0) {
                left->Layout()->FieldText(row.Get(), uniq, cur);
                // Of neighbouring rows with the same `uniq` value only the first is checked: a
                // scan giving a#3, a#2, b#1 looks at a#3 and b#1. `first` is needed because an
                // empty first value would otherwise equal the still empty `last`.
                if (!first && cur == last) continue;
                last.Set(cur);
                first = false;
            }
            if (pass == 1 && Skipped(row.Get())) continue;
            // In pass 2 the scanned row is a right row, which Flagged cannot read; there the
            // partner is tested instead.
            bool flag = pass == 1 && Flagged(row.Get());
            int found = 0;
            if (pass == 1) {
                rightProbe.Probe(row.Get());
                found = rightProbe.Fetch(partner.Get(), e);
                if (!found && !e->Test() && secondProbe) {
                    secondProbe->Probe(row.Get());
                    found = secondProbe->Fetch(partner.Get(), e);
                }
            } else {
                leftProbe->Probe(row.Get());
                found = leftProbe->Fetch(partner.Get(), e);
            }
            if (e->Test()) break;
            if (found && flag) {
                if (RemoveRow(pass, right, partner.Get(), e)) ++count;
            } else if (found) {
                // The right row has a left partner, but one that must not be represented in this
                // table.
                if (pass == 2 && Flagged(partner.Get()) && RemoveRow(pass, right, row.Get(), e)) ++count;
            } else if (!flag) {
                // A flagged row without a partner is as it should be and falls through. In pass 2
                // the flag is false, so an orphaned right row gets here, AddPartner declines and
                // RemoveRow decides.
                if (AddPartner(pass, row.Get(), e)) ++count;
                else if (!e->Test() && RemoveRow(pass, scanned, row.Get(), e)) ++count;
            }
            if (e->Test()) break;
        }
    }
    Error flushing;
    // Records already written are flushed even after an error, and a flush error does not replace
    // the earlier one.
    out->Flush(e->Test() ? &flushing : e);
    // Inconsistent is set only when the scan and flush went through, so a read error is not
    // reported as a finding.
    if (count && !e->Test()) e->Set(MsgDmCheck::Inconsistent) << left->Name() << right->Name();
    return count;
}

// Depot types by name, read before any pair's locks.
void ReadDepotTypes(DbEnv *env, std::map<std::string, int> &types, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_DEPOT, DbLockSet::READ);
    if (!t || !ls.Lock(e)) return;
    DmrDepot d;
    DbCursor c(t);
    c.Position(nullptr);
    while (c.Next(&d, e)) types[std::string(d.DPname.Text(), (size_t)d.DPname.Length())] = d.DPtype;
}

// The table of the pair that a writer killed inside a change left
// unfinished (the journal holds what it lacks), else null.
const char *Unmended(DbEnv *env, const PairDesc &d) {
    // Errors go to a local Error and the table is passed over; Run does its own lookup and reports
    // the failure. The name comes back without "db.", which the caller adds.
    for (const char *name : {d.left, d.right}) {
        Error te;
        int t = env->TableIndex(StrRef(name), &te);
        DbTable *tab = t >= 0 ? env->GetTable(t, &te) : nullptr;
        if (tab && tab->IsOpen() && tab->Journaled() && tab->Tree().Unfinished()) return name;
    }
    return nullptr;
}

}   // namespace

// One name selects every pair that has it on either side; two names match in either order.
// "db.rev" with "integed" gives indices 3 and 4. More than two names, or unknown ones, give 0.
int SelectedTablePairs(int count, const StrPtr *names, int *out, int max) {
    int n = 0;
    if (count > 2) return 0;
    for (int i = 0; i < kPairCount && n < max; ++i) {
        const std::string l = kPairs[i].left, r = kPairs[i].right;
        bool take = false;
        if (count == 0) take = true;
        else if (count == 1) take = Bare(names[0]) == l || Bare(names[0]) == r;
        else {
            std::string a = Bare(names[0]), b = Bare(names[1]);
            take = (a == l && b == r) || (a == r && b == l);
        }
        if (take) out[n++] = i;
    }
    return n;
}

// e receives failures that stop the whole check: fix file, header note, depot types. What goes
// wrong within a pair goes to its own Error and is reported, and the next pair still runs.
int CheckTablePairs(DbEnv *env, const DmCheckHeader &header, int count, const StrPtr *names, const StrPtr &fixFile,
                    int quiet, Error *e) {
    DbJournalFile out(DbJournalFile::Append);
    out.SetName(fixFile);
    out.Open(1, e);
    if (e->Test()) return 1;
    if (header.header) {
        DbJournalNote note;
        note.type = 2;
        note.time = (int64_t)time(nullptr);
        note.n[0] = header.flags;
        note.n[1] = 3;
        note.s[0].Set(header.root);
        note.s[1].Set(fixFile);
        out.WriteNote(note, e);
        out.Flush(e);
        if (e->Test()) return 1;
    }
    std::map<std::string, int> depotTypes;
    ReadDepotTypes(env, depotTypes, e);
    if (e->Test()) return 1;

    // Sized for the whole pair table, so even a call without names, which selects all pairs, fits.
    int picked[kPairCount];
    int n = SelectedTablePairs(count, names, picked, kPairCount);
    int result = 0;
    for (int i = 0; i < n; ++i) {
        Error pe;
        if (const char *mend = header.journal ? Unmended(env, kPairs[picked[i]]) : nullptr) {
            StrBuf l("db."), r("db."), m("db.");
            l << kPairs[picked[i]].left;
            r << kPairs[picked[i]].right;
            m << mend;
            pe.Set(MsgDmCheck::NeedsMending) << l << r << m;
            ErrorLog::Process().Report(&pe);
            // The pair is reported as a warning and does not add to the result.
            continue;
        }
        PairCheck(kPairs[picked[i]], env, &out, depotTypes).Run(quiet, &pe);
        // A pair adds at most 1, however many records it wrote: 500 orphans in one pair still give
        // 1, and a warning gives 0.
        if (pe.GetSeverity() > E_WARN) ++result;
        if (pe.Test()) ErrorLog::Process().Report(&pe);
    }
    // Names that select nothing count as a failure, so a mistyped table does not look like a check
    // that found no trouble.
    if (!n) {
        Error pe;
        pe.Set(MsgSupport::OptionWrongCount);
        ErrorLog::Process().Report(&pe);
        ++result;
    }
    Error closing;
    out.Close(&closing);
    return result;
}

// Tables are locked and scanned one at a time. The final error counts tables, not rows; the rows
// are given per table on the console.
void CheckUtf8Tables(DbEnv *env, const StrPtr &outFile, int verbose, Error *e) {
    DbJournalFile out(DbJournalFile::Append);
    out.SetName(outFile);
    out.Open(1, e);
    if (e->Test()) return;
    int tables = 0;
    CharSetUTF8Valid check;
    for (int t = 0; t < env->Count() && !e->Test(); ++t) {
        DbLockSet ls(env);
        DbTable *tab = ls.GetDb(t, DbLockSet::READ);
        if (!tab || !tab->IsOpen()) continue;
        if (!ls.Lock(e)) break;
        const DbRecord &layout = *tab->Layout();
        Row row(layout);
        int rows = 0;
        DbCursor c(tab);
        c.Position(nullptr);
        while (c.Next(row.Get(), e)) {
            for (int i = 0; i < layout.Count(); ++i) {
                const DbvType *type = layout.Field(i).type;
                if (!type->IsString()) continue;
                const StrBuf *s = type->GetStrBuf(layout.Value(row.Get(), i));
                if (!s) continue;
                // One checker serves all fields, so state left by the previous text must go first.
                check.Reset();
                // AtBoundary covers a text that ends in the middle of a multibyte character, where
                // no byte so far was wrong.
                if (check.Check(s->Text(), s->Length()) && check.AtBoundary()) continue;
                ++rows;
                out.WriteRecord(tab->Name(), layout, JNL_PV, row.Get(), e);
                // One bad field is enough: the record holds the whole row, so a row with three bad
                // texts is still written and counted once.
                break;
            }
            if (e->Test()) break;
        }
        if (rows) {
            ErrorLog::Console("Table %s has %d rows with invalid UTF8.\n", tab->Name().Text(), rows);
            ++tables;
        }
    }
    Error closing;
    // A close error counts only if the scan succeeded. Either way an error returns before the
    // removal below, so the file stays after a failed run.
    out.Close(e->Test() ? &closing : e);
    if (e->Test()) return;
    if (tables) {
        if (verbose) ErrorLog::Console("Journal records written to %s\n", outFile.Text());
        e->Set(MsgDmCheck::NotUtf8) << tables;
    } else {
        if (FileSys::FileExists(outFile.Text())) {
            std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
            f->Set(outFile);
            f->Unlink(e);
        }
    }
}

namespace {

// A report line keeps to one line whatever the name holds.
void AppendEscaped(StrBuf &out, const StrPtr &text) {
    // Control bytes and 0x7f become two hex digits, so a line feed gives "\x0a". Bytes from 0x80
    // up pass unchanged, which keeps UTF-8 names readable.
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < text.Length(); ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c != 0x7f) {
            out.Extend((char)c);
            continue;
        }
        out.Append("\\x");
        out.Extend(hex[c >> 4]);
        out.Extend(hex[c & 0xf]);
    }
}

}   // namespace

int CheckRevisionNames(DbEnv *env, StrBuf &report, Error *e) {
    int bad = 0;
    for (int t = 0; t < env->Count() && !e->Test(); ++t) {
        DbLockSet ls(env);
        DbTable *tab = ls.GetDb(t, DbLockSet::READ);
        if (!tab || !tab->IsOpen()) continue;
        const DbRecord &layout = *tab->Layout();
        // Tables are recognised by these two fields, not by name, so a further table with the same
        // layout is covered without a change here. The test comes before the lock, so other tables
        // are never locked.
        const int file = layout.LookupField(StrRef("REdfile")), rev = layout.LookupField(StrRef("RErev"));
        if (file < 0 || rev < 0) continue;
        if (!ls.Lock(e)) break;
        Row row(layout);
        StrBuf name, revText, why, line;
        DbCursor c(tab);
        c.Position(nullptr);
        while (c.Next(row.Get(), e)) {
            layout.FieldText(row.Get(), file, name);
            // A new Error for each row keeps a refused name from ending the scan; e is left for
            // real failures.
            Error ne;
            DmvValidateName(name, VN_FILE_NAME, &ne);
            if (!ne.Test()) continue;
            ++bad;
            layout.FieldText(row.Get(), rev, revText);
            why.Clear();
            ne.Fmt(why, Error::EF_PLAIN);
            line.Clear();
            line << tab->Name() << " " << name << "#" << revText << " - " << why;
            // Escapes the finished line, since the reason may quote the name. The line feed is
            // added afterwards, or it would be escaped too.
            AppendEscaped(report, line);
            report << "\n";
        }
    }
    // A read error takes precedence over BadFileNames; the count returned then covers just the
    // rows read so far.
    if (bad && !e->Test()) e->Set(MsgDmCheck::BadFileNames) << bad;
    return bad;
}
