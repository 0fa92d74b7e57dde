// The depot form manager: form data, Load, Validate and Save. Deletion
// and the content checks are in dmdepotmgrdel.cc.
#include "dm/forms/dmdepotmgr.h"

#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/forms/msgdmdepot.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabmsgs.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "support/strarray.h"

namespace {

// Depot names and owners: blanks become "_", "/", a leading "-" and
// numbers allowed.
constexpr int kNameRules = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;
// SpecMap lines: "/", wildcards and a leading "-" allowed, path checks on.
constexpr int kSpecMapRules = VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC;
// Suffixes: no "/", wildcards, "%%", leading "-" or number.
constexpr int kSuffixRules = VN_NO_POSITIONAL;

// Offered by GetValue for a new depot's suffix. It reaches DPextra when the form comes back
// through SetValue with type spec.
const char kDefaultSuffix[] = ".q9s";

// The caller owns the copy, so it does not depend on how long the source row lives. Null stays
// null, which Validate reads as "no such depot yet".
std::unique_ptr<DmrDepot> CopyRow(const DmrDepot *row) {
    if (!row) return nullptr;
    return std::make_unique<DmrDepot>(*row);
}

// Digits only: a sign, a blank or an empty string is no number. DepthOf relies on this, so its one
// negative result is -1.
bool IsDecimal(const StrPtr &t) {
    if (t.IsEmpty()) return false;
    for (int i = 0; i < t.Length(); i++)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// A stored or given depth as a number; -1 for no number or one far out of
// range (no overflow on long digit strings).
int DepthOf(const StrPtr &t) {
    // Leading zeros do not count towards the four-digit limit, but the last character is kept so
    // that "000" still reads as 0. "00012" gives i = 3, two digits left and the result 12; "12345"
    // has five digits and gives -1. For empty text the loop does not run and IsDecimal refuses it.
    int i = 0;
    while (i < t.Length() - 1 && t[i] == '0') i++;
    if (!IsDecimal(t) || t.Length() - i > 4) return -1;
    return t.Atoi();
}

// Deeper than this is no stream depth: a damaged row shows no more levels.
constexpr int kMaxShownDepth = 256;

}   // namespace

// --- DepotSpecData -------------------------------------------------------------

DepotSpecData::DepotSpecData(int type, int s) : specMap(*GetSchemas().view), state(s) {
    // These are starting values for a form with no stored rows. Load resets the domain row of a
    // new depot, so it sets the type and both dates a second time.
    depot.DPtype = type;
    domain.DOtype = 'd';
    DmvDateNow(domain.DOupdate);
    DmvDateNow(domain.DOaccess);
}

DepotSpecData::~DepotSpecData() = default;

// For depot "main", depth 2 gives "//main/1/2". Depth 0 and the -1 that DepthOf returns for bad
// text both give "//main", because the loop does not run.
void DepotSpecData::FormatStreamDepth(const StrPtr &name, int depth, StrBuf &out) {
    out.Set("//");
    out.Append(name);
    if (depth > kMaxShownDepth) depth = kMaxShownDepth;
    for (int i = 1; i <= depth; i++) {
        out.Append("/");
        out.Append(StrNum(i));
    }
}

// x is the index of the value asked for, and false means there is none. Single-valued codes answer
// for x = 0 and refuse higher ones; code 259 goes on until the rows of specMap run out.
bool DepotSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    auto one = [&](const StrPtr &v) {
        if (x > 0) return false;
        words.Put(v);
        return true;
    };
    auto oneIfSet = [&](const StrPtr &v) { return v.IsEmpty() ? false : one(v); };
    const int type = depot.DPtype;
    switch (sd->code) {
    case 251: return one(depot.DPname);
    case 252: return oneIfSet(domain.DOowner);
    case 253: return domain.DOupdate ? one(DmvFmtDate(domain.DOupdate)) : false;
    case 254: return oneIfSet(domain.DOdesc);
    case 255: return one(DmvFmtDepotType(type));
    case 256:
        // A new depot without a requested type (state 1) gets a default in all three
        // type-dependent codes, 256, 258 and 260, as its type may still be edited. With a
        // requested type (state 3) a default appears just for the code that fits it. An existing
        // depot shows DPextra, again only under the code of its type.
        if (state == 1 || (state == 3 && type == DDT_REMOTE)) return one(StrRef("local"));
        if ((state == 0 || state == 2) && type == DDT_REMOTE) return oneIfSet(depot.DPextra);
        return false;
    case 258:
        if (state == 1 || (state == 3 && type == DDT_SPEC)) return one(StrRef(kDefaultSuffix));
        if ((state == 0 || state == 2) && type == DDT_SPEC) return oneIfSet(depot.DPextra);
        return false;
    case 260:
        // The depth is shown as a path built from DPextra, so DPextra must hold a number before
        // the formatting below. With "1" a depot "main" shows "//main/1".
        if (state == 1 || (state == 3 && type == DDT_STREAM)) {
            depot.DPextra.Set("1");
        } else if ((state == 0 || state == 2) && type == DDT_STREAM) {
            if (depot.DPextra.IsEmpty()) depot.DPextra.Set("1");
        } else {
            return false;
        }
        FormatStreamDepth(depot.DPname, DepthOf(depot.DPextra), depthText);
        return one(depthText);
    case 257: return oneIfSet(depot.DPmap);
    case 259: {
        // Get gives null past the last row, which ends the list. The text is the map flag followed
        // by the left path, the same layout that SetValue takes apart for code 259.
        const DmrView *r = (const DmrView *)specMap.Get(x);
        if (!r) return false;
        line.Set(DmvFmtMapFlag(r->VImapflag));
        line.Append(r->VIdfile);
        words.Put(line);
        return true;
    }
    default: return false;
    }
}

// The domain name is copied from the depot row, not from the given text, so both rows carry the
// same name whatever DmvSetDepotName makes of it.
void DepotSpecData::SetName(const StrPtr &text, Error *e) {
    DmvSetDepotName(depot.DPname, text, e);
    domain.DOname.Set(depot.DPname);
}

void DepotSpecData::ParseStreamDepth(const StrPtr &text, Error *e) {
    // A depth may come as a path or as a plain number. The search starts behind the leading "//",
    // so "//main" alone has no slash to find and is then refused as not decimal.
    const char *slash =
        text.Length() > 2 ? (const char *)memchr(text.Text() + 2, '/', (size_t)text.Length() - 2) : nullptr;
    if (slash) {
        int depth = 0;
        // Levels are counted by their slashes and the names between them are not read:
        // "//main/1/2" has slashes at 6 and 8, so the depth is 2. The upper limit is left to
        // Validate.
        for (int i = 3; i < text.Length(); i++)
            if (text[i] == '/') depth++;
        depot.DPextra.Set(StrNum(depth));
        return;
    }
    // Zero and non-digits are refused here. A number that is too large, such as "11", passes and
    // is refused by Validate, which accepts 1 to 10.
    if (DepthOf(text) == 0 || !IsDecimal(text)) {
        e->Set(MsgDmDepot::StreamDepthRange) << depot.DPname;
        return;
    }
    depot.DPextra.Set(text);
}

// Codes 256, 258, 259 and 260 are judged by the type already in the depot row, so code 255 has to
// be set before them. On another type 256, 258 and 260 are dropped without a message, while a
// SpecMap line is an error.
void DepotSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    const StrPtr *w = words.Get(0);
    StrRef v(w ? StrRef(*w) : StrRef(""));
    const int type = depot.DPtype;
    switch (sd->code) {
    case 251: SetName(v, e); break;
    case 252:
        domain.DOowner.Set(v);
        DmvValidateName(domain.DOowner, kNameRules, e);
        break;
    case 254: domain.DOdesc.Set(v); break;
    case 255: {
        // Parsed into a local so that a bad type name leaves the depot's type as it was.
        int t = 0;
        DmvParseDepotType(t, v, e);
        if (!e->Test()) depot.DPtype = t;
        break;
    }
    case 256:
        if (type == DDT_REMOTE) depot.DPextra.Set(v);
        break;
    case 258:
        if (type == DDT_SPEC) {
            // DmvValidateName works on a copy and may change it, so DPextra receives the checked
            // text or keeps its old value.
            StrBuf s(v);
            DmvValidateName(s, kSuffixRules, e);
            if (!e->Test()) depot.DPextra.Set(s);
        }
        break;
    case 260:
        if (type == DDT_STREAM) ParseStreamDepth(v, e);
        break;
    case 257: depot.DPmap.Set(v); break;
    case 259: {
        if (type != DDT_SPEC) {
            e->Set(MsgDmDepot::SpecMapOnlySpec);
            break;
        }
        StrRef text(v);
        DmrView r;
        // The flag prefix must be parsed before the path is taken, since VIdfile is set from what
        // text holds afterwards.
        r.VImapflag = DmvParseMapFlagPrefix(text);
        r.VIdfile.Set(text);
        DmvValidateName(r.VIdfile, kSpecMapRules, e);
        if (e->Test()) break;
        // The count before the insert is the sequence number, so the lines are numbered 0, 1, 2 in
        // the order they are given.
        r.VIseq = specMap.Count();
        specMap.New(&r);
        break;
    }
    default: break;   // Date is read-only
    }
}

// --- DepotMgr ------------------------------------------------------------------

DepotMgr::DepotMgr(Dm *d, DmCaller *c, DmSpecMsg *msg, const DepotMgrInputs &i, Error *e)
    : DmSpecMgr(d, c, msg, SPK_DEPOT, e) {
    // typeName is not copied into the member: it is read in this constructor and not needed later.
    // The requested type lives on in requestedType and typeRequested.
    in.services = i.services;
    in.force = i.force;
    in.serverServices = i.serverServices;
    in.depotRoot.Set(i.depotRoot);
    if (e->Test()) return;
    if (i.typeName) {
        DmvParseDepotType(requestedType, *i.typeName, e);
        if (e->Test()) return;
        typeRequested = true;
    }
    // Without services the two copies stay null and unloadDepot stays empty, and Validate then
    // skips its one-per-server checks.
    if (in.services) {
        specDepot = CopyRow(in.services->SpecDepot());
        tangentDepot = CopyRow(in.services->TangentDepot());
        unloadDepot.Set(in.services->UnloadDepot());
    }
}

DepotMgr::~DepotMgr() = default;

const StrPtr &DepotMgr::User() const {
    // Static because a reference is returned: the empty name must outlive the call when there is
    // no caller.
    static const StrBuf none;
    return caller ? (const StrPtr &)caller->user.USuser : (const StrPtr &)none;
}

SpecData *DepotMgr::MakeSpecData(bool, bool, Error *) {
    return new DepotSpecData(typeRequested ? requestedType : 0, typeRequested ? 2 : 0);
}

void DepotMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    DepotSpecData *d = static_cast<DepotSpecData *>(data);
    const StrPtr &nm = formName ? *formName : StrRef::Null();
    int found = dm->GetDomain('d', nm, d->domain, 0, e);
    if (e->Test()) return;
    if (!found) {
        d->depot.DPname.Clear();
        DmvSetDepotName(d->depot.DPname, nm, e);
        if (e->Test()) return;
        // Reset wipes the whole domain row, so name, type, dates, owner and description have to be
        // filled in after it.
        DmrDomain::Reset(d->domain);
        d->domain.DOname.Set(d->depot.DPname);
        d->domain.DOtype = 'd';
        DmvDateNow(d->domain.DOupdate);
        DmvDateNow(d->domain.DOaccess);
        d->domain.DOowner.Set(User());
        // With no user the owner stays empty, which is allowed. Save then writes no permission row
        // for a graph depot.
        if (!d->domain.DOowner.IsEmpty()) DmvValidateName(d->domain.DOowner, kNameRules, e);
        if (e->Test()) return;
        d->domain.DOdesc.Set("Created by ");
        d->domain.DOdesc.Append(User());
        d->domain.DOdesc.Append(".\n");
        // The default for a depot "main" is "main/...", a directory of its own directly under the
        // depot root and a form that MapWildcardOk accepts.
        d->depot.DPmap.Set(d->depot.DPname);
        d->depot.DPmap.Append("/...");
        d->state += 1;
        return;
    }
    // Both rows are written together, so a domain row without its depot row is an error, not a new
    // depot. An error set by GetDepot itself is kept in place of the general message.
    if (!dm->GetDepot(d->domain.DOname, d->depot, 0, e)) {
        if (!e->Test()) e->Set(MsgDmDepot::MissingDepotRow) << d->domain.DOname;
        return;
    }
    if (d->depot.DPtype == DDT_SPEC) dm->CopyView(d->depot.DPname, d->specMap, e);
}

bool DepotMgr::MapWildcardOk(const StrPtr &map) {
    const int n = map.Length();
    // Four characters are the shortest text holding the separator and the three dots. The test
    // also keeps the index n - 4 from going below zero.
    if (n < 4) return false;
    const char *t = map.Text();
    if (strcmp(t + n - 3, "...") || (t[n - 4] != '/' && t[n - 4] != '\\')) return false;
    // No other wildcard before the trailing one.
    const int end = n - 3;
    for (int i = 0; i < end; i++) {
        if (t[i] == '*') return false;
        if (i + 2 < end && t[i] == '.' && t[i + 1] == '.' && t[i + 2] == '.') return false;
        if (i + 1 < end && t[i] == '%' && t[i + 1] == '%') return false;
    }
    return true;
}

bool DepotMgr::MapInsideRoot(const StrPtr &map) { return DmDepotMapInsideRoot(map); }

void DepotMgr::Validate(SpecData *data, Error *e) {
    DepotSpecData *d = static_cast<DepotSpecData *>(data);
    const StrPtr &dname = d->depot.DPname;
    const int type = d->depot.DPtype;

    DmrDomain dom;
    dm->GetDomain('d', dname, dom, 0, e);
    if (e->Test()) return;
    DmrDepot stored;
    const bool exists = dm->GetDepot(dname, stored, 0, e) != 0;
    if (e->Test()) return;

    if (exists && stored.DPtype != type) {
        if (!in.force) {
            e->Set(MsgDmDepot::TypeFixed);
            return;
        }
        // Both the old and the submitted archive directory must be empty:
        // changing Map with Type must not hide the old depot's files.
        auto archivesEmpty = [&]() {
            // The submitted directory needs a scan of its own just when Map changes; otherwise the
            // first scan has covered it.
            if (!ArchiveDirEmpty(stored)) return false;
            return d->depot.DPmap == stored.DPmap || ArchiveDirEmpty(d->depot);
        };
        const char *objects = nullptr;
        // The stored type picks the check, because it is the old depot's content that would be
        // stranded. Types not listed, such as remote, have no content check.
        switch (stored.DPtype) {
        case DDT_LOCAL:
            if (!archivesEmpty()) objects = "file content";
            break;
        case DDT_STREAM:
            if (HasStreams(dname, e)) objects = "streams";
            break;
        case DDT_TANGENT:
            if (HasRevisions(dname, e)) objects = "tangent content";
            break;
        case DDT_SPEC:
            if (!archivesEmpty()) objects = "spec content";
            break;
        case DDT_ARCHIVE:
            if (!archivesEmpty()) objects = "archive content";
            break;
        case DDT_UNLOAD:
            if (!archivesEmpty()) objects = "unload content";
            break;
        case DDT_GRAPH:
            if (!CheckNoRepos(dname, e)) {
                // CheckNoRepos sets its own message, which is cleared to report the type change
                // instead. It also returns false when its scan fails, so the change is refused in
                // that case too.
                e->Clear();
                objects = "graph content";
            }
            break;
        default: break;
        }
        // HasStreams and HasRevisions return false on an error as well, so the error must be
        // tested before a null objects is taken to mean "empty".
        if (e->Test()) return;
        if (objects) {
            e->Set(MsgDmDepot::TypeChangeNotEmpty) << dname << objects;
            return;
        }
    }

    // SCompare is nonzero for different names, so saving the existing spec depot again passes and
    // a second one is refused. The tangent and unload checks work the same way.
    if (type == DDT_SPEC && specDepot && StrPtr::SCompare(specDepot->DPname, dname)) {
        e->Set(MsgDmDepot::AlreadyDepot) << "spec" << specDepot->DPname;
        return;
    }
    if (type == DDT_TANGENT && tangentDepot && StrPtr::SCompare(tangentDepot->DPname, dname)) {
        e->Set(MsgDmDepot::AlreadyDepot) << "tangent" << tangentDepot->DPname;
        return;
    }
    if (type == DDT_UNLOAD && !unloadDepot.IsEmpty() && StrPtr::SCompare(unloadDepot, dname)) {
        e->Set(MsgDmDepot::AlreadyUnload) << unloadDepot;
        return;
    }

    if (type == DDT_STREAM) {
        // An empty stored depth counts as "1", as it does in GetValue. Without this, saving such a
        // depot unchanged would look like a change of depth.
        StrBuf storedDepth(stored.DPextra.IsEmpty() ? StrRef("1") : StrRef(stored.DPextra));
        if (exists && stored.DPtype == DDT_STREAM && !(d->depot.DPextra == storedDepth)) {
            bool used = HasStreams(dname, e);
            if (e->Test()) return;
            if (used || !ArchiveDirEmpty(d->depot)) {
                e->Set(MsgDmDepot::DepthInUse) << storedDepth;
                return;
            }
        }
        // Text that is no number gives -1 and fails the same range test as 0 or 11.
        int depth = DepthOf(d->depot.DPextra);
        if (depth < 1 || depth > 10) {
            e->Set(MsgDmDepot::StreamDepthRange) << dname;
            return;
        }
    }

    if (d->specMap.Count()) {
        // The rows are gathered into one map in form order so that ValidateSide can check them
        // together; the right side is left empty, as SpecMap lines have none.
        ViewMap m;
        for (int i = 0; i < d->specMap.Count(); i++) {
            const DmrView *r = (const DmrView *)d->specMap.Get(i);
            m.Insert(r->VIdfile, r->VIvfile, (MapType)r->VImapflag);
        }
        m.ValidateSide(0, e);
        if (e->Test()) return;
    }

    if (type == DDT_GRAPH) {
        const int n = dname.Length();
        // ".git" is refused at the end of a graph depot's name, as in "tools.git", and at its
        // start.
        bool bad = n >= 4 && !strcmp(dname.Text() + n - 4, ".git");
        if (!bad && n >= 4) bad = !StrPtr::SCompareN(StrRef(".git"), dname);
        if (bad) {
            e->Set(MsgDmDepot::GraphName) << dname;
            return;
        }
    }

    // The wildcard form is required of all types. The root check leaves out remote depots, whose
    // archive directory Delete does not scan either.
    if (!MapWildcardOk(d->depot.DPmap)) {
        e->Set(MsgDmDepot::MapWildcard) << d->depot.DPmap;
    } else if (type != DDT_REMOTE && !MapInsideRoot(d->depot.DPmap)) {
        e->Set(MsgDmDepot::MapOutsideRoot) << d->depot.DPmap;
    }
    this->name.Set(dname);
}

int DepotMgr::Save(SpecData *data, Error *e) {
    DepotSpecData *d = static_cast<DepotSpecData *>(data);
    d->domain.DOname.Set(d->depot.DPname);
    d->domain.DOtype = 'd';
    const StrPtr &dname = d->depot.DPname;

    bool viewChanged = dm->ViewDiffers(dname, d->specMap, e);
    if (e->Test()) return 0;
    if (viewChanged) {
        dm->PutView(dname, d->specMap, e);
        if (e->Test()) return 0;
    }
    int depotWritten = dm->PutDepot(d->depot, e);
    if (e->Test()) return 0;
    // The flag tells PutDomain that another row of this depot has changed, even if the domain
    // fields themselves have not.
    int written = dm->PutDomain(d->domain, depotWritten || viewChanged, e);
    if (e->Test()) return 0;
    // Nothing written is reported as "not changed" and returns 0, which also skips the permission
    // step below.
    if (!written && !depotWritten && !viewChanged) {
        e->Set(MsgDomainMgr::NotChanged) << "Depot" << dname;
        return 0;
    }
    if (d->depot.DPtype == DDT_GRAPH) {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_GRAPHPERM, DbLockSet::WRITE);
        if (!ls.Lock(e)) return 0;
        // The old entry goes first, so a changed owner replaces the previous one and a cleared
        // owner leaves no entry. The key fields put below must match those DropGraphPerm looks
        // for, or the next save would not find the row.
        DropGraphPerm(dname, t, e);
        if (e->Test()) return 0;
        if (!d->domain.DOowner.IsEmpty()) {
            DmrGraphPerm p;
            p.GPname.Set(dname);
            MakeDepotWild(p.GPrepo, dname);
            p.GPref.Set("*");
            p.GPtype = 4;
            p.GPuser.Set(d->domain.DOowner);
            p.GPperm = 256;
            t->Put(&p, e);
            if (e->Test()) return 0;
        }
    }
    e->Set(MsgDomainMgr::Saved) << "Depot" << dname;
    return 1;
}

int DepotMgr::CheckName(const StrPtr *formName, Error *e) {
    DmrDomain row;
    return dm->GetDomain('d', formName ? *formName : StrRef::Null(), row, 1, e) ? 1 : 0;
}
