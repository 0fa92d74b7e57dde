// Body forms: field texts kept as body rows, their presets and read-only
// rules.
#include "dm/forms/dmjobbody.h"

#include <algorithm>
#include <ctime>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/ident/msgdmident.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "support/strarray.h"

namespace {

// The trailing newline is part of the text that a $blank or %blank% preset puts in the field.
const char *const BlankText = "<enter description here>\n";

// A date field keeps its seconds in the body, 12 digits.
bool IsDate(const SpecElem *f) { return f && f->type == SDT_DATE; }

// Matches the placeholder with or without its final newline, because a text can come back from the
// form in either shape. Nothing else counts as blank, not even an empty value.
bool IsBlank(const StrPtr &v) { return v == BlankText || v == "<enter description here>"; }

}   // namespace

// --- BodyDict ----------------------------------------------------------------------

BodyDict::BodyDict() : now((int)time(nullptr)) {}

// A name not listed here leaves out empty and raises no error. The old and action texts stay empty
// unless the caller fills them; ApplyPresets does so, LoadDefaults does not.
void BodyDict::Var(const StrPtr &name, StrBuf &out) const {
    out.Clear();
    if (name == "n") out.Set("\n");
    else if (name == "blank" || name == "$blank") out.Set(BlankText);
    else if (name == "user" || name == "$user") out.Set(user);
    else if (name == "date" || name == "$now") out.Set(DmvFmtDate(now));
    else if (name == "day") out.Set(DmvFmtDateDay(now));
    else if (name == "old") out.Set(old);
    else if (name == "action") out.Set(action);
}

// A preset starting with '$' is looked up whole, so nothing may follow the name: "$user" gives the
// user, "$user x" gives an empty text. In any other preset each %name% is replaced in place: "by
// %user%%n%" for user ann becomes "by ann" and a newline.
void BodyDict::Expand(const StrPtr &preset, StrBuf &out) const {
    if (preset.Text()[0] == '$') {
        Var(preset, out);
        return;
    }
    out.Clear();
    const char *p = preset.Text(), *end = p + preset.Length();
    while (p < end) {
        const char *pc = std::find(p, end, '%');
        out.Append(p, (int)(pc - p));
        if (pc == end) break;
        const char *close = std::find(pc + 1, end, '%');
        // An unpaired '%' is kept with the rest of the text, so "50% done" comes out unchanged.
        if (close == end) {
            out.Append(pc, (int)(end - pc));
            break;
        }
        StrBuf n, v;
        n.Set(pc + 1, (int)(close - pc - 1));
        Var(n, v);
        out.Append(v);
        p = close + 1;
    }
}

// --- BodyMgr -----------------------------------------------------------------------

void BodyMgr::PresetValue(const SpecElem *f, const BodyDict &p, StrBuf &out, Error *e) {
    StrBuf pre;
    f->GetPreset(pre);
    p.Expand(pre, out);
    // The preset expands to a readable date, which is parsed back to the stored form of 12 digits
    // so that it compares equal, as text, with body values. An empty result is left empty instead
    // of being parsed. The caller must test e before using out.
    if (IsDate(f) && !out.IsEmpty()) {
        int t = 0;
        DmvParseDate(t, out, e);
        out.Set(FmtZeroPad12(t));
    }
}

void BodyMgr::LoadDefaults(BodySpecData &d, Error *e) {
    // The time is taken once, when the dictionary is built, so all date fields filled in this pass
    // agree.
    BodyDict p;
    if (caller) p.user.Set(caller->user.USuser);
    for (int i = 0; i < spec->Count(); i++) {
        SpecElem *f = spec->Get(i);
        if (f->opt != SDO_DEFAULT && f->opt != SDO_REQUIRED && f->opt != SDO_ALWAYS && f->opt != SDO_ONCE) continue;
        // A value that is already there wins over the preset.
        if (d.Field(f->code)) continue;
        StrBuf v;
        Error pe;
        PresetValue(f, p, v, &pe);
        if (pe.Test()) {
            *e = pe;
            e->Set(MsgJobForm::PresetsUnusable);
            return;
        }
        if (!v.IsEmpty()) d.SetField(f->code, v);
    }
}

// False means either an error or no rows, so callers that care must test e. On an error the body
// and stored values are left as they were.
bool BodyMgr::ReadBody(const StrPtr &key, BodySpecData &d, Error *e) {
    DbArray rows(*GetSchemas().bodText);
    dm->GetBody(type, key, rows, e);
    if (e->Test()) return false;
    d.body.clear();
    for (int i = 0; i < rows.Count(); i++) {
        const auto *r = (const DmrBodText *)rows.Get(i);
        d.SetField(r->BTattr, r->BTtext);
    }
    // This snapshot is what ApplyPresets compares against and what WriteBody passes on as the old
    // rows.
    d.stored = d.body;
    return rows.Count() > 0;
}

// Hands PutBody both the old rows, from stored, and the new ones, from body. So stored must match
// the database by now, which ReadBody or ApplyPresets sees to.
void BodyMgr::WriteBody(BodySpecData &d, Error *e) {
    DbArray before(*GetSchemas().bodText), after(*GetSchemas().bodText);
    const StrPtr &key = d.FormName();
    auto fill = [&](DbArray &a, const std::vector<BodySpecData::Value> &vals) {
        std::vector<BodySpecData::Value> sorted = vals;
        std::sort(sorted.begin(), sorted.end(), [](const auto &x, const auto &y) { return x.code < y.code; });
        for (const auto &v : sorted) {
            DmrBodText r;
            r.BTkey.Set(key);
            r.BTattr = v.code;
            r.BTtext.Set(v.text);
            a.Put(&r, e);
        }
    };
    fill(before, d.stored);
    fill(after, d.body);
    if (e->Test()) return;
    dm->PutBody(type, &before, &after, e);
}

void BodyMgr::ApplyPresets(BodySpecData &d, const StrPtr *action, Error *e) {
    if (d.exists) {
        // ReadBody overwrites both body and stored, so the submitted values are set aside and put
        // back. They are restored before the error test, so a failed read does not lose them.
        std::vector<BodySpecData::Value> mine = d.body;
        ReadBody(d.FormName(), d, e);
        d.body = mine;
        if (e->Test()) return;
    } else {
        d.stored.clear();
    }
    // An existing form is changed when any value differs from the stored
    // body.
    if (d.exists && !d.changed) {
        // Comparing position by position works because SetField keeps both lists in code order.
        if (d.body.size() != d.stored.size()) d.changed = true;
        for (size_t i = 0; !d.changed && i < d.body.size(); i++)
            if (d.body[i].code != d.stored[i].code || !(d.body[i].text == d.stored[i].text)) d.changed = true;
    }
    auto storedValue = [&](int code) -> const StrBuf * {
        for (const auto &v : d.stored)
            if (v.code == code) return &v.text;
        return nullptr;
    };
    BodyDict p;
    if (caller) p.user.Set(caller->user.USuser);
    if (action) p.action.Set(*action);
    if (!d.force) {
        for (int i = 0; i < spec->Count() && !e->Test(); i++) {
            SpecElem *f = spec->Get(i);
            const StrBuf *cur = d.Field(f->code);
            const StrBuf *was = storedValue(f->code);
            if (!f->IsText() && f->opt == SDO_ONCE && d.exists && was) {
                // A set-once field that was left out of the form is not an error: its stored value
                // is put back below. Only a different value is refused.
                if (cur && !(*cur == *was)) {
                    StrBuf shown(IsDate(f) ? StrRef(DmvFmtDate((int)was->Atoi64())) : StrRef(*was));
                    e->Set(MsgJobForm::ReadOnlyOnce) << f->tag << shown;
                    return;
                }
                // was points into stored, not body, so changing body here cannot invalidate it.
                d.SetField(f->code, *was);
                continue;
            }
            // The user may not edit an always-set field, but may leave it as it was or omit it;
            // either way the preset below then replaces it.
            if (!f->IsText() && f->opt == SDO_ALWAYS && d.changed && was && cur && !(*cur == *was)) {
                StrBuf shown(IsDate(f) ? StrRef(DmvFmtDate((int)was->Atoi64())) : StrRef(*was));
                e->Set(MsgDmIdent::ReadOnlyAlways) << f->tag << shown;
                return;
            }
            if ((f->opt == SDO_ALWAYS && d.changed) || (f->opt == SDO_ONCE && !d.exists)) {
                // Copied now, since the DropField or SetField below can move the values cur points
                // into.
                p.old.Set(cur ? StrRef(*cur) : StrRef(""));
                StrBuf v;
                PresetValue(f, p, v, e);
                if (e->Test()) break;
                if (v.IsEmpty()) d.DropField(f->code);
                else d.SetField(f->code, v);
            }
        }
        if (e->Test()) {
            if (e->GetId(0) && !e->CheckId(MsgDmIdent::ReadOnlyAlways) && !e->CheckId(MsgJobForm::ReadOnlyOnce))
                e->Set(MsgJobForm::PresetsUnusable);
            return;
        }
    }
    // This check runs even when force skipped the presets above. Optional fields may keep the
    // placeholder, and a field with no value passes.
    for (int i = 0; i < spec->Count(); i++) {
        SpecElem *f = spec->Get(i);
        if (f->opt == SDO_OPTIONAL) continue;
        StrBuf pre;
        f->GetPreset(pre);
        if (!(pre == "$blank")) continue;
        const StrBuf *cur = d.Field(f->code);
        if (cur && IsBlank(*cur)) {
            e->Set(MsgJobForm::FieldBlank) << f->tag;
            return;
        }
    }
}

// --- BodySpecData ---------------------------------------------------------------

const StrBuf *BodySpecData::Field(int code) const {
    // The pointer returned is into body and is good only until a field is added or dropped.
    for (const Value &v : body)
        if (v.code == code) return &v.text;
    return nullptr;
}

void BodySpecData::SetField(int code, const StrPtr &text) {
    for (Value &v : body)
        if (v.code == code) {
            v.text.Set(text);
            return;
        }
    Value v{code, StrBuf(text)};
    // Inserting at the lower bound keeps body in ascending code order: adding 103 to 101, 102, 105
    // puts it before 105.
    auto at = std::lower_bound(body.begin(), body.end(), code, [](const Value &a, int c) { return a.code < c; });
    body.insert(at, std::move(v));
}

void BodySpecData::DropField(int code) {
    body.erase(std::remove_if(body.begin(), body.end(), [code](const Value &v) { return v.code == code; }), body.end());
}

bool BodySpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    const StrBuf *t = Field(sd->code);
    if (!t) return false;
    if (sd->IsList()) {
        // One entry per line.
        const char *p = t->Text(), *end = p + t->Length();
        // Finds the entry by walking the lines from the start. "a\nb\n" gives a for 0, b for 1 and
        // false for 2, as the final newline starts no further entry; an empty line in the middle
        // does count as one.
        for (int i = 0; p < end; i++) {
            const char *nl = std::find(p, end, '\n');
            if (i == x) {
                StrBuf line;
                line.Set(p, (int)(nl - p));
                if (sd->HasWords()) {
                    Error we;
                    // A line that cannot be split is shown whole as one word, and the split error
                    // is dropped.
                    if (!SplitWords(line, words, &we)) words.Put(line);
                } else {
                    words.Put(line);
                }
                return true;
            }
            p = nl + (nl < end ? 1 : 0);
        }
        return false;
    }
    // A field that is not a list has the single entry 0, so a higher index ends the caller's walk.
    if (x) return false;
    if (IsDate(sd)) {
        words.Put(DmvFmtDate((int)t->Atoi64()));
    } else if (sd->HasWords()) {
        Error we;
        if (!SplitWords(*t, words, &we)) words.Put(*t);
    } else {
        words.Put(*t);
    }
    return words.Count() > 0;
}

void BodySpecData::SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) {
    StrBuf v;
    if (sd->HasWords()) JoinWords(words, v);
    else if (words.Count()) v.Set(*words.Get(0));
    if (IsDate(sd)) {
        int t = 0;
        DmvParseDate(t, v, e);
        // A date that does not parse leaves the field's former value in place.
        if (e->Test()) return;
        v.Set(FmtZeroPad12(t));
    }
    const StrBuf *cur = Field(sd->code);
    // Entry 0 replaces the old value and later ones are appended, so entries must arrive in order
    // from 0. Setting a, then b, gives "a\nb".
    if (sd->IsList() && cur && x > 0) {
        StrBuf joined(*cur);
        joined << "\n" << v;
        SetField(sd->code, joined);
        return;
    }
    SetField(sd->code, v);
}
