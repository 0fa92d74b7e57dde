#include "support/strdict.h"

#include <algorithm>

#include "support/error.h"
#include "support/msgsupport.h"
#include "support/strops.h"

StrPtr *StrDict::GetVar(const char *name, int i) { return GetVar(StrRef(name), i); }

StrPtr *StrDict::GetVar(const StrPtr &name, int i) {
    StrBuf n = StrOps::Indexed(name, i);
    return VGetVar(n);
}

StrPtr *StrDict::GetVar(const char *name, int i, int j) {
    StrBuf n = StrOps::Indexed(StrRef(name), i);
    n << "," << j;
    return VGetVar(n);
}

StrPtr *StrDict::GetVar(const char *name, Error *e) { return GetVar(StrRef(name), e); }

StrPtr *StrDict::GetVar(const StrPtr &name, Error *e) {
    StrPtr *v = VGetVar(name);
    if (!v) VSetError(name, e);
    return v;
}

void StrDict::VSetError(const StrPtr &name, Error *e) { e->Set(MsgSupport::NoParm) << name; }

StrPtr *StrDict::GetVarCCompare(const StrPtr &name) {
    StrRef n, v;
    for (int i = 0; VGetVarX(i, n, v); ++i)
        if (n.Length() == name.Length() && !StrPtr::CCompareN(n.Text(), name.Text(), n.Length())) return VGetVar(n);
    return nullptr;
}

bool StrDict::GetVarCCompare(const StrPtr &name, StrBuf &value) {
    StrPtr *v = GetVarCCompare(name);
    if (!v) return false;
    value.Set(*v);
    return true;
}

void StrDict::SetVar(const char *name, int i, const StrPtr &value) { SetVar(StrRef(name), i, value); }

void StrDict::SetVar(const StrPtr &name, int i, const StrPtr &value) {
    StrBuf n = StrOps::Indexed(name, i);
    VSetVar(n, value);
}

void StrDict::SetVar(const char *name, int i, int j, const StrPtr &value) {
    StrBuf n = StrOps::Indexed(StrRef(name), i);
    n << "," << j;
    VSetVar(n, value);
}

// ---- StrBufDict ----------------------------------------------------------

namespace {
constexpr int kIndexFrom = 16;   // below this a linear scan is cheaper
}

StrBufDict::StrBufDict(const StrBufDict &o) : StrDict() { *this = o; }

StrBufDict &StrBufDict::operator=(const StrBufDict &o) {
    if (this == &o) return *this;
    VClear();
    for (int i = 0; i < o.used; ++i) Append(o.vars[(size_t)i].name, o.vars[(size_t)i].value);
    return *this;
}

void StrBufDict::Reindex() {
    size_t size = 64;
    while (size < (size_t)used * 2) size *= 2;
    index.assign(size, -1);
    indexed = true;
    for (int i = 0; i < used; ++i) IndexAdd(i);
}

void StrBufDict::IndexAdd(int i) {
    const StrBuf &name = vars[(size_t)i].name;
    size_t mask = index.size() - 1;
    for (size_t h = StrPtr::Hash(name.Text(), name.Length()) & mask;; h = (h + 1) & mask) {
        int at = index[h];
        if (at < 0) {
            index[h] = i;
            return;
        }
        if (vars[(size_t)at].name == name) return;   // the first entry stays
    }
}

int StrBufDict::Find(const StrPtr &name) {
    if (used < kIndexFrom) {
        for (int i = 0; i < used; ++i)
            if (vars[(size_t)i].name == name) return i;
        return -1;
    }
    if (!indexed) Reindex();
    size_t mask = index.size() - 1;
    for (size_t h = StrPtr::Hash(name.Text(), name.Length()) & mask;; h = (h + 1) & mask) {
        int at = index[h];
        if (at < 0) return -1;
        if (vars[(size_t)at].name == name) return at;
    }
}

void StrBufDict::Append(const StrPtr &name, const StrPtr &value) {
    if ((size_t)used < vars.size()) {
        vars[(size_t)used].name.Set(name);
        vars[(size_t)used].value.Set(value);
    } else {
        vars.push_back(Var{StrBuf(name), StrBuf(value)});
    }
    ++used;
    if (indexed) {
        if ((size_t)used * 2 > index.size()) Reindex();
        else IndexAdd(used - 1);
    }
}

StrPtr *StrBufDict::VGetVar(const StrPtr &name) {
    int i = Find(name);
    return i < 0 ? nullptr : &vars[(size_t)i].value;
}

void StrBufDict::VSetVar(const StrPtr &name, const StrPtr &value) {
    int i = Find(name);
    if (i >= 0) vars[(size_t)i].value.Set(value);
    else Append(name, value);
}

void StrBufDict::VRemoveVar(const StrPtr &name) {
    int i = Find(name);
    if (i < 0) return;
    // Keep the order of the others; the removed entry's storage moves to
    // the spare end for reuse.
    std::rotate(vars.begin() + i, vars.begin() + i + 1, vars.begin() + used);
    --used;
    indexed = false;
}

bool StrBufDict::VGetVarX(int i, StrRef &name, StrRef &value) {
    if (i < 0 || i >= used) return false;
    name.Set(vars[(size_t)i].name);
    value.Set(vars[(size_t)i].value);
    return true;
}

void StrBufDict::VClear() {
    used = 0;
    indexed = false;
}

// ---- StrPtrDict ----------------------------------------------------------

StrPtr *StrPtrDict::VGetVar(const StrPtr &name) {
    for (auto &v : vars)
        if (v.name == name) return &v.value;
    return nullptr;
}

void StrPtrDict::VSetVar(const StrPtr &name, const StrPtr &value) {
    for (auto &v : vars)
        if (v.name == name) {
            v.value.Set(value);
            return;
        }
    vars.push_back(Var{StrRef(name), StrRef(value)});
}

void StrPtrDict::VRemoveVar(const StrPtr &name) {
    for (size_t i = 0; i < vars.size(); ++i)
        if (vars[i].name == name) {
            vars.erase(vars.begin() + (long)i);
            return;
        }
}

bool StrPtrDict::VGetVarX(int i, StrRef &name, StrRef &value) {
    if (i < 0 || i >= (int)vars.size()) return false;
    name.Set(vars[(size_t)i].name);
    value.Set(vars[(size_t)i].value);
    return true;
}

// ---- BufferDict ----------------------------------------------------------

int BufferDict::Find(const StrPtr &name) const {
    for (int i = 0; i < count; ++i)
        if (vars[i].nameLen == name.Length() &&
            !memcmp(buf.Text() + vars[i].nameOff, name.Text(), (size_t)name.Length()))
            return i;
    return -1;
}

void BufferDict::Compact() {
    StrBuf fresh;
    for (int i = 0; i < count; ++i) {
        Var &v = vars[i];
        int n = fresh.Length();
        fresh.Append(buf.Text() + v.nameOff, v.nameLen);
        fresh.Extend(0);
        int val = fresh.Length();
        fresh.Append(buf.Text() + v.valOff, v.valLen);
        fresh.Extend(0);
        v.nameOff = n;
        v.valOff = val;
    }
    buf = std::move(fresh);
}

StrPtr *BufferDict::VGetVar(const StrPtr &name) {
    int i = Find(name);
    if (i < 0) return nullptr;
    ref.Set(buf.Text() + vars[i].valOff, vars[i].valLen);
    return &ref;
}

void BufferDict::VSetVar(const StrPtr &name, const StrPtr &value) {
    // Copy first: name or value may point into our own buffer.
    StrBuf n(name), v(value);
    int i = Find(n);
    if (i < 0) {
        if (count == MaxVars) return;
        i = count++;
        vars[i].nameOff = buf.Length();
        vars[i].nameLen = n.Length();
        buf.Append(n);
        buf.Extend(0);
    }
    vars[i].valOff = buf.Length();
    vars[i].valLen = v.Length();
    buf.Append(v);
    buf.Extend(0);
    // Replaced values leave holes; squeeze them out once they dominate.
    int live = 0;
    for (int k = 0; k < count; ++k) live += vars[k].nameLen + vars[k].valLen + 2;
    if (buf.Length() > 2 * live + 256) Compact();
}

void BufferDict::VRemoveVar(const StrPtr &name) {
    int i = Find(name);
    if (i < 0) return;
    for (int k = i; k + 1 < count; ++k) vars[k] = vars[k + 1];
    --count;
}

bool BufferDict::VGetVarX(int i, StrRef &name, StrRef &value) {
    if (i < 0 || i >= count) return false;
    name.Set(buf.Text() + vars[i].nameOff, vars[i].nameLen);
    value.Set(buf.Text() + vars[i].valOff, vars[i].valLen);
    return true;
}
