// The spec definition editor.
#include "dm/forms/dmspecedit.h"

#include <cstring>

#include "dm/forms/msgdmspecedit.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

// Lets one kind's form definition be edited as a form of its own: each table of the form is a view
// of the target definition. GetValue turns target fields into lines, SetValue builds target fields
// from submitted lines, and both choose the table by these codes. Loading parses the target first,
// while a submitted form fills an unparsed one. A Fields line must come before other lines that
// name its field, since those look it up by tag. Validate then compares the result with the
// built-in definition, and Save writes it only when it differs from the one in force.
enum {
    F_FIELDS = 351,
    F_WORDS = 352,
    F_FORMATS = 353,
    F_VALUES = 354,
    F_PRESETS = 355,
    F_COMMENTS = 356,
    F_REQUIRED = 357,
    F_READONLY = 358,
    F_VALUES_OF = 359,
    F_PRESET_OF = 360,
    F_MAXWORDS = 361,
    F_OPENABLE = 362,
};

const StrRef valuesPrefix("Values-");
const StrRef presetPrefix("Preset-");

// Decimal digits only; anything else is 0, which no kind's range holds.
int Number(const StrPtr *w) {
    // Nine digits always fit a 32-bit int, so Atoi cannot overflow. A code typed as "10x" becomes
    // 0 and is then refused by Validate as out of range.
    if (!w || w->IsEmpty() || w->Length() > 9) return 0;
    for (int i = 0; i < w->Length(); i++)
        if (w->Text()[i] < '0' || w->Text()[i] > '9') return 0;
    return w->Atoi();
}

void Put(StrArray &words, const StrPtr &v) { words.Put()->Set(v); }
void Put(StrArray &words, const char *v) { words.Put()->Set(v); }
void Put(StrArray &words, int v) { words.Put()->Set(StrNum(v)); }

// Field by field: the encoded texts keep the order items were written in.
bool SameFields(const Spec &a, const Spec &b) {
    if (a.Count() != b.Count()) return false;
    for (int i = 0; i < a.Count(); i++) {
        const SpecElem &x = *a.Get(i), &y = *b.Get(i);
        // Same is the only test Validate puts to a built-in field; the attributes compared beside
        // it here make a new length, sequence, format or preset count as a change to save.
        if (!x.Same(y) || x.len != y.len || x.seq != y.seq || x.fmt != y.fmt || x.maxWords != y.maxWords ||
            !(x.preset == y.preset))
            return false;
    }
    return true;
}

}   // namespace

// --- EditSpecData ------------------------------------------------------------

EditSpecData::EditSpecData(Spec *f, std::unique_ptr<DmxSpec> t) : form(f), target(std::move(t)) {}

EditSpecData::~EditSpecData() = default;

// A select field "Status" gives "Values-Status" and "Preset-Status"; other types give only the
// preset. The FindTag tests make a repeated call for one tag harmless.
void EditSpecData::AddFieldLines(const SpecElem &field) {
    StrBuf tag;
    if (field.type == SDT_SELECT) {
        tag.Set(valuesPrefix);
        tag.Append(field.tag);
        if (!form->FindTag(tag)) {
            SpecElem *v = form->Add(tag);
            v->SetCode(F_VALUES_OF);
            v->len = 64;
        }
    }
    tag.Set(presetPrefix);
    tag.Append(field.tag);
    if (!form->FindTag(tag)) {
        SpecElem *p = form->Add(tag);
        p->SetCode(F_PRESET_OF);
        // A text field's preset is entered as a single line. The length and word count are copied,
        // so the caller must have set them on the field first.
        p->type = field.IsText() ? SDT_LINE : field.type;
        p->len = field.len;
        p->words = field.words;
    }
}

// n drops only on fields that pass keep, because && stops before n-- otherwise. With word counts
// 1, 2, 1, 2, a filter for counts other than 1 and n = 1, the first match lowers n to 0 and the
// fourth field is returned.
template <class Keep>
const SpecElem *EditSpecData::Nth(int n, Keep keep) const {
    for (int i = 0; i < target->Count(); i++) {
        const SpecElem *f = target->Get(i);
        if (keep(*f) && n-- == 0) return f;
    }
    return nullptr;
}

// Passes e on to the lookup, unlike AddFieldLines, where a missing tag is an ordinary case.
SpecElem *EditSpecData::Field(const StrPtr &tag, Error *e) { return target->FindTag(tag, e); }

// x is the line number within one table, and false means there is no such line. The order of the
// words put here must match the positions SetValue reads.
bool EditSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    const SpecElem *f = nullptr;
    switch (sd->code) {
    case F_FIELDS:
        if (!(f = Nth(x, [](const SpecElem &) { return true; }))) return false;
        Put(words, f->code);
        Put(words, f->tag);
        Put(words, f->TypeName());
        Put(words, f->len);
        Put(words, f->OptName());
        return true;
    case F_WORDS:
        // Only fields that depart from the usual single word are listed; the tables below leave
        // out their default values in the same way.
        if (!(f = Nth(x, [](const SpecElem &s) { return s.words != 1; }))) return false;
        Put(words, f->tag);
        Put(words, f->words);
        return true;
    case F_FORMATS:
        if (!(f = Nth(x, [](const SpecElem &s) { return s.seq || s.fmt != SDF_NORMAL; }))) return false;
        Put(words, f->tag);
        Put(words, f->seq);
        Put(words, f->FmtName());
        return true;
    case F_VALUES:
        if (!(f = Nth(x, [](const SpecElem &s) { return !s.values.IsEmpty(); }))) return false;
        Put(words, f->tag);
        Put(words, f->values);
        return true;
    case F_PRESETS:
        if (!(f = Nth(x, [](const SpecElem &s) { return !s.preset.IsEmpty(); }))) return false;
        Put(words, f->tag);
        Put(words, f->preset);
        return true;
    case F_OPENABLE:
        if (!(f = Nth(x, [](const SpecElem &s) { return s.open != SDO_NOTOPEN; }))) return false;
        Put(words, f->tag);
        Put(words, f->OpenName());
        return true;
    case F_MAXWORDS:
        if (!(f = Nth(x, [](const SpecElem &s) { return s.maxWords != 0; }))) return false;
        Put(words, f->tag);
        Put(words, f->maxWords);
        return true;
    case F_REQUIRED:
        if (!(f = Nth(x, [](const SpecElem &s) { return s.IsRequired(); }))) return false;
        Put(words, f->tag);
        return true;
    case F_READONLY:
        if (!(f = Nth(x, [](const SpecElem &s) { return s.IsReadOnly(); }))) return false;
        Put(words, f->tag);
        return true;
    case F_COMMENTS:
        if (x || target->GetComment().IsEmpty()) return false;
        Put(words, target->GetComment());
        return true;
    // The "Values-" and "Preset-" fields end here and stay blank; their contents already show in
    // the Values and Presets tables.
    default: return false;
    }
}

void EditSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    const StrPtr *w0 = words.Get(0);
    const StrPtr *w1 = words.Get(1);
    if (!w0) return;
    SpecElem *f = nullptr;
    switch (sd->code) {
    case F_FIELDS: {
        const StrPtr *type = words.Get(2), *len = words.Get(3), *opt = words.Get(4);
        if (!w1 || !type || !len || !opt) return;
        // The field joins the target before its type and option are checked, so after a refusal a
        // half-filled field remains and the caller must go by e.
        f = target->Add(*w1);
        f->SetCode(Number(w0));
        // Collects the setters' own errors so that they can be replaced by messages naming both
        // the bad word and the field.
        Error te;
        if (!f->SetType(*type, &te)) {
            e->Set(MsgDmSpecEdit::UnknownFieldType) << *type << *w1;
            return;
        }
        f->len = Number(len);
        if (!f->SetOpt(*opt, &te)) {
            e->Set(MsgDmSpecEdit::UnknownFieldOption) << *opt << *w1;
            return;
        }
        // Extends the editor's own definition during the parse, so that a later "Values-" or
        // "Preset-" line for this field is recognised. It comes last because it copies the type
        // and length just set.
        AddFieldLines(*f);
        return;
    }
    case F_WORDS:
        if (w1 && (f = Field(*w0, e))) f->words = Number(w1);
        return;
    case F_FORMATS: {
        const StrPtr *fmt = words.Get(2);
        if (!w1 || !(f = Field(*w0, e))) return;
        f->seq = Number(w1);
        // The format column may be absent; the sequence number is then set alone.
        if (fmt) f->SetFmt(*fmt, e);
        return;
    }
    case F_VALUES:
        if (w1 && (f = Field(*w0, e))) f->values.Set(*w1);
        return;
    case F_OPENABLE:
        if (w1 && (f = Field(*w0, e))) f->SetOpen(*w1, e);
        return;
    case F_MAXWORDS:
        if (w1 && (f = Field(*w0, e))) f->maxWords = Number(w1);
        return;
    case F_PRESETS:
        if (!w1 || !(f = Field(*w0, e))) return;
        // The test sees the word count as read so far, so a Words line for the field has to come
        // before its preset.
        if (f->words != 1) {
            e->Set(MsgDmSpecEdit::MultiWordDefault) << f->tag;
            return;
        }
        f->preset.Set(*w1);
        return;
    case F_VALUES_OF:
    case F_PRESET_OF: {
        // Recovers the target tag from the line's own tag: "Values-Status" less its 7-character
        // prefix is "Status".
        StrRef tag(sd->tag.Text() + valuesPrefix.Length(), sd->tag.Length() - valuesPrefix.Length());
        if (sd->code == F_PRESET_OF)
            tag = StrRef(sd->tag.Text() + presetPrefix.Length(), sd->tag.Length() - presetPrefix.Length());
        if (!(f = Field(tag, e))) return;
        if (sd->code == F_VALUES_OF) {
            f->values.Set(*w0);
            return;
        }
        if (f->words != 1) {
            e->Set(MsgDmSpecEdit::MultiWordDefault) << f->tag;
            return;
        }
        // A value of several words arrives split: the preset is the line.
        StrBuf v;
        if (f->HasWords()) JoinWords(words, v);
        else v.Set(*w0);
        f->preset.Set(v);
        return;
    }
    case F_COMMENTS: target->SetComment(*w0); return;
    // Required and Readonly lines are ignored here; a field's option is taken only from the fifth
    // column of its Fields line.
    default: return;
    }
}

// --- EditSpecMgr -------------------------------------------------------------

EditSpecMgr::EditSpecMgr(Dm *d, DmCaller *c, DmSpecMsg *msg, int winGui, const StrPtr &key, Error *e)
    : DmSpecMgr(d, c, msg, winGui ? SPK_SPECW : SPK_SPEC, e) {
    // Keeps the first error. After any failure target may be null, and the other methods use it
    // untested.
    if (e->Test()) return;
    target = SpecKindByName(key, e);
    if (!target) return;
    if (msg && target->comment) msg->Message(*target->comment, &targetComment, e);
}

bool EditSpecMgr::MayCustomise(const StrPtr &key, Error *e) {
    if (key == "job") return true;
    // Tested before the tunable, so "spec.custom" cannot open these two. Other variants, such as
    // "changex", do follow the tunable.
    if (key == "clientx" || key == "client041") {
        e->Set(MsgDmSpecEdit::VariantNotEditable) << key;
        return false;
    }
    if (Tunables::Get(TN_SPEC_CUSTOM)) return true;
    e->Set(MsgDmSpecEdit::CustomNotAllowed) << key;
    return false;
}

SpecData *EditSpecMgr::MakeSpecData(bool, bool, Error *e) {
    // Left unparsed because Load parses it for display, while a submitted form adds its fields
    // itself; parsing here would give every field twice.
    auto t = std::make_unique<DmxSpec>(dm, StrRef(target->key), StrRef(target->definition), targetComment, e);
    if (e->Test()) return nullptr;
    // The data owns the target but only borrows the manager's spec, so it must not be used after
    // the manager is gone.
    return new EditSpecData(spec.get(), std::move(t));
}

void EditSpecMgr::Load(const StrPtr *, SpecData *data, Error *e) {
    auto *d = static_cast<EditSpecData *>(data);
    d->Target()->Parse(e);
    if (e->Test()) return;
    // The added lines go to the editor's spec, a separate object from the target even when the
    // target kind is "spec", so the loop does not grow what it walks.
    for (int i = 0; i < d->Target()->Count(); i++) d->AddFieldLines(*d->Target()->Get(i));
    name.Set(target->key);
}

void EditSpecMgr::Validate(SpecData *data, Error *e) {
    auto *d = static_cast<EditSpecData *>(data);
    // The command refuses these too; the callback's target comes back from
    // the client, so the rule is kept here where every save passes.
    if (!MayCustomise(StrRef(target->key), e)) return;

    // Decoded from the compiled-in text rather than the stored row, so earlier site changes never
    // count as built-in.
    Spec builtin;
    builtin.Decode(StrRef(target->definition), e);
    if (e->Test()) return;
    const DmxSpec &t = *d->Target();
    const int highBuiltin = target->highBuiltin;

    for (int i = 0; i < t.Count(); i++) {
        const SpecElem &f = *t.Get(i);
        for (int j = 0; j < i; j++) {
            const SpecElem &o = *t.Get(j);
            if (o.code == f.code) {
                e->Set(MsgDmSpecEdit::SameCode) << o.tag << f.tag;
                return;
            }
            if (o.tag == f.tag) {
                e->Set(MsgDmSpecEdit::SameTag) << StrNum(o.code) << StrNum(f.code);
                return;
            }
        }
        // Below the range is a range error even under the highest built-in
        // code, which is what the user needs to hear.
        if (f.code < target->lowCode) {
            e->Set(MsgDmSpecEdit::CodeRange)
                << StrNum(target->lowCode) << StrNum(target->highCode) << StrRef(target->key);
            return;
        }
        // Gaps in the built-in codes are closed to sites too: "branch" has no 305, which lies
        // under its highest built-in code 312, so a field numbered 305 is refused.
        if (f.code <= highBuiltin && !builtin.Find(f.code)) {
            e->Set(MsgDmSpecEdit::BuiltinChanged) << StrNum(f.code);
            return;
        }
        // A semicolon separates attributes in the definition text, so a preset holding one would
        // not survive being encoded and decoded.
        if (strchr(f.preset.Text(), ';')) {
            e->Set(MsgDmSpecEdit::PresetSemicolon) << f.tag;
            return;
        }
        bool needsPreset = f.opt == SDO_DEFAULT || f.opt == SDO_ONCE || f.opt == SDO_ALWAYS || f.opt == SDO_KEY;
        // Built-in fields are exempt: Subgroups of "group", code 404, has opt:default and no
        // preset, and passes because 404 is not above 409.
        if (f.code > highBuiltin && needsPreset && f.preset.IsEmpty()) {
            e->Set(MsgDmSpecEdit::NeedsPreset) << f.tag << f.OptName();
            return;
        }
        // Codes above 9999 are the site's own, outside every kind's range.
        if (f.code > target->highCode && f.code <= 9999) {
            e->Set(MsgDmSpecEdit::CodeRange)
                << StrNum(target->lowCode) << StrNum(target->highCode) << StrRef(target->key);
            return;
        }
    }
    // The loop above sees only fields that are present; this one finds built-in fields that were
    // removed or redefined. For "job" only code 101 is held to this.
    for (int i = 0; i < builtin.Count(); i++) {
        const SpecElem &b = *builtin.Get(i);
        if (b.code > highBuiltin) continue;
        const SpecElem *f = t.Find(b.code);
        if (!f || !f->Same(b)) {
            e->Set(MsgDmSpecEdit::BuiltinChanged) << StrNum(b.code);
            return;
        }
    }
    name.Set(target->key);
}

int EditSpecMgr::Save(SpecData *data, Error *e) {
    auto *d = static_cast<EditSpecData *>(data);
    DmxSpec &t = *d->Target();
    // Unchanged against what is in force (stored or built-in): nothing to
    // write, so the first unchanged save stores no copy of the built-in.
    Spec now;
    now.Decode(t.Text(), e);
    if (e->Test()) return 0;
    bool changed = !SameFields(t, now) || !(t.GetComment() == t.CommentText());
    // Store compares with the stored rows itself and may still find nothing to write, so its
    // answer replaces the first one.
    if (changed) changed = t.Store(e);
    if (e->Test()) return 0;
    e->Set(changed ? MsgDmSpecEdit::Saved : MsgDmSpecEdit::NotChanged) << StrRef(target->key);
    return changed;
}

int EditSpecMgr::Delete(const StrPtr *, bool, Error *e) {
    // Loading is enough to know whether stored rows exist, so the definition is not parsed.
    DmxSpec t(dm, StrRef(target->key), StrRef(target->definition), targetComment, e);
    if (e->Test()) return 0;
    if (!t.IsCustomised()) {
        e->Set(MsgDmSpecEdit::NotDefined) << StrRef(target->key);
        return 0;
    }
    t.Remove(e);
    if (e->Test()) return 0;
    e->Set(MsgDmSpecEdit::Deleted) << StrRef(target->key);
    // No Validate runs before a delete, so the name is set here.
    name.Set(target->key);
    return 1;
}

void EditSpecMgr::ExtraTags(StrDict *reply) {
    // Goes by type name, so every variant of a kind would get the same tags. The tags announced
    // are not fields of the built-in definitions.
    StrRef type(target->typeName);
    if (type == "user") {
        reply->SetVar(StrRef("extraTag"), 0, StrRef("passwordChange"));
        reply->SetVar(StrRef("extraTagType"), 0, StrRef("date"));
    } else if (type == "stream") {
        reply->SetVar(StrRef("extraTag"), 0, StrRef("firmerThanParent"));
        reply->SetVar(StrRef("extraTagType"), 0, StrRef("word"));
    }
}

const StrPtr *EditSpecMgr::SpecText() {
    // With the per-field lines added on Load.
    spec->Encode(specText);
    // A member holds the text, so the pointer outlives the call; the next call overwrites it.
    return &specText;
}
