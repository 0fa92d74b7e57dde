#include "support/strdict.h"

#include "support/error.h"
#include "support/msgsupport.h"

namespace {

StrBuf Indexed(const StrPtr &name, int i) {
    StrBuf n(name);
    n << i;
    return n;
}

}  // namespace

StrPtr *StrDict::GetVar(const char *name, int i) { return GetVar(StrRef(name), i); }

StrPtr *StrDict::GetVar(const StrPtr &name, int i) {
    StrBuf n = Indexed(name, i);
    return VGetVar(n);
}

StrPtr *StrDict::GetVar(const char *name, int i, int j) {
    StrBuf n = Indexed(StrRef(name), i);
    n << "," << j;
    return VGetVar(n);
}

StrPtr *StrDict::GetVar(const char *name, Error *e) { return GetVar(StrRef(name), e); }

StrPtr *StrDict::GetVar(const StrPtr &name, Error *e) {
    StrPtr *v = VGetVar(name);
    if (!v) {
        e->Set(MsgSupport::NoParm) << name;
        e->Snap();
    }
    return v;
}

StrPtr *StrDict::GetVarCCompare(const StrPtr &name) {
    StrRef n, v;
    for (int i = 0; VGetVarX(i, n, v); ++i)
        if (n.Length() == name.Length() && !StrPtr::CCompareN(n.Text(), name.Text(), n.Length()))
            return VGetVar(n);
    return nullptr;
}

void StrDict::SetVar(const char *name, int i, const StrPtr &value) { SetVar(StrRef(name), i, value); }

void StrDict::SetVar(const StrPtr &name, int i, const StrPtr &value) {
    StrBuf n = Indexed(name, i);
    VSetVar(n, value);
}

void StrDict::SetVar(const char *name, int i, int j, const StrPtr &value) {
    StrBuf n = Indexed(StrRef(name), i);
    n << "," << j;
    VSetVar(n, value);
}

void StrDict::CopyVars(StrDict &from) {
    StrRef n, v;
    for (int i = 0; from.VGetVarX(i, n, v); ++i) VSetVar(n, v);
}

StrPtr *StrBufDict::VGetVar(const StrPtr &name) {
    for (auto &v : vars)
        if (v.name == name) return &v.value;
    return nullptr;
}

void StrBufDict::VSetVar(const StrPtr &name, const StrPtr &value) {
    for (auto &v : vars)
        if (v.name == name) { v.value.Set(value); return; }
    vars.push_back(Var{StrBuf(name), StrBuf(value)});
}

void StrBufDict::VRemoveVar(const StrPtr &name) {
    for (size_t i = 0; i < vars.size(); ++i)
        if (vars[i].name == name) { vars.erase(vars.begin() + (long)i); return; }
}

bool StrBufDict::VGetVarX(int i, StrRef &name, StrRef &value) {
    if (i < 0 || i >= (int)vars.size()) return false;
    name.Set(vars[(size_t)i].name);
    value.Set(vars[(size_t)i].value);
    return true;
}

StrPtr *StrPtrDict::VGetVar(const StrPtr &name) {
    for (auto &v : vars)
        if (v.name == name) return &v.value;
    return nullptr;
}

void StrPtrDict::VSetVar(const StrPtr &name, const StrPtr &value) {
    for (auto &v : vars)
        if (v.name == name) { v.value.Set(value); return; }
    vars.push_back(Var{StrRef(name), StrRef(value)});
}

void StrPtrDict::VRemoveVar(const StrPtr &name) {
    for (size_t i = 0; i < vars.size(); ++i)
        if (vars[i].name == name) { vars.erase(vars.begin() + (long)i); return; }
}

bool StrPtrDict::VGetVarX(int i, StrRef &name, StrRef &value) {
    if (i < 0 || i >= (int)vars.size()) return false;
    name.Set(vars[(size_t)i].name);
    value.Set(vars[(size_t)i].value);
    return true;
}
