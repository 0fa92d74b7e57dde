/*
 * Reads and writes field specifications and the forms they describe. Spec::Decode turns a
 * definition such as Tag;code:1;type:text;; into SpecElem objects, and Encode writes them back in
 * the item order each element recorded. Format and ParseForm convert between form text and stored
 * values, which they reach through SpecData's GetLine, SetLine and SetComment. Those split or join
 * words and pass them to GetValue and SetValue, whose defaults go on to Get and Set, so a kind of
 * data can override either pair. SpecDataTable keeps the values in a dictionary.
 */
#include "support/spec.h"

#include <cstring>

#include "support/errorlog.h"

namespace {

// The position of a word is the number stored in the element: SetWord stores the index and
// TypeName and its siblings read it back, so the order must follow the enumerators.
const char *const typeNames[] = {"word", "wlist", "select", "line", "llist", "date", "text", "bulk"};
const char *const optNames[] = {"optional", "default", "required", "once", "always", "key"};
const char *const fmtNames[] = {"normal", "L", "R", "I", "C"};
const char *const openNames[] = {"none", "isolate", "propagate"};

// N is deduced from the table, so a word added there is found without a length to update here.
template <size_t N>
int Lookup(const char *const (&names)[N], const StrPtr &name) {
    for (size_t i = 0; i < N; i++)
        if (name == names[i]) return (int)i;
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Decimal digits only, within int.
bool ParseNumber(const StrPtr &s, int &out) {
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow. On a refusal out keeps its value.
    if (s.IsEmpty() || s.Length() > 9) return false;
    int v = 0;
    for (int i = 0; i < s.Length(); i++) {
        char c = s.Text()[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Decides whether JoinWords must quote a word. Unquoted, an empty word would vanish, a blank would
// split the word and a "#" would start a comment when the line is read back.
bool NeedsQuotes(const StrPtr &w) {
    if (w.IsEmpty()) return true;
    for (int i = 0; i < w.Length(); i++) {
        char c = w.Text()[i];
        if (IsBlank(c) || c == '"' || c == '#' || c == '\n' || c == '\r') return true;
    }
    return false;
}

// Position of a comment start ("#", or "##" when wantDouble) outside
// double quotes, or -1.
int FindComment(const StrPtr &line, bool wantDouble) {
    // A doubled quote inside a quoted word toggles this twice and leaves it unchanged, so the
    // escape that SplitWords knows needs no case here.
    bool quoted = false;
    for (int i = 0; i < line.Length(); i++) {
        char c = line.Text()[i];
        if (c == '"') quoted = !quoted;
        else if (c == '#' && !quoted) {
            if (!wantDouble) return i;
            if (i + 1 < line.Length() && line.Text()[i + 1] == '#') return i;
        }
    }
    return -1;
}

// A value of a one-line field or a list entry: a newline inside would
// start a line of its own (a new field) when the text is read back.
void AppendOneLine(StrBuf &out, const StrPtr &v) {
    for (int i = 0; i < v.Length(); i++) {
        char c = v.Text()[i];
        out.Extend(c == '\n' ? ' ' : c);
    }
}

// The result is a view into s, not a copy, and lasts only as long as the text it was cut from.
StrRef Trim(const StrPtr &s) {
    const char *b = s.Text(), *e = s.Text() + s.Length();
    while (b < e && (IsBlank(*b) || *b == '\r')) b++;
    while (e > b && (IsBlank(e[-1]) || e[-1] == '\r')) e--;
    return StrRef(b, (int)(e - b));
}

}   // namespace

// --- SpecElem --------------------------------------------------------------

const char *SpecElem::TypeName(int t) { return t >= 0 && t <= SDT_BULK ? typeNames[t] : "word"; }
// The range test comes before the index, so a number outside the enumeration gives the first word
// of the table.
const char *SpecElem::OptName(int o) { return o >= 0 && o <= SDO_KEY ? optNames[o] : "optional"; }
const char *SpecElem::FmtName(int f) { return f >= 0 && f <= SDF_COMMENT ? fmtNames[f] : "normal"; }
const char *SpecElem::OpenName(int o) { return o >= 0 && o <= SDO_PROPAGATE ? openNames[o] : "none"; }

namespace {

// Looks a word up in a field's table and stores its index; an unknown
// word reports `msg` with the word and the field's tag.
template <size_t N>
bool SetWord(const char *const (&names)[N], const StrPtr &name, const ErrorId &msg, const StrPtr &tag, int &field,
             Error *e) {
    // Looked up into v first, so an unknown word leaves the field as it was.
    int v = Lookup(names, name);
    if (v < 0) {
        e->Set(msg) << name << tag;
        return false;
    }
    field = v;
    return true;
}

}   // namespace

bool SpecElem::SetType(const StrPtr &name, Error *e) {
    return SetWord(typeNames, name, MsgSpec::UnknownType, tag, type, e);
}
bool SpecElem::SetOpt(const StrPtr &name, Error *e) {
    return SetWord(optNames, name, MsgSpec::UnknownOption, tag, opt, e);
}
bool SpecElem::SetFmt(const StrPtr &name, Error *e) {
    return SetWord(fmtNames, name, MsgSpec::UnknownOption, tag, fmt, e);
}
bool SpecElem::SetOpen(const StrPtr &name, Error *e) {
    return SetWord(openNames, name, MsgSpec::UnknownOption, tag, open, e);
}

// Picks one entry of the preset. Only a select field splits it: with open,fix/closed a null name
// gives open and the name fix gives closed. For other types the whole preset belongs to the null
// name. When nothing fits, out is left empty.
void SpecElem::GetPreset(StrBuf &out, const char *name) const {
    out.Clear();
    if (type != SDT_SELECT) {
        if (!name) out.Set(preset);
        return;
    }
    int nlen = name ? (int)strlen(name) : 0;
    const char *p = preset.Text(), *end = preset.End();
    while (p < end) {
        const char *q = p;
        while (q < end && *q != ',') q++;
        StrRef entry(p, (int)(q - p));
        const char *slash = (const char *)memchr(entry.Text(), '/', (size_t)entry.Length());
        if (!name && !slash) {
            out.Set(entry);
            return;
        }
        // The lengths are compared first, so the name must equal the whole part before the slash
        // and memcmp stays inside the entry.
        if (name && slash && slash - entry.Text() == nlen && !memcmp(entry.Text(), name, (size_t)nlen)) {
            out.Set(slash + 1, (int)(entry.End() - slash - 1));
            return;
        }
        p = q < end ? q + 1 : end;
    }
}

// Looks for the value in the slash-separated list and, on a match, overwrites the caller's buffer
// with the list's own spelling. Other types, and a select field without a list, accept any value.
bool SpecElem::CheckValue(StrBuf &value) const {
    if (type != SDT_SELECT || values.IsEmpty()) return true;
    const char *p = values.Text(), *end = values.End();
    for (;;) {
        const char *q = p;
        while (q < end && *q != '/') q++;
        StrRef v(p, (int)(q - p));
        if (v.Length() == value.Length() && !StrPtr::CCompareN(v.Text(), value.Text(), v.Length())) {
            value.Set(StrBuf(v));   // v points into values, not into value
            return true;
        }
        // Tested after the comparison, because the last entry has no slash behind it and must
        // still be compared.
        if (q >= end) return false;
        p = q + 1;
    }
}

// Leaves out fmt, seq, len, maxWords, preset and the item order, so elements that differ only in
// those count as the same.
bool SpecElem::Same(const SpecElem &o) const {
    return tag == o.tag && code == o.code && hasCode == o.hasCode && type == o.type && opt == o.opt &&
           words == o.words && values == o.values && open == o.open;
}

// Applies one item and notes its kind in order, which Encode replays. rq and ro are handed back as
// flags because their meaning depends on the pair; Decode settles it when the field ends.
bool SpecElem::DecodeItem(const StrPtr &item, bool &rq, bool &ro, bool &explicitOpt, Error *e) {
    if (item == "rq") {
        rq = true;
        order.push_back(I_RQ);
        return true;
    }
    if (item == "ro") {
        ro = true;
        order.push_back(I_RO);
        return true;
    }
    // Only the first colon separates, so a value may contain more of them.
    const char *colon = (const char *)memchr(item.Text(), ':', (size_t)item.Length());
    if (!colon) {
        e->Set(MsgSpec::UnknownOption) << item << tag;
        return false;
    }
    StrRef key(item.Text(), (int)(colon - item.Text()));
    StrRef val(colon + 1, (int)(item.End() - colon - 1));
    int n = 0;
    // The field and the order change only after the number has parsed.
    auto number = [&](int &field, Item it) {
        if (!ParseNumber(val, n)) {
            e->Set(MsgSpec::UnknownOption) << item << tag;
            return false;
        }
        field = n;
        order.push_back(it);
        return true;
    };
    if (key == "code") {
        if (!number(code, I_CODE)) return false;
        // Tells a field with code 0 from one that has no code.
        hasCode = true;
        return true;
    }
    if (key == "len") return number(len, I_LEN);
    if (key == "seq") return number(seq, I_SEQ);
    if (key == "words") return number(words, I_WORDS);
    if (key == "maxwords") return number(maxWords, I_MAXWORDS);
    if (key == "type") {
        // Noted before the word is checked; if the check fails, Decode discards the elements, this
        // entry included.
        order.push_back(I_TYPE);
        return SetType(val, e);
    }
    if (key == "fmt") {
        order.push_back(I_FMT);
        return SetFmt(val, e);
    }
    if (key == "open") {
        order.push_back(I_OPEN);
        return SetOpen(val, e);
    }
    if (key == "opt") {
        order.push_back(I_OPT);
        // An opt item outranks rq and ro wherever it stands among the field's items, since finish
        // looks at the flags only without it.
        explicitOpt = true;
        return SetOpt(val, e);
    }
    if (key == "val") {
        values.Set(val);
        order.push_back(I_VAL);
        return true;
    }
    if (key == "pre") {
        preset.Set(val);
        order.push_back(I_PRE);
        return true;
    }
    e->Set(MsgSpec::UnknownOption) << item << tag;
    return false;
}

// Writes the items in the order they were decoded but with their current values, then the
// attributes that differ from their defaults and were not covered by that order.
void SpecElem::Encode(StrBuf &out) const {
    out.Append(tag);
    out.Extend(';');
    bool done[I_OPEN + 1] = {};
    // What the flags written so far decode to, to tell whether the opt
    // still needs its own item.
    bool rq = false, ro = false, optItem = false;
    auto put = [&](Item it) {
        // An item repeated in the definition is written once, at its first place.
        if (done[it]) return;
        done[it] = true;
        switch (it) {
        case I_CODE:
            if (hasCode) out << "code:" << code << ";";
            break;
        case I_TYPE: out << "type:" << TypeName() << ";"; break;
        case I_OPT:
            out << "opt:" << OptName() << ";";
            optItem = true;
            break;
        case I_RQ:
            // The item may have lost its meaning since decoding, for instance through SetOpt. rq
            // records only what was really written, for the comparison further down.
            if (IsRequired()) {
                out << "rq;";
                rq = true;
            }
            break;
        case I_RO:
            if (IsReadOnly()) {
                out << "ro;";
                ro = true;
            }
            break;
        case I_FMT: out << "fmt:" << FmtName() << ";"; break;
        case I_SEQ: out << "seq:" << seq << ";"; break;
        case I_LEN: out << "len:" << len << ";"; break;
        case I_WORDS: out << "words:" << words << ";"; break;
        case I_MAXWORDS: out << "maxwords:" << maxWords << ";"; break;
        case I_VAL: out << "val:" << values << ";"; break;
        case I_PRE: out << "pre:" << preset << ";"; break;
        case I_OPEN: out << "open:" << OpenName() << ";"; break;
        }
    };
    for (Item it : order) put(it);

    // Attributes set since decoding (or on a new field), in one order.
    if (!done[I_CODE] && hasCode) put(I_CODE);
    if (!done[I_TYPE] && type != SDT_WORD) put(I_TYPE);
    // This is the opt a reader would derive from the text so far: an opt item decides alone,
    // otherwise rq and ro combine as in Decode. If it equals the element's opt, nothing needs
    // adding.
    int flagged = optItem ? opt : rq && ro ? SDO_KEY : rq ? SDO_REQUIRED : ro ? SDO_ALWAYS : SDO_OPTIONAL;
    if (flagged != opt) {
        // With neither flag written, required, always and key can be expressed through rq and ro.
        // Any other value, or a flag already written that no longer tells the whole story, takes
        // an opt item, which outranks the flags on reading.
        if (!optItem && !rq && !ro && (opt == SDO_REQUIRED || opt == SDO_ALWAYS || opt == SDO_KEY)) {
            if (IsRequired()) out << "rq;";
            if (opt != SDO_REQUIRED) out << "ro;";
        } else {
            done[I_OPT] = false;
            put(I_OPT);
        }
    }
    if (!done[I_FMT] && fmt != SDF_NORMAL) put(I_FMT);
    if (!done[I_SEQ] && seq != 0) put(I_SEQ);
    if (!done[I_LEN] && len != 0) put(I_LEN);
    // One word is the default here, not zero.
    if (!done[I_WORDS] && words != 1) put(I_WORDS);
    if (!done[I_MAXWORDS] && maxWords != 0) put(I_MAXWORDS);
    if (!done[I_VAL] && !values.IsEmpty()) put(I_VAL);
    if (!done[I_PRE] && !preset.IsEmpty()) put(I_PRE);
    if (!done[I_OPEN] && open != SDO_NOTOPEN) put(I_OPEN);
}

// --- Spec ------------------------------------------------------------------

Spec::Spec(const char *def, const char *cmt, Error *e) {
    if (cmt) comment.Set(cmt);
    Decode(StrRef(def ? def : ""), e);
}

// The index is taken before the push, so it is the field's position, and ParseForm uses it to find
// the field's counter. The returned pointer survives later additions because the vector holds
// owning pointers rather than the elements themselves.
SpecElem *Spec::Add(const StrPtr &tag) {
    auto el = std::make_unique<SpecElem>();
    el->tag.Set(tag);
    el->index = Count();
    elems.push_back(std::move(el));
    return elems.back().get();
}

// The first item of a field is its tag, the following ones are attributes, and an empty item
// closes the field: A;code:5;rq;;B;; gives a required field A with code 5 and a plain field B.
// When an item is refused, no elements are left at all.
void Spec::Decode(const StrPtr &def, Error *e) {
    elems.clear();
    definition.Set(def);
    shortEnd = false;
    // Reset together with elems, as it may point to an element just destroyed.
    shortLast = nullptr;

    SpecElem *cur = nullptr;
    bool rq = false, ro = false, explicitOpt = false;
    auto finish = [&] {
        // Settled at the end of the field because rq and ro may come in either order. rq alone
        // means required, ro alone always, and both together key.
        if (cur && !explicitOpt && (rq || ro)) cur->opt = rq && ro ? SDO_KEY : rq ? SDO_REQUIRED : SDO_ALWAYS;
        cur = nullptr;
        rq = ro = explicitOpt = false;
    };

    const char *p = definition.Text(), *end = definition.End();
    bool endedItem = false;   // the last item read ended with ";"
    while (p < end) {
        const char *q = p;
        while (q < end && *q != ';') q++;
        StrRef item(p, (int)(q - p));
        endedItem = q < end;
        p = q < end ? q + 1 : end;
        // Further semicolons after a closed field also end up here, where finish has no field to
        // work on, so they add nothing.
        if (item.IsEmpty()) {
            finish();   // ";;" ends the field
            continue;
        }
        if (!cur) {
            cur = Add(item);
            continue;
        }
        if (!cur->DecodeItem(item, rq, ro, explicitOpt, e)) {
            elems.clear();
            return;
        }
    }
    if (cur) {
        // The last field ended with one ";" (or none): remembered so that
        // the text encodes back the same.
        shortEnd = endedItem;
        shortLast = cur;
        finish();
    }
}

void Spec::Encode(StrBuf &out) const {
    out.Clear();
    for (auto &el : elems) {
        el->Encode(out);
        // The items end with ";" themselves, so one more closes the field. A definition that ended
        // in A;code:1; keeps its single ";", but once another field has been added behind A the
        // test against elems.back() fails and the separator is written.
        if (!(shortEnd && el.get() == shortLast && el == elems.back())) out.Extend(';');
    }
}

// Returns the first field with this code. Pass a null e to look without reporting a failure.
SpecElem *Spec::Find(int code, Error *e) const {
    for (auto &el : elems)
        if (el->hasCode && el->code == code) return el.get();
    if (e) e->Set(MsgSpec::NoSuchCode);
    return nullptr;
}

// The lengths must agree before CCompareN runs, so a tag that is only the beginning of another
// does not match it. A null e keeps a failed lookup quiet.
SpecElem *Spec::FindTag(const StrPtr &tag, Error *e) const {
    for (auto &el : elems)
        if (el->tag.Length() == tag.Length() && !StrPtr::CCompareN(el->tag.Text(), tag.Text(), tag.Length()))
            return el.get();
    if (e) { e->Set(MsgSpec::UnknownField) << tag; }
    return nullptr;
}

// Fields come out in the order of the spec, and one for which GetLine has no value is left out
// together with its tag.
void Spec::Format(SpecData *data, StrBuf &out) const {
    out.Clear();
    if (!comment.IsEmpty()) {
        // Every line of the header is a comment line, whatever the text.
        const char *p = comment.Text(), *end = comment.End();
        while (p < end) {
            const char *q = (const char *)memchr(p, '\n', (size_t)(end - p));
            if (!q) q = end;
            // Empty lines stay empty, and a line that already starts with "#" gets no second mark.
            if (q > p && *p != '#') out.Append("# ");
            out.Append(p, (int)(q - p));
            out.Extend('\n');
            p = q < end ? q + 1 : end;
        }
        out.Extend('\n');
    }
    for (auto &up : elems) {
        SpecElem *el = up.get();
        if (!el->IsList() && !el->IsText()) {
            const char *cmt = nullptr;
            // v and cmt must be written out before GetLine is called again, since the next call
            // reuses their storage.
            StrPtr *v = data->GetLine(el, 0, &cmt);
            if (!v) continue;
            out << el->tag << ":\t";
            AppendOneLine(out, *v);
            if (cmt) {
                out << "\t# ";
                AppendOneLine(out, StrRef(cmt));
            }
            out << "\n\n";
            continue;
        }
        if (el->IsText()) {
            const char *cmt = nullptr;
            StrPtr *v = data->GetLine(el, 0, &cmt);
            if (!v) continue;
            out << el->tag << ":\n";
            // The leading tab keeps a text line that looks like a tag or a comment from being read
            // as one, and ParseForm takes it off again. An empty line becomes a lone tab, which is
            // read back as an empty line of the text.
            const char *p = v->Text(), *end = v->End();
            while (p < end) {
                const char *q = (const char *)memchr(p, '\n', (size_t)(end - p));
                if (!q) q = end;
                out.Extend('\t');
                out.Append(p, (int)(q - p));
                out.Extend('\n');
                p = q < end ? q + 1 : end;
            }
            out.Extend('\n');
            continue;
        }
        // Lists: one entry a line.
        bool any = false;
        // The first index without a value ends the list, so entries must be numbered from 0
        // without gaps.
        for (int x = 0;; x++) {
            const char *cmt = nullptr;
            StrPtr *v = data->GetLine(el, x, &cmt);
            if (!v) break;
            // The tag waits for the first entry, so an empty list leaves no trace in the form.
            if (!any) out << el->tag << ":\n";
            any = true;
            out.Extend('\t');
            AppendOneLine(out, *v);
            if (cmt) {
                // An empty value here means a comment on a line of its own, so no blank is put
                // before the "##".
                if (el->fmt == SDF_COMMENT) out << (v->IsEmpty() ? "" : " ") << "##";
                else out << "\t# ";
                AppendOneLine(out, StrRef(cmt));
            }
            out.Extend('\n');
        }
        if (any) out.Extend('\n');
    }
}

// A line that starts in the first column names a field, indented lines continue it, and lines with
// "#" in the first column are skipped. The lambdas below share cur, body and the counts. The loop
// stops once e is set, but values read before that have already been handed to data. Without
// validate, neither select values nor required fields are checked.
void Spec::ParseForm(const StrPtr &text, SpecData *data, Error *e, bool validate) {
    // No stored value can hold a NUL; a form with one is refused whole
    // rather than cut. The field is the last tag line above it.
    if (const char *nul = (const char *)memchr(text.Text(), 0, (size_t)text.Length())) {
        StrBuf field;
        for (const char *line = text.Text(); line < nul;) {
            // Both searches stop at the NUL, so a tag cut off before its colon is not taken and
            // the report names the tag before it, or an empty one if there was none.
            const char *eol = (const char *)memchr(line, '\n', (size_t)(nul - line));
            const char *colon = (const char *)memchr(line, ':', (size_t)((eol ? eol : nul) - line));
            if (*line != '\t' && *line != ' ' && *line != '#' && colon) field.Set(line, (int)(colon - line));
            line = eol ? eol + 1 : nul;
        }
        e->Set(MsgSpec::EmbeddedNul) << field;
        return;
    }
    // Values set per field; a kind's data may add fields as it reads.
    std::vector<int> counts(elems.size(), 0);
    auto count = [&](const SpecElem *el) -> int & {
        // Makes room for a field added since the form was started. A resize can move the numbers,
        // so a reference obtained from count must not be kept while a newer field is counted for
        // the first time.
        if ((size_t)el->index >= counts.size()) counts.resize((size_t)el->index + 1, 0);
        return counts[(size_t)el->index];
    };
    SpecElem *cur = nullptr;
    StrBuf body;            // text field collected so far
    int pendingBlank = 0;   // empty lines not yet known to be inside the text

    auto setLine = [&](SpecElem *el, const StrPtr &value) {
        int &n = count(el);
        // A single field accepts one value. For a list, n is also the index under which the next
        // entry is stored.
        if (!el->IsList() && n > 0) {
            e->Set(MsgSpec::TooManyEntries) << el->tag;
            return;
        }
        // Copied because CheckValue may replace the text with the spelling from the list.
        StrBuf v(value);
        if (validate && el->type == SDT_SELECT && !el->CheckValue(v)) {
            e->Set(MsgSpec::NotOneOf) << el->tag << el->values;
            return;
        }
        data->SetLine(el, n, &v, e);
        n++;
    };
    auto endField = [&] {
        // Text is stored only when the next tag or the end of the form shows that it is complete.
        // Blank lines still held in pendingBlank are dropped, and an empty body stores nothing, so
        // a required field then counts as missing.
        if (cur && cur->IsText() && !body.IsEmpty()) setLine(cur, body);
        body.Clear();
        pendingBlank = 0;
        cur = nullptr;
    };
    // One value line of a list or single field (not text).
    auto valueLine = [&](const StrPtr &raw) {
        StrRef line = Trim(raw);
        if (line.IsEmpty()) return;
        if (cur->fmt == SDF_COMMENT) {
            // Split before anything else: a b ## note gives the value a b and the comment ## note,
            // marks included.
            int at = FindComment(line, true);
            if (at >= 0) {
                StrRef before = Trim(StrRef(line.Text(), at));
                StrRef cmt(line.Text() + at, line.Length() - at);
                // Comment lines use up indexes like values do, which keeps their place among the
                // entries. A required list therefore passes the final check even if it holds
                // comments only.
                int &n = count(cur);
                if (before.IsEmpty()) {
                    // A comment line takes a line of the field.
                    data->SetComment(cur, n++, &cmt, 1, e);
                    return;
                }
                setLine(cur, before);
                // setLine has moved n on, so the comment belongs to entry n - 1. After a failed
                // setLine nothing is attached.
                if (!e->Test()) data->SetComment(cur, n - 1, &cmt, 0, e);
                return;
            }
        }
        // For these fields a "#" outside quotes starts a comment, which is dropped. In any other
        // field the "#" is part of the value.
        if (cur->IsList() || cur->HasWords()) {
            int at = FindComment(line, false);
            if (at >= 0) line = Trim(StrRef(line.Text(), at));
            if (line.IsEmpty()) return;
        }
        setLine(cur, line);
    };

    const char *p = text.Text(), *end = text.Text() + text.Length();
    while (p < end && !e->Test()) {
        const char *q = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (!q) q = end;
        StrRef line(p, (int)(q - p));
        p = q < end ? q + 1 : end;
        // Removes the carriage return of a CRLF line end, which would otherwise become part of a
        // text field's body.
        if (line.Length() && line.Text()[line.Length() - 1] == '\r') line = StrRef(line.Text(), line.Length() - 1);

        if (line.IsEmpty() || Trim(line).IsEmpty()) {
            // A tab-only line is an empty line of a text field.
            if (cur && cur->IsText() && line.Length() && line.Text()[0] == '\t') {
                // More text follows, so the blank lines held back are now known to lie inside it
                // and go in first.
                for (; pendingBlank; pendingBlank--) body.Extend('\n');
                body.Extend('\n');
            } else if (cur && cur->IsText() && !body.IsEmpty()) {
                // Only counted for now, as this may be the gap before the next tag. Such lines
                // ahead of the first text are not counted.
                pendingBlank++;
            }
            continue;
        }
        // Holds for the first column only; an indented "#" line goes to its field, and a text
        // field keeps it.
        if (line.Text()[0] == '#') continue;
        if (IsBlank(line.Text()[0])) {
            // An indented line needs a field to belong to, so one before the first tag is a syntax
            // error.
            if (!cur) {
                e->Set(MsgSpec::SyntaxError) << line;
                break;
            }
            if (cur->IsText()) {
                for (; pendingBlank; pendingBlank--) body.Extend('\n');
                // Exactly one tab is removed, so deeper indentation inside the text survives. A
                // line that starts with a space is trimmed at both ends instead.
                StrRef t = line.Text()[0] == '\t' ? StrRef(line.Text() + 1, line.Length() - 1) : Trim(line);
                body.Append(t);
                body.Extend('\n');
            } else {
                valueLine(line);
            }
            continue;
        }

        // "Tag:" and maybe the first value.
        endField();
        // The first colon ends the tag, so the value may hold others: Root: a:b has the tag Root
        // and the value a:b.
        const char *colon = (const char *)memchr(line.Text(), ':', (size_t)line.Length());
        StrRef tag = colon ? StrRef(line.Text(), (int)(colon - line.Text())) : StrRef();
        bool badTag = !colon || tag.IsEmpty();
        // A blank or a quote before the colon rules the line out as a tag, so an unindented
        // sentence with a colon in it is reported as a syntax error rather than as an unknown
        // field.
        for (int i = 0; !badTag && i < tag.Length(); i++)
            if (IsBlank(tag.Text()[i]) || tag.Text()[i] == '"') badTag = true;
        if (badTag) {
            e->Set(MsgSpec::SyntaxError) << line;
            break;
        }
        SpecElem *el = FindTag(tag, e);
        if (!el) break;
        // A repeated tag is refused only once its field has stored something; an earlier tag line
        // without a value does no harm.
        if (count(el) > 0) {
            e->Set(MsgSpec::TooManyEntries) << el->tag;
            break;
        }
        cur = el;
        StrRef rest = Trim(StrRef(colon + 1, (int)(line.End() - colon - 1)));
        if (rest.IsEmpty()) continue;
        if (cur->IsText()) {
            // Text on the tag line becomes the first line of the body, trimmed on both sides.
            body.Append(rest);
            body.Extend('\n');
        } else {
            valueLine(rest);
        }
    }
    // No tag follows the last field, so its text is stored here.
    if (!e->Test()) endField();
    if (e->Test() || !validate) return;

    for (auto &el : elems) {
        // The counts decide, not the data: a required field must appear in this form even if data
        // already holds a value for it.
        if (el->IsRequired() && count(el.get()) == 0) {
            e->Set(MsgSpec::MissingRequired) << el->tag;
            return;
        }
    }
}

// Copies the values into a dictionary under their tags, list entries with their index as well.
// Comments are not carried over.
void Spec::EmitTagged(SpecData *data, StrDict *out) const {
    for (auto &up : elems) {
        SpecElem *el = up.get();
        for (int x = 0;; x++) {
            const char *cmt = nullptr;
            StrPtr *v = data->GetLine(el, x, &cmt);
            if (!v) break;
            if (el->IsList()) out->SetVar(el->tag, x, *v);
            else out->SetVar(el->tag, *v);
            // A getter may ignore the index for a single field; without this stop it could return
            // the same value forever.
            if (!el->IsList()) break;
        }
    }
}

// --- SpecData --------------------------------------------------------------

bool SpecData::SplitWords(const StrPtr &line, StrArray &words, Error *e) {
    // Blanks separate words except inside double quotes, and quotes may open in the middle of a
    // word: a"b c"d is the single word ab cd.
    words.Clear();
    const char *p = line.Text(), *end = line.Text() + line.Length();
    while (p < end) {
        while (p < end && IsBlank(*p)) p++;
        if (p >= end) break;
        // The word is added before any character is read, so a pair of quotes with nothing between
        // them still yields an empty word.
        StrBuf *w = words.Put();
        bool quoted = false;
        while (p < end) {
            if (*p == '"') {
                // Inside quotes a doubled quote stands for one quote character: "a""b" gives a"b.
                // This must be tested before the toggle, which would take the first of the two as
                // the closing quote.
                if (quoted && p + 1 < end && p[1] == '"') {
                    w->Extend('"');
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                p++;
                continue;
            }
            if (!quoted && IsBlank(*p)) break;
            w->Extend(*p++);
        }
        // On this failure words still holds what was read so far, the unfinished word included.
        if (quoted) {
            e->Set(MsgSpec::NoEndQuote) << line;
            return false;
        }
    }
    return true;
}

// Writes words so that SplitWords gives the same ones back: the two words a b and c"d become "a b"
// "c""d".
void SpecData::JoinWords(const StrArray &words, StrBuf &out) {
    out.Clear();
    for (int i = 0; i < words.Count(); i++) {
        const StrBuf *w = words.Get(i);
        if (i) out.Extend(' ');
        if (!NeedsQuotes(*w)) {
            out.Append(*w);
            continue;
        }
        out.Extend('"');
        for (int j = 0; j < w->Length(); j++) {
            if (w->Text()[j] == '"') out.Extend('"');
            out.Extend(w->Text()[j]);
        }
        out.Extend('"');
    }
}

// The returned pointer is to tVal and the comment lies in tCmt, both refilled by every call, so a
// caller that keeps either must copy it. Null means there is no entry x.
StrPtr *SpecData::GetLine(SpecElem *sd, int x, const char **cmt) {
    StrArray words;
    tCmt.Clear();
    if (!GetValue(sd, x, words, tCmt)) return nullptr;
    if (sd->HasWords()) {
        JoinWords(words, tVal);
    } else {
        tVal.Clear();
        if (words.Count()) tVal.Set(*words.Get(0));
    }
    // An empty comment is reported as null, so callers need to test only the pointer.
    if (cmt) *cmt = tCmt.IsEmpty() ? nullptr : tCmt.Text();
    return &tVal;
}

void SpecData::SetLine(SpecElem *sd, int x, const StrPtr *val, Error *e) {
    StrArray words;
    if (sd->HasWords()) {
        if (!SplitWords(*val, words, e)) return;
        int n = words.Count();
        // A line with too few or too many words is refused before SetValue is reached, so nothing
        // of it is stored.
        if (n < sd->words || n > sd->MaxWords()) {
            e->Set(MsgSpec::WrongWords) << sd->tag;
            return;
        }
    } else {
        words.Put(*val);
    }
    SetValue(sd, x, words, e);
}

// wholeLine is 1 for a comment that takes entry x for itself and 0 for one that goes with the
// value stored at x.
void SpecData::SetComment(SpecElem *sd, int x, const StrPtr *val, int wholeLine, Error *e) {
    SetValueComment(sd, x, *val, wholeLine, e);
}

// Default for a kind that deals in whole lines: it supplies Get, and the line is split here. A
// kind that overrides this method does not need Get for it.
bool SpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) {
    const char *c = nullptr;
    StrPtr *v = Get(sd, x, &c);
    if (!v) return false;
    if (sd->HasWords()) {
        // A stored line with an unclosed quote does not fail the read; the words found so far are
        // used and the message is dropped.
        Error ignored;
        SplitWords(*v, words, &ignored);
    } else {
        words.Put(*v);
    }
    if (c) cmt.Set(c);
    return true;
}

// The counterpart of GetValue: the words are joined into one line for Set, and an empty array
// gives an empty line.
void SpecData::SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) {
    StrBuf line;
    if (sd->HasWords()) JoinWords(words, line);
    else if (words.Count()) line.Set(*words.Get(0));
    Set(sd, x, &line, e);
}

// By default comments are dropped without an error, so a kind that stores them has to override
// this.
void SpecData::SetValueComment(SpecElem *, int, const StrPtr &, int, Error *) {}

StrPtr *SpecData::Get(SpecElem *, int, const char **) {
    // A kind that overrides no getter is a programming error.
    Error &d = DiagnosticError();
    d.Set(MsgSpec::GetCalled);
    ErrorLog::Process().Abort(&d);
    return nullptr;
}

// Unlike Get, this has an Error to fill, so a kind without a setter is reported to the caller
// instead of ending in Abort.
void SpecData::Set(SpecElem *, int, const StrPtr *, Error *e) { e->Set(MsgSpec::SetCalled); }

// --- SpecDataTable ---------------------------------------------------------

void SpecDataTable::Name(SpecElem *sd, int x, StrBuf &out) const {
    // A list entry is named by its tag with the index behind it, as in View0, and a single field
    // by the bare tag.
    out.Set(sd->tag);
    if (sd->IsList()) out.Append((int64_t)x);
}

bool SpecDataTable::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    // The name of a single field does not contain x, so without this test every index would find
    // the same value.
    if (!sd->IsList() && x > 0) return false;
    StrBuf name;
    Name(sd, x, name);
    StrPtr *v = dict->GetVar(name);
    // For a list, the first index without a variable marks the end.
    if (!v) return false;
    if (sd->HasWords()) {
        Error ignored;
        SplitWords(*v, words, &ignored);
    } else {
        words.Put(*v);
    }
    return true;
}

// Stores the words as one joined line, the form in which GetValue expects to split them again.
void SpecDataTable::SetValue(SpecElem *sd, int x, const StrArray &words, Error *) {
    StrBuf name, value;
    Name(sd, x, name);
    if (sd->HasWords()) JoinWords(words, value);
    else if (words.Count()) value.Set(*words.Get(0));
    dict->SetVar(name, value);
}
