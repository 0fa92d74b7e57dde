/*
 * Writes resolve, opened, shelved and attribute rows straight into the tables through DmPutRow,
 * then builds a DmResolveData over the same server. Pending and OpenTyped turn a depot path into a
 * client path with one shared function, so rows made for the same target carry the same client
 * file. TraitSet and TraitRows are a pair: the first adds a count row to a set, and the second
 * leaves it out again.
 */
#include "tests/dmc/resolve_helper.h"

#include "db/dbarray.h"
#include "dm/dm.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"

namespace {

// The path must start with "//depot/", because eight characters are skipped without being
// compared: "//depot/a/b" becomes "//ws/a/b".
void ClientFileOf(const char *dfile, StrBuf &out) {
    out.Clear();
    out << "//ws/" << (dfile + 8);   // "//depot/" dropped
}

}   // namespace

// The target is stored as a client path, while source and base keep the path they are given. With
// no baseFile the source also serves as the base, at baseRev.
DmrResolve ResolveFixture::Pending(const char *target, const char *source, int sfrev, int efrev, DmIntegHow how,
                                   int state, const char *baseFile, int baseRev) {
    DmrResolve r;
    ClientFileOf(target, r.RStfile);
    r.RSffile.Set(source);
    r.RSsfrev = sfrev;
    r.RSefrev = efrev;
    r.RShow = how;
    r.RSstate = state;
    r.RSbfile.Set(baseFile ? baseFile : source);
    r.RSbrev = baseRev;
    DmPutRow(*dm, dm->ResolveTable(), &r);
    return r;
}

DmrWorking ResolveFixture::OpenTyped(const char *dfile, DmAction action, int rev, int type, int traits, int change) {
    StrBuf cfile;
    ClientFileOf(dfile, cfile);
    DmrWorking w = kit::WorkingRow(cfile, dfile, "ws", "alice", rev, action, change);
    w.WOtype = type;
    w.WOsize = 7;
    w.WOctype = type;
    // The digest depends on the revision alone: revision 3 gives bytes 48 to 63. The cast keeps
    // the low eight bits, so revision 16 gives the same bytes as revision 0.
    for (int i = 0; i < 16; i++) w.WOdigest[i] = (unsigned char)(rev * 16 + i);
    w.WOtraitlot = traits;
    DmPutRow(*dm, dm->WorkingTable(), &w);
    return w;
}

void ResolveFixture::ShelvedRev(const char *dfile, int change, int type) {
    DmrRev r;
    r.REdfile.Set(dfile);
    r.RErev = 1;
    r.REtype = type;
    r.REaction = ActEdit;
    r.REchange = change;
    // The archive path is the depot path with a fixed "1.1", so shelves of one file in two changes
    // name the same archive revision.
    r.REafile.Set(dfile);
    r.REarev.Set("1.1");
    DmPutRow(*dm, TBL_REVSH, &r);
}

void ResolveFixture::TraitSet(int set, const std::vector<Trait> &rows, int refs) {
    for (const Trait &t : rows) {
        DmrTraits r;
        r.TTtraitlot = set;
        r.TTname.Set(t.name);
        r.TTtype = t.type;
        r.TTvalue.Set(t.value);
        DmPutRow(*dm, TBL_TRAITS, &r);
    }
    // One extra row of type 0 closes the set, with the reference count as text in its value. Give
    // real attributes a nonzero type, or TraitRows drops them too.
    DmrTraits r;
    r.TTtraitlot = set;
    r.TTname.Set("refs");
    r.TTtype = 0;
    StrBuf n;
    n << refs;
    r.TTvalue.Set(n);
    DmPutRow(*dm, TBL_TRAITS, &r);
}

std::vector<std::string> ResolveFixture::TraitRows(int set) {
    DbArray a(*GetSchemas().traits);
    Error e;
    dm->GetTraitsRead(set, a, nullptr, &e);
    std::vector<std::string> out;
    for (int i = 0; i < a.Count(); i++) {
        const DmrTraits *t = (const DmrTraits *)a.Get(i);
        if (!t->TTtype) continue;
        // A row named "color" of type 1 with value "red" comes out as "color=red(1)".
        out.push_back(std::string(t->TTname.Text()) + "=" + t->TTvalue.Text() + "(" + std::to_string(t->TTtype) + ")");
    }
    return out;
}

// The bundle goes into a member, not a local, so it outlives this call together with the result; a
// second Scan replaces it. A null result means the arguments failed, but the constructor can set e
// as well, so callers test e and not just the pointer.
std::unique_ptr<DmResolveData> ResolveFixture::Scan(const DmResolveSettings &s, Error *e, const char *arg) {
    args = Bundle(PB_OPEN, e);
    if (e->Test()) return nullptr;
    StrRef text(arg ? arg : "");
    // A null arg passes a null pointer, which keeps "no argument" apart from an empty one.
    args->SetArg(arg ? &text : nullptr, 1, e);
    if (e->Test()) return nullptr;
    return std::make_unique<DmResolveData>(*args, s, e);
}
