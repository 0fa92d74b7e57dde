// The spec definition editor: a form whose lines are the fields of another
// kind's form definition (its codes, tags, types, lengths, options, word
// counts, formats, values, presets, open kinds and header comment). Built-in
// fields may be reformatted but not removed or redefined; site fields take
// the codes above the built-in ones.
//
// After a Fields line for a field the form also takes "Values-<tag>" and
// "Preset-<tag>" lines; those fields are added to the editor's own
// definition as the Fields lines are read (and for every target field on
// Load), and show no value.
#pragma once

#include <memory>

#include "dm/forms/dmspec.h"

class EditSpecData : public SpecData {
public:
    // form: the editor's own definition (borrowed), which gains the
    // per-field "Values-"/"Preset-" fields. target: loaded, not parsed.
    EditSpecData(Spec *form, std::unique_ptr<DmxSpec> target);
    ~EditSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmxSpec *Target() const { return target.get(); }
    // Adds the "Values-"/"Preset-" fields of one target field to form.
    void AddFieldLines(const SpecElem &field);

private:
    // The n-th target field that passes keep, or null.
    template <class Keep>
    const SpecElem *Nth(int n, Keep keep) const;
    SpecElem *Field(const StrPtr &tag, Error *e);

    Spec *form;
    std::unique_ptr<DmxSpec> target;
};

class EditSpecMgr : public DmSpecMgr {
public:
    // winGui: the old graphical client's level (not 0: the "specw" form).
    // An unknown target key: "Unknown spec type %type%.".
    EditSpecMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, int winGui, const StrPtr &targetKey, Error *e);

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;
    void ExtraTags(StrDict *reply) override;
    const StrPtr *SpecText() override;

    // Whether the key names a definition the site may customise: "job"
    // always, the client variants never (no form is parsed with them),
    // others with "spec.custom". Sets the refusal.
    static bool MayCustomise(const StrPtr &key, Error *e);

private:
    const SpecKind *target = nullptr;
    StrBuf targetComment;
    StrBuf specText;
};
