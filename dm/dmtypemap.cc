// The typemap form.
#include "dm/dmtypemap.h"

#include <ctime>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocaboptions.h"

namespace {

const StrRef typemapName("typemap");
enum { FIELD_TYPEMAP = 601 };
// Paths and type texts: path rules ("/", wildcards and a leading "-"
// allowed).
constexpr int NameOpts = 0x64;

}   // namespace

TypeMapSpecData::TypeMapSpecData() : rows(std::make_unique<DbArray>(*GetSchemas().view)) {
    // Load fills in only rows, so the domain row that Save writes is the one built here, with the
    // time of construction as its update and access time.
    domain.DOname.Set(typemapName);
    domain.DOtype = 't';
    domain.DOupdate = domain.DOaccess = (int32_t)time(nullptr);
}

TypeMapSpecData::~TypeMapSpecData() = default;

bool TypeMapSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    if (sd->code != FIELD_TYPEMAP) return false;
    const DmrView *r = (const DmrView *)rows->Get(x);
    if (!r) return false;
    // The type comes first on the form line, then the path with its map flag as a prefix, the
    // order in which SetValue reads them back.
    words.Put()->Set(r->VIvfile);
    StrBuf *path = words.Put();
    path->Set(DmvFmtMapFlag(r->VImapflag));
    path->Append(r->VIdfile);
    return true;
}

void TypeMapSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    if (sd->code != FIELD_TYPEMAP) return;
    const StrPtr *typeText = words.Get(0);
    const StrPtr *pathText = words.Get(1);
    if (!typeText || !pathText) return;
    int type = 0;
    // Parsed only to reject a bad type; the code is dropped and the text is stored as typed, so
    // the form shows it again unchanged.
    DmvFileType::Parse(type, *typeText, e);
    if (e->Test()) return;

    DmrView r;
    StrRef path(*pathText);
    // The prefix is taken off before the path is checked and stored, since the flag has its own
    // field.
    r.VImapflag = DmvParseMapFlagPrefix(path);
    r.VIdfile.Set(path);
    r.VIvfile.Set(*typeText);
    DmvValidateName(r.VIdfile, NameOpts, e);
    if (e->Test()) return;
    DmvValidateName(r.VIvfile, NameOpts, e);
    if (e->Test()) return;
    rows->New(&r);
}

DmTypeMapMgr::DmTypeMapMgr(Dm *d, DmCaller *c, DmSpecMsg *m, Error *e) : DmSpecMgr(d, c, m, SPK_TYPEMAP, e) {}

SpecData *DmTypeMapMgr::MakeSpecData(bool, bool, Error *) { return new TypeMapSpecData; }

void DmTypeMapMgr::Load(const StrPtr *, SpecData *data, Error *e) {
    auto *t = static_cast<TypeMapSpecData *>(data);
    dm->CopyView(typemapName, *t->rows, e);
}

// Each line was already checked in SetValue as it was read.
void DmTypeMapMgr::Validate(SpecData *, Error *) {}

int DmTypeMapMgr::Save(SpecData *data, Error *e) {
    auto *t = static_cast<TypeMapSpecData *>(data);
    // Compared first so that unchanged rows are not rewritten; PutDomain is told the outcome, and
    // its result picks the message.
    bool changed = dm->ViewDiffers(typemapName, *t->rows, e);
    if (e->Test()) return 0;
    if (changed) {
        dm->PutView(typemapName, *t->rows, e);
        if (e->Test()) return 0;
    }
    int written = dm->PutDomain(t->domain, changed, e);
    if (e->Test()) return 0;
    e->Set(written ? MsgDmSpec::Saved : MsgDmSpec::NotChanged) << SpecTypeTitle('t');
    return written;
}
