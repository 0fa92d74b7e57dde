// grant-permission, revoke-permission, show-permission and check-permission:
// the rows of db.graphperm that give users and groups rights on a graph
// depot or one repository, optionally on the references a pattern
// matches. One handler serves the four functions, told apart by "func".
#include <memory>
#include <string>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "dm/msgfileargs.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/msggraphperm.h"

namespace {

// Parses one permission command, settles which depot or repository it targets, and then changes,
// lists or tests rights there. userGraphPermission picks a row of Kinds by function name, and the
// position of that row is also the Kind that steers the later branches. Broken arguments, a
// refused service, a depot of another type or a closed gate end the command before that work
// starts. A check is then answered directly, while the other three first have to pass
// MayAdminister. Failures go back to the caller in e; the branch that completes reports its result
// and releases the client itself.
enum Kind { Grant, Revoke, Show, Check };

struct KindInfo {
    const char *func;
    const char *flags;
    const ErrorId *usage;
    SvcFlags service;
};

// The rows stand in the order of Kind, because userGraphPermission casts the index it finds to a
// Kind. Moving a row without moving its enumerator would run the wrong command. The check row
// takes neither d nor g, so it is asked about one repository and one user.
const KindInfo Kinds[] = {
    {"user-grant-permission", "d:g:n:r:u:p:", &MsgGraphPerm::UsageGrant, SVCF_META_RW},
    {"user-revoke-permission", "d:g:n:r:u:p:", &MsgGraphPerm::UsageRevoke, SVCF_META_RW},
    {"user-show-permission", "d:g:n:r:u:p:", &MsgGraphPerm::UsageShow, SVCF_META_READ},
    {"user-check-permission", "n:r:u:p:", &MsgGraphPerm::UsageCheck, SVCF_META_READ},
};

constexpr int GraphDepot = 7;
// GrantOrRevoke compares these with the whole parsed value for equality; they are not tested there
// as single bits.
constexpr int PermRead = 1, PermCreateRepo = 8, PermDeleteRepo = 16, PermAdmin = 256, PermRestrictedRef = 4096;
// The names check-permission -p all asks for, in the order it lists them.
const char *const AllPerms[] = {"read",        "write-ref",  "write-all",  "restricted-ref", "create-repo",
                                "delete-repo", "create-ref", "delete-ref", "force-push",     "admin"};

// The row's kinds in the words the listing shows: user, group, owner.
std::string TypeWords(int type) {
    std::string out;
    const struct {
        int bit;
        const char *word;
    } words[] = {{1, "user"}, {2, "group"}, {4, "owner"}};
    // Bits are taken from low to high, so type 5 reads "user owner" and type 6 "group owner". A
    // type with none of the three bits gives an empty string.
    for (const auto &w : words) {
        if (!(type & w.bit)) continue;
        if (!out.empty()) out += ' ';
        out += w.word;
    }
    return out;
}

// A warning ends the command well: shown, then the release.
void EndWithWarning(Rh *rh, Error *e) {
    rh->ReportError(e);
    rh->Release(e);
}

// An empty first name matches nobody, so a depot or repository without an owner is not taken for
// the caller's own.
bool SameName(const StrPtr &a, const StrPtr &b) { return !a.IsEmpty() && !StrPtr::SCompare(a, b); }

// The argument rules; false when they are broken.
bool ArgumentsFit(Kind kind, const Options &o) {
    if (kind != Show && !o['p']) return false;
    // Exactly one of -d and -n: the two negations are equal both when neither is given and when
    // both are, and either case is refused.
    if (!o['d'] == !o['n']) return false;
    if (kind == Check && (!o['n'] || !o['u'])) return false;
    // A row names one user or one group, so a change needs exactly one of -u and -g. For show they
    // are filters, and neither or both may be given.
    if ((kind == Grant || kind == Revoke) && !o['g'] == !o['u']) return false;
    return true;
}

// Whether the caller may administer the target: owns its depot or the
// repository, holds admin on it, or has super on every path.
bool MayAdminister(Rh *rh, const DmrDomain &depotRow, const StrPtr &depot, const StrPtr &target, bool isRepo,
                   Error *e) {
    // The tests run in turn and the first that holds decides. A false result has two meanings:
    // with e set a lookup failed, with e clear the caller simply lacks the right.
    // userGraphPermission relies on this to add its own refusal only in the second case.
    const StrPtr &user = rh->caller->user.USuser;
    if (SameName(depotRow.DOowner, user)) return true;
    if (isRepo) {
        DmrRepo repo;
        if (rh->dm->GetRepo(target, repo, 0, e) && SameName(repo.RPowner, user)) return true;
        if (e->Test()) return false;
    }
    if (rh->dm->GraphPermission(depot, target, user, PermAdmin, nullptr, e)) return true;
    if (e->Test()) return false;
    // The protections are read with an error of their own. If that fails, the caller counts as
    // having no super access and gets the ordinary refusal, not the lookup's message.
    Error scratch;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, &scratch);
    // The map is owned here and may be null, which the return below treats as no access.
    std::unique_ptr<ViewMap> super(args.ProtectMap(user, 0, PB_SUPER, nullptr, nullptr, &scratch));
    return super && !scratch.Test() && super->Check(LHS, StrRef("//..."));
}

void CheckPermission(Rh *rh, const StrPtr &target, const Options &o, Error *e) {
    const StrPtr &perm = *o['p'];
    const StrPtr &user = *o['u'];
    const StrRef star("*");
    const StrPtr &ref = o['r'] ? *o['r'] : star;
    std::vector<std::string> names;
    if (perm == "all") {
        for (const char *p : AllPerms) names.emplace_back(p);
    } else {
        // This parse only validates the name given with -p, so that an unknown one fails before
        // any right is tested. The loop below parses each name again for its bits.
        int bits;
        DmvParseGraphPerm(bits, perm, e);
        if (e->Test()) return;
        names.emplace_back(perm.Text());
    }
    std::vector<std::string> granted;
    for (const std::string &name : names) {
        int bits;
        DmvParseGraphPerm(bits, StrRef(name.c_str()), e);
        if (e->Test()) return;
        DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
        if (e->Test()) return;
        // Both names are passed on: the caller who asks and the user asked about, who may differ.
        if (DmCheckRepoPermission(args, target, rh->caller->user.USuser, user, bits, &ref, e)) granted.push_back(name);
        if (e->Test()) return;
    }
    // With nothing granted the answer is the word "none", so the tagged and the plain form both
    // have a value to show.
    if (granted.empty()) granted.emplace_back("none");
    if (rh->taggedOutput) {
        // One message carries the whole list under numbered variables: with read and admin
        // granted, "perm" is set at index 0 to read and at index 1 to admin. The plain form shows
        // the same as "read, admin".
        for (size_t i = 0; i < granted.size(); ++i) rh->SetVar("perm", (int)i, StrRef(granted[i].c_str()));
        rh->Invoke("client-FstatInfo");
    } else {
        std::string joined;
        for (const std::string &g : granted) joined += (joined.empty() ? "" : ", ") + g;
        Error line;
        line.Set(MsgGraphPerm::PermNames) << joined.c_str();
        rh->ReportError(&line);
    }
    rh->Release(e);
}

void GrantOrRevoke(Rh *rh, Kind kind, const StrPtr &depot, const StrPtr &target, bool isRepo, const Options &o,
                   Error *e) {
    const bool group = o['g'] != nullptr;
    DmrGraphPerm row;
    row.GPname.Set(depot);
    row.GPrepo.Set(target);
    row.GPref.Set(o['r'] ? *o['r'] : StrRef("*"));
    // ArgumentsFit let through exactly one of -g and -u, so the option read for the name below is
    // not null.
    row.GPtype = group ? 2 : 1;
    row.GPuser.Set(group ? *o['g'] : *o['u']);
    DmvValidateName(row.GPuser, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_WILDCARDS, e);
    if (e->Test()) return;
    DmvParseGraphPerm(row.GPperm, *o['p'], e);
    if (e->Test()) return;
    const StrBuf permName(FmtGraphPerm(row.GPperm));
    // A reference pattern other than "*" has to suit the permission. Granting admin on
    // refs/heads/x is refused, since admin is not tied to references. restricted-ref is the
    // reverse: it needs both a pattern and a single repository, so it fails with -d or without -r.
    if (row.GPref != "*") {
        const int p = row.GPperm;
        if (p == PermRead || p == PermCreateRepo || p == PermDeleteRepo || p == PermAdmin) {
            e->Set(MsgGraphPerm::RefNotRequired) << permName;
            return;
        }
        if (p == PermRestrictedRef && !isRepo) {
            e->Set(MsgGraphPerm::RepoRequired) << permName;
            return;
        }
    } else if (row.GPperm == PermRestrictedRef) {
        e->Set(MsgGraphPerm::RefRequired) << permName;
        return;
    }
    // The same filled row serves both ways, so a revoke is described by the same depot, target,
    // reference, type, name and permission as the grant.
    if (kind == Revoke) rh->dm->DelGraphPerm(row, e);
    else rh->dm->PutGraphPerm(row, e);
    if (e->Test()) return;
    // Nothing to revoke: a warning, and the command ends.
    if (e->GetSeverity() != E_EMPTY) return EndWithWarning(rh, e);

    // For a depot the target is the wildcard path made by MakeDepotWild, which is shown unchanged.
    const StrBuf repoName = isRepo ? StripGitSuffix(target) : StrBuf(target);
    if (rh->taggedOutput) {
        rh->SetVar("depotName", depot);
        rh->SetVar("repo", target);
        rh->SetVar("repoName", repoName);
        rh->SetVar("ref", row.GPref);
        if (group) rh->SetVar("isgroup");
        rh->SetVar("user", row.GPuser);
        rh->SetVar("perm", permName);
        rh->SetVar("action", kind == Revoke ? "revoked" : "granted");
        rh->Invoke("client-FstatInfo");
    } else {
        Error line;
        line.Set(MsgGraphPerm::PermRow) << repoName << row.GPref << (group ? "group" : "user") << row.GPuser
                                        << permName;
        rh->ReportError(&line);
    }
    rh->Release(e);
}

void ShowPermissions(Rh *rh, const StrPtr &depot, const StrPtr &target, const Options &o, Error *e) {
    DbArray rows(*GetSchemas().graphPerm);
    // A missing -r is passed as "*", while a missing -u, -g or -p goes on as a null pointer.
    rh->dm->ListGraphPerms(rows, depot, target, o['r'] ? *o['r'] : StrRef("*"), o['u'], o['g'], o['p'], e);
    if (e->Test()) return;
    if (!rows.Count()) {
        e->Set(MsgDmIdent::NoMatchingPerms);
        return EndWithWarning(rh, e);
    }
    for (int i = 0; i < rows.Count(); ++i) {
        const DmrGraphPerm &r = *(const DmrGraphPerm *)rows.Get(i);
        StrBuf repo, repoName;
        // The stored name is checked with a separate error, so a row whose target does not pass as
        // a repository name is listed as it is stored and does not end the listing.
        Error check;
        DmvSetRepoName(repo, r.GPrepo, &check);
        if (check.Test()) {
            repo.Set(r.GPrepo);
            repoName.Set(r.GPrepo);
        } else {
            repoName = StripGitSuffix(repo);
        }
        const StrBuf permName(FmtGraphPerm(r.GPperm));
        if (rh->taggedOutput) {
            rh->SetVar("depotName", r.GPname);
            rh->SetVar("repo", repo);
            rh->SetVar("repoName", repoName);
            rh->SetVar("ref", r.GPref);
            // The type is read bit by bit: a row of type 6 is sent with both role and isgroup, one
            // of type 1 with neither.
            if (r.GPtype & 4) rh->SetVar("role", "owner");
            if (r.GPtype & 2) rh->SetVar("isgroup");
            rh->SetVar("user", r.GPuser);
            rh->SetVar("perm", permName);
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            line.Set(MsgGraphPerm::PermRow)
                << repoName << r.GPref << TypeWords(r.GPtype).c_str() << r.GPuser << permName;
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}

}   // namespace

void userGraphPermission(Rh *rh, Error *e) {
    rh->LoadLanguage();
    const StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    // The search stops at the last index without comparing it, so a function that matches none of
    // the first three rows is handled as check-permission.
    int k = 0;
    while (k < 3 && *func != Kinds[k].func) ++k;
    const Kind kind = (Kind)k;
    const KindInfo &info = Kinds[k];

    RhArgs args(rh);
    args.Parse(info.flags, Options::NONE, *info.usage, e);
    if (e->Test()) return;
    const Options &o = args.opts;
    if (!ArgumentsFit(kind, o)) {
        e->Set(*info.usage);
        return;
    }
    if (rh->CheckService(info.service, e)) return;

    StrBuf target, depot;
    const bool isRepo = o['n'] != nullptr;
    if (isRepo) {
        DmvSetRepoName(target, *o['n'], e);
        if (e->Test()) return;
        if (!GetDepotName(target, depot) || depot.IsEmpty()) {
            e->Set(*info.usage);
            return;
        }
    } else {
        depot.Set(*o['d']);
        // A depot-wide command works on a pattern covering the depot, so the calls below take one
        // target string in both cases.
        MakeDepotWild(target, depot);
    }
    DmrDomain depotRow;
    // GetDomain may fail with an error of its own, which is kept; the message about the missing
    // graph depot is set only when e is still clear. The row read here gives MayAdminister the
    // depot's owner.
    if (rh->services->DepotType(target) != GraphDepot || !rh->dm->GetDomain('d', depot, depotRow, 0, e)) {
        if (!e->Test()) e->Set(MsgFileArgs::NoGraphDepot) << depot;
        return;
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    // This comes before MayAdminister, so asking about a permission does not need the right to
    // change it. The caller's name goes to DmCheckRepoPermission with the question.
    if (kind == Check) return CheckPermission(rh, target, o, e);
    if (!MayAdminister(rh, depotRow, depot, target, isRepo, e)) {
        if (!e->Test()) e->Set(MsgFileArgs::NoPermissionForOperation);
        return;
    }
    if (kind == Show) return ShowPermissions(rh, depot, target, o, e);
    GrantOrRevoke(rh, kind, depot, target, isRepo, o, e);
}
