// Body forms: forms whose field values are kept as body rows (one per
// field code, dm/dmbody.h) rather than in a row of their own. BodyMgr is
// the manager base of such a kind (jobs, type letter 'j'): the defaults
// of a new form, the presets and read-only rules applied to an edited
// form, and the write of what changed.
//
// Presets: a field's "pre:" text ("$user", "$now", "$blank", or a text
// with %name% placeholders: n, blank, user, date, day, old, action). A
// required or default field of a new form takes its preset; an "always"
// field takes it again at every change, a "once" field when the form is
// made. A not-optional field whose preset is "$blank" may not be left at
// "<enter description here>".
#pragma once

#include <vector>

#include "support/spec.h"
#include "support/strbuf.h"

#include "dm/forms/dmspec.h"

// The variables of preset texts.
struct BodyDict {
    StrBuf user, old, action;
    int now;

    BodyDict();
    void Var(const StrPtr &name, StrBuf &out) const;
    void Expand(const StrPtr &preset, StrBuf &out) const;
};

// A body form's values: the field texts by code (dates as 12-digit
// seconds, list entries joined by newlines).
class BodySpecData : public SpecData {
public:
    explicit BodySpecData(bool forced) : force(forced), changed(forced) {}

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;
    // The form's key (the body rows' key).
    virtual const StrPtr &FormName() const = 0;
    virtual bool IsBodyField(int) const { return true; }

    // The field's text; null when absent.
    const StrBuf *Field(int code) const;
    void SetField(int code, const StrPtr &text);
    void DropField(int code);

    struct Value {
        int code;
        StrBuf text;
    };
    std::vector<Value> body;     // sorted by code
    std::vector<Value> stored;   // as read
    bool force, changed;
    bool exists = false;
};

class BodyMgr : public DmSpecMgr {
public:
    BodyMgr(Dm *d, DmCaller *c, DmSpecMsg *msg, int kindIndex, char typeLetter, Error *e)
        : DmSpecMgr(d, c, msg, kindIndex, e), type(typeLetter) {}

    // A new form's presets for its required, default, once and always
    // fields that hold no value yet.
    void LoadDefaults(BodySpecData &d, Error *e);
    // The read-only checks and presets of an edited form, then the blank
    // check; with force only the blank check.
    virtual void ApplyPresets(BodySpecData &d, const StrPtr *action, Error *e);
    // Fills a data with a stored body (also as its stored copy); false
    // when there is none.
    bool ReadBody(const StrPtr &key, BodySpecData &d, Error *e);
    // Writes the difference between the stored copy and the body.
    void WriteBody(BodySpecData &d, Error *e);
    // The value a field's default preset gives, in body form.
    static void PresetValue(const SpecElem *f, const BodyDict &p, StrBuf &out, Error *e);

protected:
    char type;
};
