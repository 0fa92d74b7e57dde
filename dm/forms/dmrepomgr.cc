// The repo form.
#include "dm/forms/dmrepomgr.h"
#include "dm/ident/dmprotect.h"

#include <ctime>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/forms/msgdmrepoform.h"
#include "dm/ident/msgdmident.h"
#include "dm/msgfileargs.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"

namespace {

// Edits, creates and deletes graph depot repos and keeps the owner's permission entry in step with
// the repo row. RepoSpecData takes the fields as typed, and Validate compares them with the stored
// row to decide which changes need force or admin access. Save relies on that check for an
// existing repo and asks for the create right itself when the repo is new. Permission questions go
// through Can, which leaves the wording of a refusal to its caller. Delete removes the references,
// owner entry, submodules and row under one lock set.
enum {
    F_REPO = 1001,
    F_OWNER = 1002,
    F_CREATED = 1003,
    F_PUSHED = 1004,
    F_FORKED = 1005,
    F_DESC = 1006,
    F_BRANCH = 1007,
    F_MIRROR = 1008,
    F_OPTIONS = 1009,
};

constexpr int GraphDepot = 7;
constexpr int WantCreateRepo = 0x8, WantDeleteRepo = 0x10, WantAdmin = 0x100;
constexpr int RefDeleted = 3;   // db.refhist action "delete"
constexpr int OwnerOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;
constexpr int RepoPathOpts = VN_ALLOW_SLASH | VN_ALLOW_DASH_NUMERIC | VN_ALLOW_EMPTY;
const StrRef repoType("repo");

// The owner's entry as the form keeps it: admin on every reference.
DmrGraphPerm OwnerEntry(const StrPtr &repo, const StrPtr &owner) {
    DmrGraphPerm g;
    // The depot part of the repo name, which PutOwnerEntry uses to narrow its scan.
    GetDepotName(repo, g.GPname);
    g.GPrepo.Set(repo);
    g.GPref.Set("*");
    g.GPtype = 4;
    g.GPuser.Set(owner);
    g.GPperm = WantAdmin;
    return g;
}

// SCompare gives zero for equal names; this turns it into a plain yes or no.
bool SameCase(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

}   // namespace

// The default for a new repo; for a stored one Load reads the row over it.
RepoSpecData::RepoSpecData() { repo.RPcreated = (int32_t)time(nullptr); }

bool RepoSpecData::GetValue(SpecElem *sd, int, StrArray &words, StrBuf &) {
    auto one = [&](const StrPtr &v) {
        words.Put()->Set(v);
        return true;
    };
    // For optional fields: an empty value gives false and the field is left off the form.
    auto some = [&](const StrPtr &v) { return !v.IsEmpty() && one(v); };
    switch (sd->code) {
    // The Git suffix is hidden from the user; the name passes through DmvSetRepoName again on its
    // way back in.
    case F_REPO: return one(StripGitSuffix(repo.RPrepo));
    case F_OWNER: return some(repo.RPowner);
    case F_CREATED: return one(DmvFmtDate(repo.RPcreated));
    case F_PUSHED: return repo.RPpushed && one(DmvFmtDate(repo.RPpushed));
    case F_FORKED: return some(StripGitSuffix(repo.RPforked));
    case F_DESC: return some(repo.RPdesc);
    case F_BRANCH: return some(repo.RPbranch);
    case F_MIRROR: return some(repo.RPmirror);
    case F_OPTIONS: {
        StrBuf o;
        FmtRepoOptions(o, repo.RPoptions);
        return one(o);
    }
    default: return false;
    }
}

void RepoSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    const StrPtr *w0 = words.Get(0);
    if (!w0) return;
    switch (sd->code) {
    case F_REPO: DmvSetRepoName(repo.RPrepo, *w0, e); return;
    case F_FORKED: DmvSetRepoName(repo.RPforked, *w0, e); return;
    case F_OWNER:
        repo.RPowner.Set(*w0);
        DmvValidateName(repo.RPowner, OwnerOpts, e);
        return;
    // Dates are taken from the form with or without force. Validate is what refuses a changed date
    // when force is missing.
    case F_CREATED: DmvParseDate(repo.RPcreated, *w0, e); return;
    case F_PUSHED: DmvParseDate(repo.RPpushed, *w0, e); return;
    case F_OPTIONS: DmvParseRepoOptions(repo.RPoptions, *w0, e); return;
    case F_DESC: repo.RPdesc.Set(*w0); return;
    case F_BRANCH: repo.RPbranch.Set(*w0); return;
    case F_MIRROR: repo.RPmirror.Set(*w0); return;
    default: return;
    }
}

RepoMgr::RepoMgr(Dm *d, DmCaller *c, DmServices *s, DmSpecMsg *m, bool f, bool o, Error *e)
    : DmSpecMgr(d, c, m, SPK_REPO, e), services(s), forced(f), output(o) {}

RepoMgr::~RepoMgr() = default;

bool RepoMgr::Can(const StrPtr &repo, int wanted, Error *e) {
    // Built at the first question and kept for later ones. If building it fails, the error is in e
    // and the answer is false.
    if (!args) args = std::make_unique<DmFileArgs>(dm, services, caller, PB_LIST, e);
    if (e->Test()) return false;
    const StrPtr &user = caller->user.USuser;
    // A refusal is the caller's message to give; only a failure to read
    // the tables is passed on.
    Error check;
    bool ok = DmCheckRepoPermission(*args, repo, user, user, wanted, nullptr, &check);
    if (check.IsFatal()) *e = check;
    return ok;
}

void RepoMgr::CheckAdmin(const StrPtr &repo, Error *e) {
    // False from Can is a refusal or a failed read. The message is set for a refusal alone, so a
    // read error is not covered up.
    if (!Can(repo, WantAdmin, e) && !e->Test()) e->Set(MsgFileArgs::NoPermissionForOperation);
}

SpecData *RepoMgr::MakeSpecData(bool, bool, Error *) { return new RepoSpecData; }

void RepoMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    auto *d = static_cast<RepoSpecData *>(data);
    StrBuf repoName;
    DmvSetRepoName(repoName, formName ? *formName : StrRef::Null(), e);
    if (e->Test()) return;
    // A stored repo is shown as it is, and no create right is asked for. A failed read leaves here
    // as well, with its error in e.
    if (dm->GetRepo(repoName, d->repo, 0, e) || e->Test()) return;
    d->repo.RPrepo.Set(repoName);
    d->repo.RPowner.Set(caller->user.USuser);
    DmvValidateName(d->repo.RPowner, OwnerOpts, e);
    if (e->Test()) return;
    d->repo.RPoptions = 1;
    d->repo.RPdesc.Set("Created by ");
    d->repo.RPdesc.Append(caller->user.USuser);
    d->repo.RPdesc.Append(".\n");
    // Printing the default form needs no right to create the repo. Save asks for that right before
    // it stores a new one.
    if (output) return;
    if (!Can(repoName, WantCreateRepo, e) && !e->Test())
        e->Set(MsgDmRepoForm::NoCreate) << caller->user.USuser << StripGitSuffix(repoName);
}

void RepoMgr::Validate(SpecData *data, Error *e) {
    DmrRepo &form = static_cast<RepoSpecData *>(data)->repo;
    const StrBuf shown = StripGitSuffix(form.RPrepo);
    // The path rules run on a copy, so whatever they rewrite does not reach the name that is
    // saved.
    StrBuf path(form.RPrepo);
    DmvValidateName(path, RepoPathOpts, e);
    if (e->Test()) return;
    // Without services the depot type cannot be looked up, and the repo is refused as if the depot
    // were of another type.
    if (!services || services->DepotType(form.RPrepo) != GraphDepot) {
        e->Set(MsgDmRepoForm::NotInGraphDepot) << shown;
        return;
    }
    DmrRepo stored;
    // The rules in this block compare the form with the stored row, so a new repo skips them.
    if (dm->GetRepo(form.RPrepo, stored, 0, e)) {
        bool checked = false;
        // A forced edit that changes something needs admin access once; checked keeps the later
        // test from asking again.
        if (forced && DmrRepo::Differs(form, stored)) {
            CheckAdmin(form.RPrepo, e);
            checked = true;
        } else if (!forced) {
            // The fields only an administrator's forced edit may change.
            // clang-format off
            const char *field = form.RPcreated != stored.RPcreated     ? "Created"
                                : form.RPpushed != stored.RPpushed     ? "Pushed"
                                // clang-format on
                                : !SameCase(form.RPforked, stored.RPforked) ? "ForkedFrom"
                                : form.RPmirror != stored.RPmirror          ? "MirroredFrom"
                                : !SameCase(form.RPowner, stored.RPowner)   ? "Owner"
                                                                            : nullptr;
            // One field is named, the first that differs in the order tested: if both Created and
            // Owner changed, the message says "Created".
            if (field) e->Set(MsgDmRepoForm::NeedForce) << field;
        }
        // These fields can be changed without force but still need admin access. An unforced edit
        // of nothing but the description gets here and is checked.
        if (!checked && !e->Test() &&
            ((!forced && form.RPdesc != stored.RPdesc) || form.RPbranch != stored.RPbranch ||
             form.RPoptions != stored.RPoptions))
            CheckAdmin(form.RPrepo, e);
        // The default branch is a full reference name: "refs/heads/main" passes and "main" is
        // refused. An empty branch is allowed.
        if (!e->Test() && !form.RPbranch.IsEmpty() && strncmp(form.RPbranch.Text(), "refs/", 5))
            e->Set(MsgDmRepoForm::DefaultBranchRefs) << form.RPbranch;
        // The id is not a form field, so it is taken from the stored row; otherwise the save would
        // write the form's unset one.
        form.RPid = stored.RPid;
    }
    if (!e->Test()) name.Set(shown);
}

// Replaces the owner's entry by deleting the old one and writing the new. The caller must hold the
// write lock on perm. An empty owner means delete alone, which is how Delete uses it.
void RepoMgr::PutOwnerEntry(DbTable *perm, const StrPtr &repo, const StrPtr &owner, Error *e) {
    const DmrGraphPerm entry = OwnerEntry(repo, owner);
    for (const DmrGraphPerm &g : DmRowsUnder(perm, entry.GPname, &DmrGraphPerm::GPname, e)) {
        if (e->Test()) return;
        // The user is not compared, so the entry of a former owner is found too. When a repo
        // passes from one user to another, the first one's entry goes and the second one's takes
        // its place.
        if (SameCase(g.GPrepo, entry.GPrepo) && g.GPref == entry.GPref && g.GPtype == entry.GPtype) {
            perm->Delete(&g, e);
            break;
        }
    }
    if (!e->Test() && !owner.IsEmpty()) perm->Put(&entry, e);
}

int RepoMgr::Save(SpecData *data, Error *e) {
    const DmrRepo &form = static_cast<RepoSpecData *>(data)->repo;
    const StrBuf shown = StripGitSuffix(form.RPrepo);
    DmrRepo stored;
    // The create right is asked for here because Validate does not look at it. For a stored repo
    // the rights were settled in Validate, which therefore has to run first.
    if (!dm->GetRepo(form.RPrepo, stored, 0, e)) {
        if (e->Test()) return 0;
        if (!Can(form.RPrepo, WantCreateRepo, e)) {
            if (!e->Test()) e->Set(MsgDmRepoForm::NoCreate) << caller->user.USuser << shown;
            return 0;
        }
    }
    const int changed = dm->PutRepo(form, e);
    if (e->Test()) return 0;
    // An unchanged row has the same owner, so the permission table is neither locked nor
    // rewritten.
    if (changed) {
        DbLockSet ls(dm->Env());
        DbTable *perm = ls.GetDb(TBL_GRAPHPERM, DbLockSet::WRITE);
        if (!ls.Lock(e)) return 0;
        PutOwnerEntry(perm, form.RPrepo, form.RPowner, e);
        if (e->Test()) return 0;
    }
    e->Set(changed ? MsgDmRepoForm::Saved : MsgDmRepoForm::NotChanged) << shown;
    return changed;
}

int RepoMgr::Delete(const StrPtr *formName, bool force, Error *e) {
    StrBuf repoName;
    DmvSetRepoName(repoName, formName ? *formName : StrRef::Null(), e);
    if (e->Test()) return 0;
    // Kept for the messages; the tables are searched with the full name.
    const StrBuf shown = StripGitSuffix(repoName);
    DmrRepo stored;
    if (!dm->GetRepo(repoName, stored, 1, e)) return 0;
    if (!Can(repoName, WantDeleteRepo, e)) {
        if (!e->Test()) e->Set(MsgDmRepoForm::NoDelete) << caller->user.USuser << shown;
        return 0;
    }
    // One lock set for the references, their history, the owner's entry
    // and the row: nobody pushes to the repo while it goes.
    DbLockSet ls(dm->Env());
    DbTable *repos = ls.GetDb(TBL_REPO, DbLockSet::WRITE);
    DbTable *refs = ls.GetDb(TBL_REF, DbLockSet::WRITE);
    DbTable *hist = ls.GetDb(TBL_REFHIST, DbLockSet::WRITE);
    DbTable *perm = ls.GetDb(TBL_GRAPHPERM, DbLockSet::WRITE);
    DbTable *subs = ls.GetDb(TBL_SUBMODULE, DbLockSet::WRITE);
    ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    ls.GetDb(TBL_USER, DbLockSet::READ);
    ls.GetDb(TBL_GROUP, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    // Read again under the lock, because the repo may have gone or changed owner since the first
    // read. The fresh row supplies the owner in the message below and is the one deleted.
    if (repos->Get(&stored, e) <= 0) {
        if (!e->Test()) e->Set(MsgDmIdent::NoSuchRepo) << shown;
        return 0;
    }
    // Without force the command stops here and names the owner. By now it is known that the repo
    // exists and the caller may delete it, and nothing has been removed yet.
    if (!force) {
        e->Set(MsgDomainMgr::Locked) << repoType << shown << stored.RPowner;
        return 0;
    }
    // Taken once, so the history records of this deletion carry the same time.
    const int32_t now = (int32_t)time(nullptr);
    // The history record is written before the reference is removed, so a reference whose record
    // could not be stored is still there.
    for (const DmrReference &r : DmRowsUnder(refs, repoName, &DmrReference::RFrepo, e)) {
        if (e->Test()) return 0;
        DmrReferenceHistory h;
        h.RHrepo.Set(r.RFrepo);
        h.RHname.Set(r.RFname);
        h.RHtype = r.RFtype;
        h.RHaction = RefDeleted;
        h.RHdate = now;
        h.RHuser.Set(caller->user.USuser);
        // Copies as many bytes as RHref holds, so RFref must not be the shorter of the two.
        memcpy(h.RHref, r.RFref, sizeof h.RHref);
        h.RHsymref.Set(r.RFsymref);
        hist->Put(&h, e);
        if (!e->Test()) refs->Delete(&r, e);
    }
    if (e->Test()) return 0;
    // With no owner given this removes the entry and writes none. An error from it is caught by
    // the tests that follow.
    PutOwnerEntry(perm, repoName, StrRef::Null(), e);
    for (const DmrSubmodule &s : DmRowsUnder(subs, repoName, &DmrSubmodule::SMrepo, e)) {
        if (e->Test()) return 0;
        subs->Delete(&s, e);
    }
    // The repo row goes last, after what hangs on it, and is kept if an earlier step failed.
    if (!e->Test()) repos->Delete(&stored, e);
    if (e->Test()) return 0;
    e->Set(MsgDmRepoForm::Deleted) << shown;
    // Set once the deletion has succeeded, so a failed attempt leaves the manager's name as it
    // was.
    name.Set(shown);
    return 1;
}
