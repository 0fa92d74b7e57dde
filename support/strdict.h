// StrDict: the abstract dictionary of named text variables (RPC variables,
// command arguments, form fields, error arguments). StrPtrDict refers to the
// caller's texts; StrBufDict owns copies; BufferDict packs a few variables
// into one buffer.
#pragma once

#include <deque>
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
    // Lookup ignoring ASCII case; the second form copies the value and
    // tells whether it was found.
    StrPtr *GetVarCCompare(const StrPtr &name);
    StrPtr *GetVarCCompare(const char *name) { return GetVarCCompare(StrRef(name)); }
    bool GetVarCCompare(const StrPtr &name, StrBuf &value);
    // i-th variable in the dictionary's order; false past the end.
    bool GetVar(int i, StrRef &name, StrRef &value) { return VGetVarX(i, name, value); }

    void SetVar(const char *name) { VSetVar(StrRef(name), StrRef("", 0)); }
    void SetVar(const StrPtr &name) { VSetVar(name, StrRef("", 0)); }
    void SetVar(const char *name, const char *value) {
        if (value) VSetVar(StrRef(name), StrRef(value));
    }
    void SetVar(const char *name, const StrPtr &value) { VSetVar(StrRef(name), value); }
    void SetVar(const char *name, const StrPtr *value) {
        if (value) VSetVar(StrRef(name), *value);
    }
    void SetVar(const StrPtr &name, const StrPtr &value) { VSetVar(name, value); }
    void SetVar(const char *name, int value) {
        StrNum n(value);
        VSetVar(StrRef(name), n);
    }
    void SetVar(const char *name, int64_t value) {
        StrNum n(value);
        VSetVar(StrRef(name), n);
    }
    void SetVar(const char *name, int i, const StrPtr &value);
    void SetVar(const StrPtr &name, int i, const StrPtr &value);
    void SetVar(const char *name, int i, int j, const StrPtr &value);

    void RemoveVar(const char *name) { VRemoveVar(StrRef(name)); }
    void RemoveVar(const StrPtr &name) { VRemoveVar(name); }
    void ReplaceVar(const char *name, const StrPtr &value) {
        RemoveVar(name);
        SetVar(name, value);
    }
    void ReplaceVar(const StrPtr &name, const StrPtr &value) {
        RemoveVar(name);
        SetVar(name, value);
    }
    void Clear() { VClear(); }
    // Adds a variable after the others even when the name is set already,
    // where the dictionary keeps repeated names (messages being built,
    // lists); elsewhere the same as SetVar.
    void AddVar(const StrPtr &name, const StrPtr &value) { VAddVar(name, value); }
    void AddVar(const char *name, const StrPtr &value) { VAddVar(StrRef(name), value); }

protected:
    // In this order: get, set, remove, get by index, report a missing
    // variable, clear.
    virtual StrPtr *VGetVar(const StrPtr &name) = 0;
    virtual void VSetVar(const StrPtr &name, const StrPtr &value) = 0;
    virtual void VRemoveVar(const StrPtr &name) = 0;
    virtual bool VGetVarX(int i, StrRef &name, StrRef &value) = 0;
    // A required variable is missing: sets the fatal "Required parameter
    // '%arg%' not set!" with its name.
    virtual void VSetError(const StrPtr &name, Error *e);
    virtual void VClear() = 0;
    virtual void VAddVar(const StrPtr &name, const StrPtr &value) { VSetVar(name, value); }
};

// Owns copies of names and values; names compare exactly.
//
// Pieces of the system want two things of a name set twice: most want the
// new value to replace the old one in place (the variable keeps the
// position where it was first set), while a few build lists with repeated
// (often empty) names. SetVar replaces; AddVar always appends a new entry.
// Lookup finds the first entry of a name; removal keeps the order of the
// others. Clear forgets the entries but keeps their storage for reuse.
// Values returned by GetVar stay at their address while variables are
// added (not across removal or Clear).
class StrBufDict : public StrDict {
public:
    StrBufDict() = default;
    StrBufDict(const StrBufDict &o);
    StrBufDict &operator=(const StrBufDict &o);
    ~StrBufDict() override = default;

    int GetCount() const { return used; }
    const StrBuf &NameAt(int i) const { return vars[(size_t)i].name; }
    const StrBuf &ValueAt(int i) const { return vars[(size_t)i].value; }

protected:
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    bool VGetVarX(int i, StrRef &name, StrRef &value) override;
    void VClear() override;
    void VAddVar(const StrPtr &name, const StrPtr &value) override { Append(name, value); }

private:
    struct Var {
        StrBuf name;
        StrBuf value;
    };
    int Find(const StrPtr &name);
    void Append(const StrPtr &name, const StrPtr &value);
    void IndexAdd(int i);
    void Reindex();

    std::deque<Var> vars;   // [0, used) in use; the rest kept for reuse
    int used = 0;
    // Hash index over the names once there are many (first entry of each).
    std::vector<int> index;
    bool indexed = false;
};

// Refers to the caller's texts, which must outlive the dictionary. Setting
// an existing name points it at the new text in place.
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
    struct Var {
        StrRef name;
        StrRef value;
    };
    std::deque<Var> vars;
};

// At most 20 variables, names and values packed into one buffer; setting a
// 21st name is ignored. A value returned by GetVar is valid until the next
// change of the dictionary.
class BufferDict : public StrDict {
public:
    static constexpr int MaxVars = 20;
    int GetCount() const { return count; }

protected:
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    bool VGetVarX(int i, StrRef &name, StrRef &value) override;
    void VClear() override {
        count = 0;
        buf.Clear();
    }

private:
    struct Var {
        int nameOff, nameLen, valOff, valLen;
    };
    int Find(const StrPtr &name) const;
    void Compact();

    StrBuf buf;   // name NUL value NUL, one after another
    Var vars[MaxVars] = {};
    StrRef ref;   // the value last handed out
    int count = 0;
};
