// Stored form definitions and the form-manager base.
#include "dm/forms/dmspec.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/msgdm16.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// The stored rows of a key: attr 0 the definition, attr 1 the comment.
enum { ATTR_DEFINITION = 0, ATTR_COMMENT = 1 };

// Reads one row; false when absent.
bool GetRow(DbTable *t, const StrPtr &key, int attr, StrBuf &text, Error *e) {
    // Key and attribute together pick the row. When false is returned text is left alone, which
    // lets Load keep its defaults.
    DmrBodText r;
    r.BTkey.Set(key);
    r.BTattr = attr;
    if (!t->Get(&r, e) || e->Test()) return false;
    text.Set(r.BTtext);
    return true;
}

void PutRow(DbTable *t, const StrPtr &key, int attr, const StrPtr &text, Error *e) {
    DmrBodText r;
    r.BTkey.Set(key);
    r.BTattr = attr;
    r.BTtext.Set(text);
    t->Put(&r, e);
}

void DelRow(DbTable *t, const StrPtr &key, int attr, Error *e) {
    DmrBodText r;
    r.BTkey.Set(key);
    r.BTattr = attr;
    t->Delete(&r, e);
}

}   // namespace

// --- DmxSpec ---------------------------------------------------------------

DmxSpec::DmxSpec(Dm *d, const StrPtr &k, const StrPtr &defDefinition, const StrPtr &defComment, Error *e) : dm(d) {
    // Only loads the texts; the caller must call Parse before using the fields, as DmSpecMgr does.
    Load(d, k, defDefinition, defComment, e);
}

// Accepts only the letter 's', which loads the stream form with an empty default comment. Unlike
// the other constructor it also parses, so the object is ready for use when no error is set.
DmxSpec::DmxSpec(Dm *d, char typeLetter, Error *e) : dm(d) {
    if (typeLetter != 's') {
        e->Set(MsgDm16::Internal) << "Unknown DmxSpec type";
        return;
    }
    const SpecKind *k = SpecKindByIndex(SPK_STREAM, e);
    if (!k) return;
    Load(d, StrRef(k->key), StrRef(k->definition), StrRef(""), e);
    if (e->Test()) return;
    Parse(e);
}

// Starts from the defaults and lets each stored row replace its own text, so a customised
// definition can go with the default comment. A stored row equal to the default does not count as
// customised.
void DmxSpec::Load(Dm *d, const StrPtr &k, const StrPtr &defDefinition, const StrPtr &defComment, Error *e) {
    dm = d;
    key.Set(k);
    defText.Set(defDefinition);
    commentText.Set(defComment);
    customised = false;
    {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_BODTEXT, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        StrBuf stored;
        if (GetRow(t, key, ATTR_DEFINITION, stored, e)) {
            if (!(stored == defText)) customised = true;
            defText.Set(stored);
        }
        if (e->Test()) return;
        if (GetRow(t, key, ATTR_COMMENT, stored, e)) {
            if (!(stored == commentText)) customised = true;
            commentText.Set(stored);
        }
        if (e->Test()) return;
    }
    SetComment(commentText);
}

void DmxSpec::Parse(Error *e) {
    // Decoding uses its own Error, so the test sees only this failure. The message naming the key
    // is then added on top of the decoder's.
    Error pe;
    Decode(defText, &pe);
    if (pe.Test()) {
        *e = pe;
        e->Set(MsgDmSpec::TemplateUnusable) << key;
    }
}

// Returns true only when rows were written. False means either unchanged or failed, so callers
// must look at e to tell them apart.
bool DmxSpec::Store(Error *e) {
    StrBuf def;
    Encode(def);
    StrBuf cmt(GetComment());
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    StrBuf oldDef, oldCmt;
    bool haveDef = GetRow(t, key, ATTR_DEFINITION, oldDef, e);
    if (e->Test()) return false;
    bool haveCmt = GetRow(t, key, ATTR_COMMENT, oldCmt, e);
    if (e->Test()) return false;
    // Both rows must exist and match for the write to be skipped. If only the definition is
    // stored, both are written even when the texts are equal.
    if (haveDef && haveCmt && oldDef == def && oldCmt == cmt) return false;
    PutRow(t, key, ATTR_DEFINITION, def, e);
    if (e->Test()) return false;
    PutRow(t, key, ATTR_COMMENT, cmt, e);
    if (e->Test()) return false;
    // The texts held here change only after both rows went in, so an earlier error leaves them as
    // loaded.
    defText.Set(def);
    commentText.Set(cmt);
    customised = true;
    return true;
}

// With both rows gone, the next Load falls back to the defaults passed to it. The texts already
// held by this object do not change.
void DmxSpec::Remove(Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DelRow(t, key, ATTR_DEFINITION, e);
    if (e->Test()) return;
    DelRow(t, key, ATTR_COMMENT, e);
}

// --- DmSpecMgr -------------------------------------------------------------

DmSpecMgr::DmSpecMgr(Dm *d, DmCaller *c, DmSpecMsg *msg, int kindIndex, Error *e) : dm(d), caller(c) {
    // Each step needs the one before it, so the first error ends the set-up. kind or spec may then
    // still be null, which SpecName and SpecText allow for.
    kind = SpecKindByIndex(kindIndex, e);
    if (!kind) return;
    if (msg && kind->comment) {
        msg->Message(*kind->comment, &comment, e);
        if (e->Test()) return;
    }
    spec = std::make_unique<DmxSpec>(dm, StrRef(kind->key), StrRef(kind->definition), comment, e);
    if (e->Test()) return;
    // The constructor used above does not decode the definition, so it is done here.
    spec->Parse(e);
}

DmSpecMgr::~DmSpecMgr() = default;

// This and the methods below are defaults for managers that do not override them: any name passes,
// and Delete removes nothing and returns 0.
int DmSpecMgr::CheckName(const StrPtr *, Error *) { return 1; }

int DmSpecMgr::Delete(const StrPtr *, bool, Error *) { return 0; }

void DmSpecMgr::ExtraTags(StrDict *) {}

bool DmSpecMgr::ViewOnly() { return false; }

bool DmSpecMgr::NothingToEdit() { return false; }

void DmSpecMgr::CheckUsable(SpecData *, Error *) {}

const StrPtr *DmSpecMgr::SpecText() { return spec ? &spec->Text() : nullptr; }

// Null ends a listing, so a manager without its own version lists nothing.
const StrPtr *DmSpecMgr::NextListEntry(Error *) { return nullptr; }

const char *DmSpecMgr::SpecName() { return kind ? kind->typeName : ""; }
