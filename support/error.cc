#include "support/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/msgsupport.h"
#include "support/strdict.h"

// Arguments are kept per message as (name, value) in placeholder order.
// Values reference the caller's text until Snap() copies them.
class ErrorPrivate {
public:
    struct Arg {
        int msg;
        StrBuf name;
        StrRef value;
        StrBuf owned;
        bool owns = false;
    };
    std::vector<Arg> args;
    StrBufDict dict;

    // Name of the n-th placeholder of fmt (0-based), or empty.
    static StrBuf PlaceholderName(const char *fmt, int n) {
        const char *p = fmt;
        int seen = 0;
        while ((p = strchr(p, '%'))) {
            if (p[1] == '%') { p += 2; continue; }
            if (p[1] == '\'') {   // literal %'text'%
                const char *q = strstr(p + 2, "'%");
                if (!q) break;
                p = q + 2;
                continue;
            }
            const char *q = strchr(p + 1, '%');
            if (!q) break;
            if (seen++ == n) return StrBuf(p + 1, (int)(q - p - 1));
            p = q + 1;
        }
        return StrBuf();
    }
};

Error::Error(const Error &o) { *this = o; }

Error::~Error() { delete priv; }

Error &Error::operator=(const Error &o) {
    if (this == &o) return *this;
    severity = o.severity;
    generic = o.generic;
    count = o.count;
    for (int i = 0; i < count; ++i) ids[i] = o.ids[i];
    delete priv;
    priv = nullptr;
    if (o.priv) {
        priv = new ErrorPrivate;
        for (const auto &a : o.priv->args) {
            ErrorPrivate::Arg c;
            c.msg = a.msg;
            c.name = a.name;
            c.owned.Set(a.value);
            c.owns = true;
            priv->args.push_back(std::move(c));
        }
        for (auto &a : priv->args) a.value.Set(a.owned);
    }
    return *this;
}

void Error::Clear() {
    severity = E_EMPTY;
    generic = 0;
    count = 0;
    if (priv) priv->args.clear();
}

Error &Error::Set(const ErrorId &id) {
    if (severity == E_EMPTY) {
        count = 0;
        if (priv) priv->args.clear();
    }
    int slot = count < MaxIds ? count++ : MaxIds - 1;
    if (slot == MaxIds - 1 && priv) {
        // The replaced message's arguments go with it.
        auto &v = priv->args;
        for (size_t i = v.size(); i-- > 0;)
            if (v[i].msg == slot) v.erase(v.begin() + (long)i);
    }
    ids[slot] = id;
    if (id.Severity() >= severity) {
        severity = id.Severity();
        generic = id.Generic();
    }
    return *this;
}

Error &Error::Set(ErrorSeverity s, const char *fmt) {
    ErrorId id = {ErrorCode(s, 0, 0, 0, 0), fmt};
    return Set(id);
}

void Error::Append(const StrPtr &v, bool copy) {
    if (!count) return;
    if (!priv) priv = new ErrorPrivate;
    int msg = count - 1;
    int n = 0;
    for (const auto &a : priv->args)
        if (a.msg == msg) ++n;
    ErrorPrivate::Arg a;
    a.msg = msg;
    a.name = ErrorPrivate::PlaceholderName(ids[msg].fmt, n);
    if (copy) {
        a.owned.Set(v);
        a.owns = true;
    }
    priv->args.push_back(std::move(a));
    auto &b = priv->args.back();
    if (b.owns) b.value.Set(b.owned);
    else b.value.Set(v);
}

Error &Error::operator<<(const StrPtr &arg) { Append(arg, false); return *this; }

Error &Error::operator<<(const char *arg) { Append(StrRef(arg), false); return *this; }

Error &Error::operator<<(int64_t arg) {
    StrNum n(arg);
    Append(n, true);
    return *this;
}

void Error::Sys(const char *op, const char *arg) { Sys(op, arg, errno); }

void Error::Sys(const char *op, const char *arg, int err) {
    char buf[256];
    const char *msg = strerror_r(err, buf, sizeof(buf));
    Set(MsgSupport::SysError) << op << arg;
    StrRef m(msg);
    Append(m, true);
    Snap();
}

const char *Error::SeverityText(int s) {
    static const char *const words[] = {"empty", "info", "warning", "error", "error"};
    return s >= 0 && s <= 4 ? words[s] : "error";
}

const char *Error::FmtSeverity() const { return SeverityText(severity); }

bool Error::CheckId(const ErrorId &id) const {
    for (int i = 0; i < count; ++i)
        if (ids[i].Is(id)) return true;
    return false;
}

void Error::Snap() {
    if (!priv) return;
    for (auto &a : priv->args) {
        if (a.owns) continue;
        a.owned.Set(a.value);
        a.owns = true;
        a.value.Set(a.owned);
    }
}

StrDict *Error::GetDict() {
    if (!priv) priv = new ErrorPrivate;
    priv->dict.Clear();
    for (const auto &a : priv->args)
        if (!priv->dict.GetVar(a.name)) priv->dict.SetVar(a.name, a.value);
    return &priv->dict;
}

int Error::ArgCount(int i) const {
    int n = 0;
    if (priv)
        for (const auto &a : priv->args)
            if (a.msg == i) ++n;
    return n;
}

const StrPtr *Error::ArgName(int i, int j) const {
    if (priv)
        for (const auto &a : priv->args)
            if (a.msg == i && j-- == 0) return &a.name;
    return nullptr;
}

const StrPtr *Error::ArgValue(int i, int j) const {
    if (priv)
        for (const auto &a : priv->args)
            if (a.msg == i && j-- == 0) return &a.value;
    return nullptr;
}

// Placeholders: "%name%" gives the value (nothing when unset), "%%" gives
// "%", "%'text'%" gives the text (kept quoted with EF_NOXLATE), and
// "[prefix%name%suffix|alternative]" gives prefix, value and suffix when
// the value is set and not empty, else the alternative. A "[" that does not
// hold that form is copied as it stands.
void Error::FormatText(const char *fmt, const StrDict *cargs, StrBuf &out, int opts) {
    StrDict *args = const_cast<StrDict *>(cargs);
    auto lookup = [&](const char *b, const char *e) -> StrPtr * {
        if (!args) return nullptr;
        StrRef n(b, (int)(e - b));
        return args->GetVar(n);
    };
    const char *p = fmt;
    while (*p) {
        if (*p == '%') {
            if (p[1] == '%') { out.Extend('%'); p += 2; continue; }
            if (p[1] == '\'') {
                const char *q = strstr(p + 2, "'%");
                if (q) {
                    if (opts & EF_NOXLATE) out.Append(p, (int)(q + 2 - p));
                    else out.Append(p + 2, (int)(q - p - 2));
                    p = q + 2;
                    continue;
                }
            }
            const char *q = strchr(p + 1, '%');
            if (q) {
                if (StrPtr *v = lookup(p + 1, q)) out.Append(*v);
                p = q + 1;
                continue;
            }
            out.Extend(*p++);
            continue;
        }
        if (*p == '[') {
            // [prefix%name%suffix|alternative]
            const char *bar = nullptr, *close = nullptr, *v1 = nullptr, *v2 = nullptr;
            for (const char *q = p + 1; *q; ++q) {
                if (*q == '%' && !v1) v1 = q;
                else if (*q == '%' && v1 && !v2) v2 = q;
                else if (*q == '|' && v2 && !bar) bar = q;
                else if (*q == ']' && bar) { close = q; break; }
                else if (*q == '[') break;
            }
            if (v1 && v2 && bar && close) {
                StrPtr *v = lookup(v1 + 1, v2);
                if (v && v->Length()) {
                    out.Append(p + 1, (int)(v1 - p - 1));
                    out.Append(*v);
                    out.Append(v2 + 1, (int)(bar - v2 - 1));
                } else {
                    StrBuf alt(bar + 1, (int)(close - bar - 1));
                    FormatText(alt.Text(), args, out, opts);
                }
                p = close + 1;
                continue;
            }
        }
        out.Extend(*p++);
    }
}

void Error::Fmt(int i, StrBuf &out, int opts) const {
    if (i < 0 || i >= count) return;
    StrPtrDict d;
    if (priv)
        for (const auto &a : priv->args)
            if (a.msg == i) d.SetVar(a.name, a.value);
    StrBuf text;
    FormatText(ids[i].fmt, &d, text, opts);
    if (opts & EF_INDENT) {
        out.AppendIndented(text);
        if (!(opts & EF_NEWLINE) && out.Length() && out.Text()[out.Length() - 1] == '\n')
            out.SetLength(out.Length() - 1);
    } else {
        out.Append(text);
    }
}

void Error::Fmt(StrBuf &out, int opts) const {
    for (int i = count - 1; i >= 0; --i) {
        Fmt(i, out, opts & ~EF_NEWLINE);
        if (i > 0 || (opts & EF_NEWLINE)) out.Extend('\n');
    }
}

void Error::Dump(const char *label, StrBuf &out) const {
    char buf[64];
    snprintf(buf, sizeof(buf), "Error %s %p\n", label, (const void *)this);
    out.Append(buf);
    snprintf(buf, sizeof(buf), "\tSeverity %d (%s)\n", severity, FmtSeverity());
    out.Append(buf);
    snprintf(buf, sizeof(buf), "\tGeneric %d\n", generic);
    out.Append(buf);
    for (int i = 0; i < count; ++i) {
        out.Append("\t");
        Fmt(i, out, 0);
        out.Append("\n");
    }
}
