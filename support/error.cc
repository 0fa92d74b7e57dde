/*
 * Collects messages with their arguments, renders them as text, and writes and reads them in
 * several marshalled forms. Set puts a message in a slot, and a << that follows names its value
 * after that message's next unused placeholder. ids holds codes and format pointers, while
 * ErrorPrivate, created when first needed, owns the arguments and the formats that must outlive
 * their source. Fmt gathers one message's arguments into a dictionary and lets FormatText fill the
 * format in. The readers clear the error, rebuild it through SetOwned, and on damaged input leave
 * the single message that Corrupt sets.
 */
#include "support/error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/msgsupport.h"
#include "support/strdict.h"

// Arguments are kept per message as (name, value) in placeholder order,
// as copies: a caller's text may be gone before the Error is read. Formats
// of messages built on the spot or read back from a marshalled form are
// owned here too.
class ErrorPrivate {
public:
    // msg is the index in ids of the message the value belongs to.
    struct Arg {
        int msg;
        StrBuf name;
        StrBuf value;
    };
    std::vector<Arg> args;
    StrBuf fmts[Error::MaxIds];
    bool ownsFmt[Error::MaxIds] = {};
    StrBufDict dict;

    // Runs backwards so that an erase shifts just the elements already looked at. Later messages
    // are not renumbered, so this suits the last slot or a cut-off tail, which is how Set and
    // LimitMessages use it.
    void DropMessage(int msg) {
        for (size_t i = args.size(); i-- > 0;)
            if (args[i].msg == msg) args.erase(args.begin() + (long)i);
        ownsFmt[msg] = false;
    }

    // Name of the n-th distinct placeholder of fmt (0-based), or empty.
    // Literals and "%%" hold none; a name met again is the same argument;
    // a bracket group's alternative counts too: "[x%a%y|z%b%]" names a,
    // then b.
    static StrBuf PlaceholderName(const char *fmt, int n) {
        // seen refers into fmt and copies no text. For "%a% %b% %a%", n = 0 gives a, n = 1 gives b
        // and n = 2 gives the empty name.
        const char *p = fmt;
        std::vector<StrRef> seen;
        while ((p = strchr(p, '%'))) {
            if (p[1] == '%') {
                p += 2;
                continue;
            }
            if (p[1] == '\'') {   // literal %'text'%
                const char *q = strstr(p + 2, "'%");
                if (!q) break;
                p = q + 2;
                continue;
            }
            const char *q = strchr(p + 1, '%');
            if (!q) break;
            StrRef name(p + 1, (int)(q - p - 1));
            p = q + 1;
            if (!name.Length()) continue;
            bool again = false;
            for (const StrRef &x : seen) again |= x == name;
            if (again) continue;
            if ((int)seen.size() == n) return StrBuf(name);
            seen.push_back(name);
        }
        return StrBuf();
    }
};

void ErrorCodeOutOfRange() {}

Error::Error(const Error &o) { *this = o; }

Error::~Error() { delete priv; }

Error &Error::operator=(const Error &o) {
    if (this == &o) return *this;
    severity = o.severity;
    generic = o.generic;
    count = o.count;
    // This copies the format pointers as they are, which suits formats the other error does not
    // own. The loop below points the owned ones at this error's copies, since o's buffers may go
    // away first. dict is left out because GetDict refills it.
    for (int i = 0; i < count; ++i) ids[i] = o.ids[i];
    delete priv;
    priv = nullptr;
    if (o.priv) {
        priv = new ErrorPrivate;
        priv->args = o.priv->args;
        for (int i = 0; i < count; ++i) {
            if (!o.priv->ownsFmt[i]) continue;
            priv->fmts[i] = o.priv->fmts[i];
            priv->ownsFmt[i] = true;
            ids[i].fmt = priv->fmts[i].Text();
        }
    }
    return *this;
}

void Error::Clear() {
    severity = E_EMPTY;
    generic = 0;
    count = 0;
    // priv stays allocated for the next message. The flags are reset because assignment copies a
    // format wherever ownsFmt is set.
    if (priv) {
        priv->args.clear();
        for (bool &b : priv->ownsFmt) b = false;
    }
}

Error &Error::Set(const ErrorId &id) {
    if (severity == E_EMPTY) Clear();
    // A full error keeps its first MaxIds - 1 messages and lets the newest replace the last one.
    int slot = count < MaxIds ? count++ : MaxIds - 1;
    if (slot == MaxIds - 1 && priv) priv->DropMessage(slot);   // the replaced message's arguments go with it
    ids[slot] = id;
    if (!ids[slot].fmt) ids[slot].fmt = "";
    // With >=, a later message of equal severity supplies the generic code, while a warning after
    // an error changes neither value.
    if (id.Severity() >= severity) {
        severity = id.Severity();
        generic = id.Generic();
    }
    return *this;
}

Error &Error::Set(ErrorSeverity s, const char *fmt) {
    SetOwned(ErrorCode(s, 0, 0, 0, 0), StrRef(fmt ? fmt : ""));
    return *this;
}

void Error::SetOwned(uint32_t code, const StrPtr &fmt) {
    ErrorId id = {code, ""};
    // Set comes first because it picks the slot and may reset ownership flags through Clear or
    // DropMessage; a flag raised earlier could be lost. The copy then goes into the last slot, and
    // fmt is pointed at it.
    Set(id);
    if (!priv) priv = new ErrorPrivate;
    int slot = count - 1;
    priv->fmts[slot].Set(fmt);
    priv->ownsFmt[slot] = true;
    ids[slot].fmt = priv->fmts[slot].Text();
}

void Error::Append(const StrPtr &v) {
    // A value with no message to belong to is dropped.
    if (!count) return;
    if (!priv) priv = new ErrorPrivate;
    int msg = count - 1;
    // The number of values the message already has picks the placeholder: in "%file% at %line%"
    // the second value finds n = 1 and is named line. Values beyond the placeholders get an empty
    // name, which FormatText does not look up.
    int n = 0;
    for (const auto &a : priv->args)
        if (a.msg == msg) ++n;
    priv->args.push_back({msg, ErrorPrivate::PlaceholderName(ids[msg].fmt, n), StrBuf(v)});
}

// An argument with its own name (readers of marshalled forms).
void Error::AppendArg(int msg, const StrPtr &name, const StrPtr &value) {
    if (!priv) priv = new ErrorPrivate;
    priv->args.push_back({msg, StrBuf(name), StrBuf(value)});
}

Error &Error::operator<<(const StrPtr &arg) {
    Append(arg);
    return *this;
}

Error &Error::operator<<(const char *arg) {
    Append(StrRef(arg ? arg : ""));
    return *this;
}

Error &Error::operator<<(int64_t arg) {
    StrNum n(arg);
    Append(n);
    return *this;
}

Error &Error::operator<<(unsigned long arg) {
    // The digits are written backwards from e; 24 bytes hold the 20 digits of the largest 64-bit
    // value and the NUL.
    char buf[24];
    char *e = buf + sizeof(buf) - 1;
    *e = 0;
    const char *b = StrPtr::UItoa64(arg, e);
    Append(StrRef(b, (int)(e - b)));
    return *this;
}

// errno is read here, as the argument, before further calls can change it.
void Error::Sys(const char *op, const char *arg) { Sys(op, arg, errno); }

void Error::Sys(const char *op, const char *arg, int err) {
    char buf[256];
    // This form of strerror_r returns the text, which need not be in buf, so the returned pointer
    // is used. The argument is stored as a copy, so it may point into this stack buffer.
    const char *msg = strerror_r(err, buf, sizeof(buf));
    Set(MsgSupport::SysError) << op << arg << msg;
}

const char *Error::SeverityText(int s) {
    // Indexed by severity; the two highest both read "error", as does a number outside the table.
    static const char *const words[] = {"empty", "info", "warning", "error", "error"};
    return s >= 0 && s <= 4 ? words[s] : "error";
}

const char *Error::FmtSeverity() const { return SeverityText(severity); }

bool Error::CheckId(const ErrorId &id) const {
    for (int i = 0; i < count; ++i)
        if (ids[i].Is(id)) return true;
    return false;
}

const ErrorId *Error::MapId(const ErrorIdMap *table) const {
    // A zero code ends the table. Rows are tried in table order, so an earlier row wins over a
    // later one, whichever message it matches.
    for (const ErrorIdMap *m = table; m && m->match.code; ++m)
        for (int i = 0; i < count; ++i)
            if (ids[i].code == m->match.code) return &m->replacement;
    return nullptr;
}

void Error::LimitMessages(int n) {
    if (n < 0) n = 0;
    if (count <= n) return;
    // The cut messages' arguments must go too, or a later message in the same slot would count
    // them as its own. Severity stays as it was unless no message is left.
    if (priv)
        for (int i = n; i < count; ++i) priv->DropMessage(i);
    count = n;
    if (!count) Clear();
}

StrDict *Error::GetDict() {
    if (!priv) priv = new ErrorPrivate;
    // Refilled at each call, with the value added first winning for a repeated name, so a
    // dictionary returned earlier changes with the next call. The error keeps ownership.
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

// j counts down over this message's arguments alone, because && reaches j-- just when msg matches.
// The pointer refers into args, so adding an argument may leave it dangling.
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

// Searches across the messages, so for a name used twice the value added first is found.
const StrPtr *Error::FindArg(const StrPtr &name) const {
    if (priv)
        for (const auto &a : priv->args)
            if (a.name == name) return &a.value;
    return nullptr;
}

// Placeholders: see the head of error.h. A "[" that does not hold the
// bracket form is copied as it stands; "%%" inside a bracket is not a
// placeholder, so "[50%%|x]" is kept (MarshallText doubles every "%").
void Error::FormatText(const char *fmt, const StrDict *cargs, StrBuf &out, int opts) {
    StrDict *args = const_cast<StrDict *>(cargs);
    // A missing dictionary and an unknown name both count as unset, and an unset plain placeholder
    // prints nothing.
    auto lookup = [&](const char *b, const char *e) -> StrPtr * {
        if (!args) return nullptr;
        StrRef n(b, (int)(e - b));
        return args->GetVar(n);
    };
    const char *p = fmt;
    while (*p) {
        if (*p == '%') {
            if (p[1] == '%') {
                out.Extend('%');
                p += 2;
                continue;
            }
            if (p[1] == '\'') {
                const char *q = strstr(p + 2, "'%");
                if (q) {
                    // EF_NOXLATE keeps the marks around the literal; without it just the text
                    // between them is copied.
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
            // A "%" without a partner is ordinary text.
            out.Extend(*p++);
            continue;
        }
        if (*p == '[') {
            // [prefix%name%suffix|alternative]
            const char *bar = nullptr, *close = nullptr, *v1 = nullptr, *v2 = nullptr;
            for (const char *q = p + 1; *q; ++q) {
                // While a name is open, a "%" closes it even when another follows. For "[%a%%%]"
                // with a = 50, the second "%" ends the name, the last two are the suffix "%%", and
                // the result is "50%".
                if (*q == '%' && q[1] == '%' && !(v1 && !v2)) {
                    ++q;
                    continue;
                }
                if (*q == '%' && !v1) v1 = q;
                else if (*q == '%' && v1 && !v2) v2 = q;
                else if (*q == '|' && v2 && !bar) bar = q;
                else if (*q == ']' && v2) {
                    close = q;
                    break;
                } else if (*q == '[') break;
            }
            // Without "|", the group gives nothing when the value is unset.
            if (v1 && v2 && v2 > v1 + 1 && close) {
                StrPtr *v = lookup(v1 + 1, v2);
                const char *suffixEnd = bar ? bar : close;
                // An empty value counts as unset: "[for %user%|for all]" gives "for bob" when user
                // is bob and "for all" when it is empty. Prefix, suffix and alternative are
                // formatted in turn, but the value goes in as it is, so a "%" in it has no
                // meaning.
                if (v && v->Length()) {
                    StrBuf pre(p + 1, (int)(v1 - p - 1)), post(v2 + 1, (int)(suffixEnd - v2 - 1));
                    FormatText(pre.Text(), args, out, opts);
                    out.Append(*v);
                    FormatText(post.Text(), args, out, opts);
                } else if (bar) {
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

// Read as FormatText reads: a placeholder is taken whole, so the "%'" of
// "'%name%'" closes the placeholder and starts no literal.
void Error::StripLiterals(const char *fmt, StrBuf &out) {
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            out.Extend(*p++);
            continue;
        }
        if (p[1] == '%') {
            // The result is still a format, so the pair stays doubled for FormatText to reduce.
            out.Append(p, 2);
            p += 2;
            continue;
        }
        if (p[1] == '\'') {
            if (const char *q = strstr(p + 2, "'%")) {
                out.Append(p + 2, (int)(q - p - 2));
                p = q + 2;
                continue;
            }
        }
        const char *q = strchr(p + 1, '%');
        if (!q) {
            out.Extend(*p++);
            continue;
        }
        out.Append(p, (int)(q + 1 - p));
        p = q + 1;
    }
}

void Error::Fmt(int i, StrBuf &out, int opts) const {
    if (i < 0 || i >= count) return;
    // Holds this message's arguments alone, so a name that another message also uses gives this
    // message's value.
    StrPtrDict d;
    if (priv)
        for (const auto &a : priv->args)
            if (a.msg == i && !d.GetVar(a.name)) d.SetVar(a.name, a.value);
    StrBuf text;
    FormatText(ids[i].fmt, &d, text, opts);
    if (opts & EF_INDENT) {
        out.AppendIndented(text);
        // Without EF_NEWLINE a final newline is cut after indenting, so the caller decides how the
        // text ends.
        if (!(opts & EF_NEWLINE) && out.Length() && out.Text()[out.Length() - 1] == '\n')
            out.SetLength(out.Length() - 1);
    } else {
        out.Append(text);
    }
}

void Error::Fmt(StrBuf &out, int opts) const {
    // The newest message comes first: two messages give the second, a newline, then the first.
    // EF_NEWLINE is withheld from the inner call because the line ends are added here.
    for (int i = count - 1; i >= 0; --i) {
        Fmt(i, out, opts & ~EF_NEWLINE);
        if (i > 0 || (opts & EF_NEWLINE)) out.Extend('\n');
    }
}

void Error::FmtIds(int i, StrBuf &out, int opts) const {
    // i counts from 1 here, so message 1 looks for an argument named lfmt0. When present, its
    // value serves as the format in place of the message's own, filled from that message's
    // arguments.
    int m = i - 1;
    if (m < 0 || m >= count) return;
    StrBuf lname("lfmt");
    lname << m;
    const StrPtr *lfmt = FindArg(lname);
    if (!lfmt) {
        Fmt(m, out, opts);
        return;
    }
    StrPtrDict d;
    if (priv)
        for (const auto &a : priv->args)
            if (a.msg == m && !d.GetVar(a.name)) d.SetVar(a.name, a.value);
    StrBuf f(*lfmt);
    FormatText(f.Text(), &d, out, opts);
}

// --- Marshalled forms ---------------------------------------------------

void Error::Corrupt() {
    // Clearing first discards what was read before the damage showed.
    Clear();
    Set(MsgSupport::BadErrorData);
}

// Three header numbers, then the messages. Interleaved, a format without its literal marks is
// followed directly by its arguments; otherwise codes and unchanged formats come first and the
// argument lists follow in message order.
void Error::WriteBinary(StrBuf &out, bool interleaved) const {
    out.PutInt32(severity);
    out.PutInt32(generic);
    out.PutInt32(count);
    auto putArgs = [&](int i) {
        int n = ArgCount(i);
        out.PutInt32(n);
        for (int j = 0; j < n; ++j) {
            out.PutString(*ArgName(i, j));
            out.PutString(*ArgValue(i, j));
        }
    };
    for (int i = 0; i < count; ++i) {
        out.PutInt32((int32_t)ids[i].code);
        if (interleaved) {
            StrBuf f;
            StripLiterals(ids[i].fmt, f);
            out.PutString(f);
            putArgs(i);
        } else {
            out.PutString(StrRef(ids[i].fmt));
        }
    }
    if (!interleaved)
        for (int i = 0; i < count; ++i) putArgs(i);
}

bool Error::ReadBinary(const StrPtr &in, bool interleaved) {
    Clear();
    StrCursor c(in);
    int sev = c.GetInt32();
    int gen = c.GetInt32();
    int n = c.GetInt32();
    // The header is checked before a loop relies on n, which may not exceed the number of slots.
    if (!c.Ok() || sev < E_EMPTY || sev > E_FATAL || gen < 0 || gen > 255 || n < 0 || n > MaxIds) {
        Corrupt();
        return false;
    }
    StrBuf name, value, fmt;
    auto readArgs = [&](int i) {
        int na = c.GetInt32();
        // Each pair takes at least 8 bytes: refuse counts the text cannot hold.
        if (!c.Ok() || na < 0 || na > c.Left() / 8) return false;
        for (int j = 0; j < na; ++j) {
            if (!c.GetString(name) || !c.GetString(value)) return false;
            AppendArg(i, name, value);
        }
        return true;
    };
    for (int i = 0; i < n; ++i) {
        uint32_t code = (uint32_t)c.GetInt32();
        if (!c.Ok() || !c.GetString(fmt)) {
            Corrupt();
            return false;
        }
        SetOwned(code, fmt);
        if (interleaved && !readArgs(i)) {
            Corrupt();
            return false;
        }
    }
    if (!interleaved)
        for (int i = 0; i < n; ++i)
            if (!readArgs(i)) {
                Corrupt();
                return false;
            }
    // Bytes left over count as damage, just as missing ones do.
    if (c.Left()) {
        Corrupt();
        return false;
    }
    // Set worked out severity and generic from the codes; the values sent now take their place.
    // Without messages the error ends up empty, whatever the header said.
    if (n) {
        severity = sev;
        generic = gen;
    } else {
        Clear();
    }
    return true;
}

// Forms 0 and 2 differ just in the interleaved flag, so a text has to be read by the reader of the
// same number.
void Error::Marshall0(StrBuf &out) const { WriteBinary(out, true); }
bool Error::UnMarshall0(const StrPtr &in) { return ReadBinary(in, true); }
void Error::Marshall2(StrBuf &out) const { WriteBinary(out, false); }
bool Error::UnMarshall2(const StrPtr &in) { return ReadBinary(in, false); }

// Names beginning with code or fmt could clash with the numbered code0 and fmt0 variables of the
// dictionary form. Such arguments, and one called func, do not travel in it.
static bool SkipArgName(const StrPtr &n) { return n == "func" || n.StartsWith("code", 4) || n.StartsWith("fmt", 3); }

void Error::Marshall1(StrDict &out, bool newForm) const {
    for (int i = 0; i < count; ++i) {
        StrNum code((int64_t)ids[i].code);
        out.SetVar("code", i, code);
        if (newForm) {
            out.SetVar("fmt", i, StrRef(ids[i].fmt));
        } else {
            StrBuf f;
            StripLiterals(ids[i].fmt, f);
            out.SetVar("fmt", i, f);
        }
    }
    // One variable per argument, in message order: a dictionary that keeps
    // repeated names (a message being built) carries each message's own
    // value, and the reader hands them out in the same order.
    if (!priv) return;
    for (const auto &a : priv->args)
        if (!SkipArgName(a.name)) out.AddVar(a.name, a.value);
}

// Finds the highest severity without building an Error, and stops at the first index lacking
// either variable, as UnMarshall1 does.
int Error::MarshalledSeverity(StrDict &in) {
    int worst = E_EMPTY;
    static_assert(MaxIds <= 100, "indexes of two digits");
    // The digits are written behind the prefix and the length is passed along, so no NUL is
    // needed: for i = 12 the names are code12 and fmt12.
    char code[8] = "code", fmt[8] = "fmt";
    for (int i = 0; i < MaxIds; ++i) {
        // "code" and "fmt" with the index.
        int n = 0;
        char digits[2];
        if (i >= 10) digits[n++] = (char)('0' + i / 10);
        digits[n++] = (char)('0' + i % 10);
        memcpy(code + 4, digits, (size_t)n);
        memcpy(fmt + 3, digits, (size_t)n);
        StrPtr *c = in.GetVar(StrRef(code, 4 + n));
        if (!c || !in.GetVar(StrRef(fmt, 3 + n))) break;
        // UnMarshall1 reads a damaged code as "Corrupted error data.".
        if (!c->IsNumeric()) return MsgSupport::BadErrorData.Severity();
        // The severity is the top four bits of the code: 0x30000000 >> 28 is 3.
        worst = std::max(worst, (int)((uint32_t)c->Atoi64() >> 28));
    }
    return worst;
}

bool Error::UnMarshall1(StrDict &in) {
    Clear();
    // Values of each name in the order sent.
    // Indexed by name: a peer may send many variables.
    struct Named {
        std::vector<StrBuf> values;
        size_t next = 0;
    };
    std::unordered_map<std::string, Named> named;
    StrRef n, v;
    for (int i = 0; in.GetVar(i, n, v); ++i) {
        if (SkipArgName(n)) continue;
        named[std::string(n.View())].values.emplace_back(v);
    }
    // Dictionaries that cannot be walked by position are read by name.
    auto valueOf = [&](const StrBuf &name) -> const StrPtr * {
        auto it = named.find(std::string(name.View()));
        if (it == named.end()) return in.GetVar(name);
        Named &x = it->second;
        // Two messages that share a name, sent with the values a and b, take a and then b. The
        // last value is not used up, so a third message gets b again, and a value sent once serves
        // the later messages too.
        const StrPtr *r = &x.values[x.next < x.values.size() ? x.next : x.values.size() - 1];
        if (x.next + 1 < x.values.size()) ++x.next;
        return r;
    };
    for (int i = 0; i < MaxIds; ++i) {
        StrPtr *code = in.GetVar("code", i);
        StrPtr *fmt = in.GetVar("fmt", i);
        if (!code || !fmt) break;
        if (!code->IsNumeric()) {
            Corrupt();
            return false;
        }
        // This form carries no overall severity, so the one Set derives from the codes stands.
        SetOwned((uint32_t)code->Atoi64(), *fmt);
        // Names come from the format's placeholders, so a variable that no placeholder names is
        // ignored, and a placeholder without a variable stays unset.
        for (int j = 0;; ++j) {
            StrBuf pname = ErrorPrivate::PlaceholderName(ids[count - 1].fmt, j);
            if (!pname.Length()) break;
            if (const StrPtr *val = valueOf(pname)) AppendArg(count - 1, pname, *val);
        }
    }
    return true;
}

// Decimal field followed by a NUL.
static void PutField(StrBuf &out, int64_t v) {
    out.Append(v);
    out.Extend('\0');
}

// p moves past the field and its NUL just on success; an empty field or a missing NUL is refused.
static bool GetField(const char *&p, const char *end, int64_t &v) {
    const char *q = (const char *)memchr(p, 0, (size_t)(end - p));
    if (!q || q == p || q - p > 18) return false;   // 18 digits cannot overflow
    StrRef t(p, (int)(q - p));
    if (!t.IsNumeric()) return false;
    v = StrPtr::Atoi64(p);
    p = q + 1;
    return true;
}

void Error::MarshallText(StrBuf &out) const {
    StrBuf block;
    std::vector<int> offsets;
    for (int i = 0; i < count; ++i) {
        // Offsets count from the start of block: the texts "ab" and "c%" become "ab", NUL, "c%%",
        // NUL, with offsets 0 and 3. The "%" is doubled because the reader stores the finished
        // text as a format.
        offsets.push_back(block.Length());
        StrBuf text;
        Fmt(i, text, 0);
        for (int k = 0; k < text.Length(); ++k) {
            if (text.Text()[k] == '%') block.Extend('%');
            block.Extend(text.Text()[k]);
        }
        block.Extend('\0');
    }
    PutField(out, severity);
    PutField(out, generic);
    PutField(out, count);
    for (int i = 0; i < count; ++i) {
        // Bits 24 to 27 of the code are cleared and the severity above them stays: 0x32001234 is
        // sent as 0x30001234.
        PutField(out, (int64_t)(ids[i].code & ~(0xfu << 24)));
        PutField(out, offsets[(size_t)i]);
    }
    out.Append(block);
}

bool Error::UnMarshallText(const StrPtr &in) {
    Clear();
    const char *p = in.Text(), *end = in.End();
    int64_t sev, gen, n;
    if (!GetField(p, end, sev) || !GetField(p, end, gen) || !GetField(p, end, n) || sev < 0 || sev > E_FATAL ||
        gen < 0 || gen > 255 || n < 0 || n > MaxIds) {
        Corrupt();
        return false;
    }
    int64_t codes[MaxIds], offs[MaxIds];
    for (int i = 0; i < n; ++i)
        if (!GetField(p, end, codes[i]) || !GetField(p, end, offs[i]) || codes[i] < 0 || codes[i] > 0xffffffffLL) {
            Corrupt();
            return false;
        }
    const char *block = p;
    int64_t blen = end - block;
    for (int i = 0; i < n; ++i) {
        // An offset must fall inside the block, and the NUL search stops at end, so a text cannot
        // run past the input. Offsets need not rise.
        if (offs[i] < 0 || offs[i] >= blen) {
            Corrupt();
            return false;
        }
        const char *t = block + offs[i];
        const char *z = (const char *)memchr(t, 0, (size_t)(end - t));
        if (!z) {
            Corrupt();
            return false;
        }
        SetOwned((uint32_t)codes[i], StrRef(t, (int)(z - t)));
    }
    // The header's severity and generic replace those derived from the codes; with n = 0 the error
    // stays as Clear left it.
    if (n) {
        severity = (int)sev;
        generic = (int)gen;
    }
    return true;
}
