/*
 * Works out how a label must change to hold the files an argument wants, and writes that change.
 * The constructor settles the label, its view and the refusals, gathers the wanted and current
 * files in the same sort order, and merges the two lists into results. Apply carries results into
 * the label table or into a rewritten unload file, and Next hands the same results out for
 * reporting. Both advance the public count, so after a complete Apply, Next finds nothing until
 * the caller sets count back to 0.
 */
#include "dmc/files/dmlabelsync.h"

#include <algorithm>
#include <set>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmlabelcontents.h"
#include "dm/dmrevspec.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/msgfileargs.h"
#include "dmc/files/dmlabelsyncmsg.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/strdict.h"

namespace {

constexpr int kLocked = 0x8;
constexpr int kAutoreload = 0x8000;

// The literal part of a pattern, up to its first wildcard.
std::string LiteralPrefix(const StrPtr &pattern) {
    std::string p(pattern.Text(), (size_t)pattern.Length());
    size_t cut = p.size();
    for (const char *w : {"...", "*", "%%"}) cut = std::min(cut, p.find(w));
    return p.substr(0, cut);
}

bool StartsWith(const StrPtr &text, const std::string &prefix) {
    // The length test must come first, or memcmp could read past a text shorter than the prefix.
    return (size_t)text.Length() >= prefix.size() && !memcmp(text.Text(), prefix.data(), prefix.size());
}

bool Compare(int value, int op, int limit) {
    switch (op) {
    case DmRevLimit::GE: return value >= limit;
    case DmRevLimit::GT: return value > limit;
    case DmRevLimit::LT: return value < limit;
    case DmRevLimit::LE: return value <= limit;
    default: return value == limit;
    }
}

// Whether a revision passes one limit of the argument.
bool Passes(Dm *dm, const DmRevLimit &l, const DmrRev &r, bool &unsupported, Error *e) {
    switch (l.kind) {
    case DmRevLimit::None:
    case DmRevLimit::Head: return true;
    case DmRevLimit::Revision: return Compare(r.RErev, l.op, l.revKey.RErev);
    case DmRevLimit::Change:
        // A change given with EQ means the state as of that change, so it is widened to LE: for
        // change 120 a revision from change 118 passes. Dates are treated the same way below.
        return Compare(r.REchange, l.op == DmRevLimit::EQ ? DmRevLimit::LE : l.op, l.revKey.REchange);
    case DmRevLimit::Date: return Compare(r.REdate, l.op == DmRevLimit::EQ ? DmRevLimit::LE : l.op, l.revKey.REdate);
    case DmRevLimit::Label: {
        if (!l.labelKey) return false;
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_LABEL, DbLockSet::READ);
        if (!ls.Lock(e)) return false;
        // The label's row for this file is looked up by name and file, and a revision passes only
        // if it is the one recorded there. A file without a row fails for each of its revisions.
        DmrLabel key;
        key.LAname.Set(l.labelKey->LAname);
        key.LAfile.Set(r.REdfile);
        return t->Get(&key, e) && key.LArev == r.RErev;
    }
    default: unsupported = true; return false;
    }
}

}   // namespace

// An early return leaves results empty, so a caller has to test e to tell a refusal from an
// argument that is already in sync.
DmLabelSyncData::DmLabelSyncData(DmFileArgs *args, const StrPtr &name, int m, bool tag, EntityLocks *,
                                 const StrPtr *serverId, Error *e, bool missingIsNew)
    : dm(args->GetDm()), services(args->Services()), mode(m) {
    if (!dm->GetDomain('l', name, label, missingIsNew ? 0 : 2, e)) {
        if (e->Test() || !missingIsNew) return;
        // A new label's default view reaches every depot the caller lists.
        label = DmrDomain();
        label.DOname.Set(name);
        label.DOtype = 'l';
        view = std::make_unique<ViewMap>();
        view->Insert(StrRef("//..."), StrRef("//..."));
    } else {
        view.reset(dm->GetView(label.DOname, e));
        if (e->Test()) return;
        if (!view) view = std::make_unique<ViewMap>();
    }

    DmCaller *caller = args->Caller();
    const StrPtr &user = caller ? (const StrPtr &)caller->user.USuser : StrRef::Null();
    // An empty owner passes this test. Otherwise the user must be the owner or belong to a group
    // of that name; without a caller the user is the null string, which matches no owner.
    if (!label.DOowner.IsEmpty() && StrPtr::SCompare(label.DOowner, user) &&
        !(caller && caller->InGroup(label.DOowner))) {
        e->Set(MsgLabelSync::NotOwner) << name << label.DOowner;
        return;
    }
    if (serverId && StrPtr::SCompare(label.DOserverid, *serverId)) {
        dm->RestrictedError(label.DOname, StrRef("Label"), label.DOserverid, *serverId, e);
        return;
    }
    if (label.DOoptions & kLocked) {
        e->Set(MsgLabelSync::Locked) << name;
        return;
    }
    if (IsUnloadedKind((char)label.DOtype) && !(label.DOoptions & kAutoreload)) {
        e->Set(MsgFileArgs::Unloaded) << "Label" << name;
        return;
    }
    if (!label.DOextra.IsEmpty()) {
        e->Set(MsgLabelSync::HasRevision) << name;
        return;
    }
    autoreload = (label.DOoptions & kAutoreload) != 0;
    // Reading and rewriting the unload file both dereference services, so an autoreload label
    // cannot go on without it.
    if (autoreload && !services) {
        e->Set(MsgDomainMgr::NoUnloadDepot);
        return;
    }

    const bool byRevision = tag || args->Limits().Count() > 0;
    std::vector<Row> wanted, current;
    Wanted(args, byRevision, wanted, e);
    if (e->Test()) return;
    Current(args, current, e);
    if (e->Test()) return;
    emptyWanted = wanted.empty();
    emptyCurrent = current.empty();

    // Both sides are in file order; walk them together.
    size_t i = 0, j = 0;
    auto add = [&](const Row &r, DmAction labelAction, int syncAction) {
        Result out;
        out.file.Set(StrRef(r.file));
        out.rev = r.rev;
        out.labelAction = labelAction;
        out.syncAction = syncAction;
        results.push_back(std::move(out));
    };
    while (i < wanted.size() || j < current.size()) {
        // A side that has run out forces cmp, so the rest of the other side drains and neither
        // index is read past its end. In mode 0, wanted a, c against current b, c adds a, deletes
        // b and then compares the revisions of c.
        int cmp;
        if (i >= wanted.size()) cmp = 1;
        else if (j >= current.size()) cmp = -1;
        else cmp = StrPtr::SCompare(StrRef(wanted[i].file), StrRef(current[j].file));
        if (cmp < 0) {
            if (mode != 2) add(wanted[i], ActAdd, Added);
            ++i;
        } else if (cmp > 0) {
            if (mode == 0) add(current[j], ActDelete, Deleted);
            ++j;
        } else {
            const Row &w = wanted[i], &c = current[j];
            // The deletion is built from the label's own row, so the report shows the revision the
            // label held and not the one the argument named.
            if (mode == 2) add(c, ActDelete, Deleted);
            else if (w.file != c.file) {
                // The same file in another case: the old row goes.
                Row old = c;
                add(old, ActDelete, Replaced);
                // Minus one lies outside Action and marks the row for Next to skip. Apply does not
                // look at it, so the old row is still deleted, just before the new one is added.
                results.back().syncAction = -1;
                add(w, ActAdd, Replaced);
            } else if (w.rev != c.rev) add(w, ActAdd, UpdatedRev);
            ++i, ++j;
        }
    }
}

DmLabelSyncData::~DmLabelSyncData() = default;

// Both branches leave the list in SCompare order, which the constructor's merge depends on. A null
// limit yields an empty list and no error.
void DmLabelSyncData::Wanted(DmFileArgs *args, bool byRevision, std::vector<Row> &out, Error *e) {
    ViewMap *limit = args->ArgLimit();
    if (!limit) return;
    if (!byRevision) {
        // The client's have rows under the argument.
        DmCaller *caller = args->Caller();
        if (!caller) return;
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
        if (!ls.Lock(e)) return;
        std::string prefix = "//" + std::string(caller->client.DOname.Text()) + "/";
        DmrHave key, h;
        key.HAcfile.Set(StrRef(prefix));
        DbCursor c(t);
        c.Position(&key);
        while (c.Next(&h, e)) {
            if (!StartsWith(h.HAcfile, prefix)) break;
            if (limit->Check(LHS, h.HAdfile) && view->Check(LHS, h.HAdfile))
                out.push_back({std::string(h.HAdfile.Text(), (size_t)h.HAdfile.Length()), h.HArev});
            h = DmrHave();
        }
        // The rows were read in client-path order, and a client view can map that to a different
        // order of depot paths.
        std::sort(out.begin(), out.end(),
                  [](const Row &a, const Row &b) { return StrPtr::SCompare(StrRef(a.file), StrRef(b.file)) < 0; });
        return;
    }

    std::set<std::string> prefixes;
    for (int i = 0; i < limit->Count(); i++) {
        ViewMapEntry *l = limit->GetEntry(i);
        // An exclusion opens no range to scan; its effect comes from limit->Check on each file.
        if (l->Type() == MapExclude) continue;
        prefixes.insert(LiteralPrefix(l->Half(LHS).Text()));
    }
    // Drop prefixes inside others so that no file is read twice.
    std::vector<std::string> scan;
    // The set is sorted by bytes, so a prefix comes before the strings that extend it and
    // comparing with the last one kept is enough. Of "//depot/a", "//depot/ab" and "//depot/b",
    // the second is dropped.
    for (const std::string &p : prefixes)
        if (scan.empty() || p.compare(0, scan.back().size(), scan.back())) scan.push_back(p);

    DmLimitRev &limits = args->Limits();
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (const std::string &p : scan) {
        DmrRev key, r;
        key.REdfile.Set(StrRef(p));
        // A file's revisions are read from the highest down, so the largest int places the cursor
        // ahead of all of them. The loop below relies on that order to take the newest revision
        // that passes.
        key.RErev = 0x7fffffff;
        DbCursor c(t);
        c.Position(&key);
        StrBuf lastFile;
        bool decided = false;
        while (c.Next(&r, e)) {
            if (!StartsWith(r.REdfile, p)) break;
            if (lastFile != r.REdfile) {
                lastFile.Set(r.REdfile);
                // The flag holds for one file: it starts true when the argument or the view leaves
                // the file out, and turns true at the first revision that passes. If revisions 5,
                // 4 and 3 are read and 4 is the first to pass, 3 is never tested.
                decided = !limit->Check(LHS, r.REdfile) || !view->Check(LHS, r.REdfile);
            }
            if (!decided) {
                bool ok = true, unsupported = false;
                for (int k = 0; ok && k < limits.Count(); k++) ok = Passes(dm, *limits.Get(k), r, unsupported, e);
                if (e->Test()) return;
                if (ok) {
                    decided = true;
                    // A deleted revision that passes has still decided the file, so an older live
                    // revision is not labelled in its place.
                    if (!DmActionDeletes(r.REaction))
                        out.push_back({std::string(r.REdfile.Text(), (size_t)r.REdfile.Length()), r.RErev});
                }
            }
            r = DmrRev();
        }
        if (e->Test()) return;
    }
    // Prefixes were scanned in byte order, which need not be the order SCompare gives.
    std::sort(out.begin(), out.end(),
              [](const Row &a, const Row &b) { return StrPtr::SCompare(StrRef(a.file), StrRef(b.file)) < 0; });
}

void DmLabelSyncData::Current(DmFileArgs *args, std::vector<Row> &out, Error *e) {
    ViewMap *limit = args->ArgLimit();
    if (autoreload) {
        // The contents live in the unload file; one that cannot be read
        // counts as empty.
        std::vector<DmrLabel> rows;
        Error readError;
        if (!DmReadUnloadedLabel(*dm, *services, label.DOname, rows, &readError)) rows.clear();
        for (const DmrLabel &l : rows)
            stored.push_back({std::string(l.LAfile.Text(), (size_t)l.LAfile.Length()), l.LArev});
        std::sort(stored.begin(), stored.end(),
                  [](const Row &a, const Row &b) { return StrPtr::SCompare(StrRef(a.file), StrRef(b.file)) < 0; });
        // The whole contents stay in stored because a rewrite replaces the entire file; just the
        // rows under the argument go on to the comparison.
        for (const Row &r : stored)
            if (limit && limit->Check(LHS, StrRef(r.file))) out.push_back(r);
        return;
    }
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_LABEL, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrLabel key, l;
    key.LAname.Set(label.DOname);
    DbCursor c(t);
    c.Position(&key);
    while (c.Next(&l, e)) {
        // Rows are grouped by label name, so the first other name ends this label's rows.
        if (StrPtr::SCompare(l.LAname, label.DOname)) break;
        if (limit && limit->Check(LHS, l.LAfile))
            out.push_back({std::string(l.LAfile.Text(), (size_t)l.LAfile.Length()), l.LArev});
        l = DmrLabel();
    }
}

void DmLabelSyncData::Apply(EntityLocks *entityLocks, Error *e) {
    if (autoreload) {
        RewriteUnloadedLabel(e);
        if (!e->Test()) count = (int)results.size();
        return;
    }
    const StrRef kind("labelEntity");
    if (entityLocks) {
        entityLocks->Lock(kind, label.DOname, 1, e);
        if (e->Test()) return;
    }
    {
        // This set lives in its own block so that it is destroyed before the label's entity lock
        // is released below.
        DbLockSet ls(dm->Env());
        ls.GetDb(TBL_LABEL, DbLockSet::WRITE);
        if (ls.Lock(e)) {
            // The count is stepped before the error test, so after a failed update it includes the
            // row that failed.
            for (; count < (int)results.size() && !e->Test(); count++) {
                const Result &r = results[(size_t)count];
                DmrLabel row;
                row.LAname.Set(label.DOname);
                row.LAfile.Set(r.file);
                row.LArev = r.rev;
                dm->UpdateLabel(r.labelAction, row, e);
            }
        }
    }
    if (entityLocks) {
        // The release reports into an Error of its own so that it cannot disturb the outcome of
        // the writes held in e.
        Error ignored;
        entityLocks->Unlock(kind, label.DOname, 0, &ignored);
    }
}

// Relies on stored and results being in the same order. Stored rows ahead of a result are copied,
// a stored row for the same file is dropped, and an add puts its own row in. Stored a#1, b#2, d#1
// with b#3 added, c#1 added and d deleted gives a#1, b#3, c#1.
std::vector<DmLabelSyncData::Row> DmLabelSyncData::MergeStored() const {
    std::vector<Row> merged;
    size_t i = 0;
    for (const Result &r : results) {
        while (i < stored.size() && StrPtr::SCompare(StrRef(stored[i].file), r.file) < 0) merged.push_back(stored[i++]);
        if (i < stored.size() && !StrPtr::SCompare(StrRef(stored[i].file), r.file)) ++i;
        if (r.labelAction == 0) merged.push_back({std::string(r.file.Text(), (size_t)r.file.Length()), r.rev});
    }
    merged.insert(merged.end(), stored.begin() + (long)i, stored.end());
    return merged;
}

void DmLabelSyncData::RewriteUnloadedLabel(Error *e) {
    const std::vector<Row> merged = MergeStored();
    UnloadArchive file(0);
    DmrRev rev;
    file.SetDepotFile(*services, 'l', label.DOname, &rev, e);
    if (e->Test()) return;
    // The file keeps the name and storage its revision row gives it.
    if (dm->GetRevUx(rev, e)) file.SetArchive(*services, rev, e);
    if (e->Test()) return;
    if (!file.Open(*services, 'l', label.DOname, UnloadArchive::WRITE, 0, e)) return;
    file.WriteRecord(StrRef("db.domain"), *GetSchemas().domain, &label, e);
    for (size_t k = 0; k < merged.size() && !e->Test(); k++) {
        DmrLabel row;
        row.LAname.Set(label.DOname);
        row.LAfile.Set(StrRef(merged[k].file));
        row.LArev = merged[k].rev;
        file.WriteRecord(StrRef("db.label"), *GetSchemas().label, &row, e);
    }
    file.Close(e);
    // The revision row is filled and put back only after a close without error, so a failed write
    // leaves that row as it was.
    if (e->Test()) return;
    file.FillRev(rev);
    dm->PutRevUx(rev, e);
    // A copy read before the rewrite is no longer the label's.
    services->Labels().DropAutoreload(label.DOname);
}

const DmLabelSyncData::Result *DmLabelSyncData::Next(Error *) {
    // The deleted half of a replacement is written but not reported.
    while (count < (int)results.size() && results[(size_t)count].syncAction < 0) ++count;
    if (count >= (int)results.size()) return nullptr;
    // The pointer leads into results, which does not change after construction, so it stays valid
    // as long as this object does.
    return &results[(size_t)count++];
}

void DmLabelSyncData::FormatResult(const Result &r, Error *e) const {
    // A value that matches none of the tests is worded as added, so the hidden rows marked -1 must
    // not be passed in; Next filters them out.
    const ErrorId *id = r.syncAction == Deleted      ? &MsgLabelSync::Deleted
                        : r.syncAction == Replaced   ? &MsgLabelSync::Replaced
                        : r.syncAction == UpdatedRev ? &MsgLabelSync::Updated
                                                     : &MsgLabelSync::Added;
    e->Set(*id) << r.file << FmtRevSpec(r.rev);
}

void DmLabelSyncData::ReportInSync(DmFileArgs *args, const StrPtr &arg, Error *e) const {
    if (!results.empty()) return;
    ViewMap *limit = args->ArgLimit();
    if (limit && !limit->Count()) {
        DmMapEmptyError(e, limit, MsgLabelSync::NotInLabel, &arg, nullptr);
        return;
    }
    // These flags were taken before the merge, so they separate an argument that matched nothing
    // from one that matched but needed no change. In mode 2 the label's side decides, otherwise
    // the wanted side.
    if (mode == 2 ? emptyCurrent : emptyWanted) {
        e->Set(mode == 2 ? MsgLabelSync::NotInLabel : MsgLabelSync::NoSuchFiles) << arg;
        return;
    }
    e->Set(MsgLabelSync::InSync) << arg;
}
