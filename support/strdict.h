// StrDict: the abstract dictionary of named text variables (RPC variables,
// command arguments, form fields, error arguments). StrPtrDict refers to the
// caller's texts; StrBufDict owns copies.
#pragma once

#include <vector>

#include "support/strbuf.h"

class Error;

class StrDict {
public:
    virtual ~StrDict() = default;

    // Value or null.
    StrPtr *GetVar(const StrPtr &name) { return VGetVar(name); }
    StrPtr *GetVar(const char *name) { return VGetVar(StrRef(name)); }
    // name + decimal i ("depotFile0").
    StrPtr *GetVar(const char *name, int i);
    StrPtr *GetVar(const StrPtr &name, int i);
    // name + i + "," + j ("how0,0").
    StrPtr *GetVar(const char *name, int i, int j);
    // A required variable: fatal "Required parameter '%arg%' not set!".
    StrPtr *GetVar(const char *name, Error *e);
    StrPtr *GetVar(const StrPtr &name, Error *e);
    // Lookup ignoring ASCII case.
    StrPtr *GetVarCCompare(const StrPtr &name);
    // i-th variable in the dictionary's order; false past the end.
    bool GetVar(int i, StrRef &name, StrRef &value) { return VGetVarX(i, name, value); }

    void SetVar(const char *name) { VSetVar(StrRef(name), StrRef("", 0)); }
    void SetVar(const char *name, const char *value) { if (value) VSetVar(StrRef(name), StrRef(value)); }
    void SetVar(const char *name, const StrPtr &value) { VSetVar(StrRef(name), value); }
    void SetVar(const char *name, const StrPtr *value) { if (value) VSetVar(StrRef(name), *value); }
    void SetVar(const StrPtr &name, const StrPtr &value) { VSetVar(name, value); }
    void SetVar(const char *name, int value) { StrNum n(value); VSetVar(StrRef(name), n); }
    void SetVar(const char *name, int64_t value) { StrNum n(value); VSetVar(StrRef(name), n); }
    void SetVar(const char *name, int i, const StrPtr &value);
    void SetVar(const StrPtr &name, int i, const StrPtr &value);
    void SetVar(const char *name, int i, int j, const StrPtr &value);

    void RemoveVar(const char *name) { VRemoveVar(StrRef(name)); }
    void RemoveVar(const StrPtr &name) { VRemoveVar(name); }
    void ReplaceVar(const char *name, const StrPtr &value) { RemoveVar(name); SetVar(name, value); }
    void ReplaceVar(const StrPtr &name, const StrPtr &value) { RemoveVar(name); SetVar(name, value); }
    void Clear() { VClear(); }
    // Copies every variable of another dictionary.
    void CopyVars(StrDict &from);

protected:
    virtual StrPtr *VGetVar(const StrPtr &name) = 0;
    virtual void VSetVar(const StrPtr &name, const StrPtr &value) = 0;
    virtual void VRemoveVar(const StrPtr &name) = 0;
    virtual bool VGetVarX(int i, StrRef &name, StrRef &value) = 0;
    virtual void VClear() = 0;
};

// Owns copies. Setting an existing name replaces its value in place (the
// variable keeps its position); names compare exactly.
class StrBufDict : public StrDict {
public:
    StrBufDict() = default;
    StrBufDict(const StrBufDict &o) : StrDict() { vars = o.vars; }
    StrBufDict &operator=(const StrBufDict &o) { vars = o.vars; return *this; }
    int GetCount() const { return (int)vars.size(); }
    const StrBuf &NameAt(int i) const { return vars[(size_t)i].name; }
    const StrBuf &ValueAt(int i) const { return vars[(size_t)i].value; }

protected:
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    bool VGetVarX(int i, StrRef &name, StrRef &value) override;
    void VClear() override { vars.clear(); }

private:
    struct Var { StrBuf name; StrBuf value; };
    std::vector<Var> vars;
};

// Refers to the caller's texts, which must outlive the dictionary.
class StrPtrDict : public StrDict {
public:
    int GetCount() const { return (int)vars.size(); }

protected:
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    bool VGetVarX(int i, StrRef &name, StrRef &value) override;
    void VClear() override { vars.clear(); }

private:
    struct Var { StrRef name; StrRef value; };
    std::vector<Var> vars;
};
