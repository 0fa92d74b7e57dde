#include "lbr/rcsarchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "lbr/lbrfile.h"
#include "lbr/lbrflush.h"
#include "lbr/msglbr.h"
#include "lbr/rcsrev.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

enum Token {
    T_EOF = 0,
    T_SEMI,
    T_COLON,
    T_STRING_AT,
    T_COMMA,
    T_HEAD,
    T_ACCESS,
    T_SYMBOLS,
    T_LOCKS,
    T_STRICT,
    T_COMMENT,
    T_DATE,
    T_BRANCHES,
    T_AUTHOR,
    T_STATE,
    T_NEXT,
    T_DESC,
    T_LOG,
    T_TEXT,
    T_NAME,
    T_WORD,
    T_REV,
    T_BRANCH,
    T_EXPAND,
    T_FORMAT,
    T_EXT,
};

const char *const kTokenText[] = {
    "EOF",    ";",       ":",        "@",        ",",      "head",   "access", "symbols", "locks",
    "strict", "comment", "date",     "branches", "author", "state",  "next",   "desc",    "log",
    "text",   "name",    "<string>", "<rev>",    "branch", "expand", "format", "ext",
};

// The words read as keywords where keywords may come ("name" is none).
struct Keyword {
    const char *text;
    int length;
    int token;
};
constexpr Keyword kKeywords[] = {
    // clang-format off
    {"head", 4, T_HEAD},       {"access", 6, T_ACCESS}, {"symbols", 7, T_SYMBOLS}, {"locks", 5, T_LOCKS},
    {"strict", 6, T_STRICT},   {"comment", 7, T_COMMENT}, {"date", 4, T_DATE},     {"branches", 8, T_BRANCHES},
    {"author", 6, T_AUTHOR},   {"state", 5, T_STATE},   {"next", 4, T_NEXT},       {"desc", 4, T_DESC},
    {"log", 3, T_LOG},         {"text", 4, T_TEXT},     {"branch", 6, T_BRANCH},   {"expand", 6, T_EXPAND},
    {"format", 6, T_FORMAT},   {"ext", 3, T_EXT},
    // clang-format on
};

int RcsDebug() { return Tunables::Get(DT_RCS); }

inline bool IsSpace(unsigned char c) { return (c >= 8 && c <= 13) || c == ' '; }

// Byte classes of the lexer: inside a word (not a blank, ":", ";" or
// "@"), and a digit or a dot besides.
enum { CharWord = 1, CharRev = 2 };
struct CharKinds {
    unsigned char kind[256];
    constexpr CharKinds() : kind() {
        for (int c = 0; c < 256; ++c) {
            bool word = !((c >= 8 && c <= 13) || c == ' ' || c == ':' || c == ';' || c == '@');
            bool rev = (c >= '0' && c <= '9') || c == '.';
            kind[c] = (unsigned char)((word ? CharWord : 0) | (word && rev ? CharRev : 0));
        }
    }
    unsigned operator[](unsigned char c) const { return kind[c]; }
};
constexpr CharKinds kCharKind;

class RcsLexer {
public:
    RcsLexer(const RcsSource *s) : src(s), p(s->Data()), end(s->Data() + s->Size()) {}

    // The next token; keywords are recognised where `keywords` is set.
    int Next(Error *e, bool keywords = true) {
        while (p < end && IsSpace((unsigned char)*p)) {
            if (*p == '\n') ++line;
            ++p;
        }
        if (p >= end) return T_EOF;
        char c = *p;
        if (c == ';') {
            ++p;
            return T_SEMI;
        }
        if (c == ':') {
            ++p;
            return T_COLON;
        }
        if (c == ',') {
            ++p;
            return T_COMMA;
        }
        if (c == '@') return AtString(e);
        if (c == '%') return Counted(e);
        const char *s = p;
        // One look-up a byte: where the word ends, and whether it is all
        // digits and dots (a revision number).
        unsigned kinds = CharWord | CharRev;
        while (p < end) {
            unsigned k = kCharKind[(unsigned char)*p];
            if (!(k & CharWord)) break;
            kinds &= k;
            ++p;
        }
        int n = (int)(p - s);
        if (n > 127) {
            e->Set(MsgLbr::TokenTooBig);
            return T_EOF;
        }
        word.Set(s, n);
        if (n > 0 && (kinds & CharRev)) return T_REV;
        if (keywords) {
            // Length and first letter first, then the bytes, within the
            // word's own length only (a word may hold a NUL).
            for (const Keyword &k : kKeywords)
                if (k.length == n && k.text[0] == s[0] && !memcmp(k.text, s, (size_t)n)) return k.token;
        }
        return T_WORD;
    }

    RcsChunk chunk;   // the last string
    StrBuf word;      // the last word
    int line = 1;

private:
    int AtString(Error *e) {
        ++p;
        const char *s = p;
        bool doubled = false;
        bool countLines = RcsDebug() >= 2;
        for (;;) {
            const char *at = (const char *)memchr(p, '@', (size_t)(end - p));
            if (!at) {
                p = end;
                e->Set(MsgLbr::EofInAt);
                return T_EOF;
            }
            if (countLines)
                for (const char *q = p; q < at; ++q)
                    if (*q == '\n') ++line;
            // A file never ends at a string's closing "@": one that does
            // was cut, perhaps between the two of a doubled "@".
            if (at + 1 == end) {
                p = end;
                e->Set(MsgLbr::EofInAt);
                return T_EOF;
            }
            if (at[1] == '@') {
                doubled = true;
                p = at + 2;
                continue;
            }
            chunk.src = src;
            chunk.offset = s - src->Data();
            chunk.length = at - s;
            chunk.quoting = doubled ? RcsChunk::AtQuoted : RcsChunk::AsIs;
            p = at + 1;
            return T_STRING_AT;
        }
    }
    int Counted(Error *e) {
        ++p;
        int64_t n = 0;
        int used = 0;
        while (p < end && *p != '\n' && used < 30) {
            // Saturates: a count that large is longer than any file, and
            // must not wrap round to a small one.
            if (*p >= '0' && *p <= '9') n = n <= INT64_MAX / 16 ? n * 10 + (*p - '0') : INT64_MAX;
            ++p, ++used;
        }
        if (p >= end || *p != '\n') {
            e->Set(MsgLbr::EofInAt);
            return T_EOF;
        }
        ++p;
        ++line;
        if (n > end - p) {
            p = end;
            e->Set(MsgLbr::EofInAt);
            return T_EOF;
        }
        chunk.src = src;
        chunk.offset = p - src->Data();
        chunk.length = n;
        chunk.quoting = RcsChunk::AsIs;
        p += n;
        return T_STRING_AT;
    }

    const RcsSource *src;
    const char *p;
    const char *end;
};

void ExpectedGot(int want, int got, Error *e) { e->Set(MsgLbr::Expected) << kTokenText[want] << kTokenText[got]; }

// A list up to ";": names, name:rev pairs, bare revs, "," before a name.
void ParseList(RcsLexer &lx, std::vector<RcsListNode> &out, Error *e) {
    out.clear();
    int prev = T_SEMI;
    for (;;) {
        int t = lx.Next(e, false);
        if (e->Test()) return;
        if (t == T_SEMI) return;
        if (t == T_WORD) {
            out.push_back({lx.word, StrBuf()});
        } else if (t == T_COLON) {
            int r = lx.Next(e, false);
            if (e->Test()) return;
            if (r != T_REV || out.empty()) {
                e->Set(MsgLbr::ExpectedSemi);
                return;
            }
            out.back().rev.Set(lx.word);
            t = T_REV;
            prev = T_COLON;
            continue;
        } else if (t == T_REV) {
            out.push_back({StrBuf(), lx.word});
        } else if (t == T_COMMA) {
            int w = lx.Next(e, false);
            if (e->Test()) return;
            if (w != T_WORD) {
                e->Set(MsgLbr::ExpectedSemi);
                return;
            }
            out.push_back({lx.word, StrBuf()});
        } else {
            e->Set(MsgLbr::ExpectedSemi);
            return;
        }
        prev = t;
    }
    (void)prev;
}

bool Want(RcsLexer &lx, int want, Error *e) {
    int t = lx.Next(e);
    if (e->Test()) return false;
    if (t != want) {
        ExpectedGot(want, t, e);
        return false;
    }
    return true;
}

void ParseDeltaHeader(RcsLexer &lx, RcsArchive &a, Error *e) {
    RcsRevision *r = a.AddRevision(lx.word, true, nullptr);
    if (!Want(lx, T_DATE, e) || !Want(lx, T_REV, e)) return;
    r->date.Set(lx.word);
    if (!Want(lx, T_SEMI, e) || !Want(lx, T_AUTHOR, e)) return;
    int t = lx.Next(e, false);
    if (e->Test()) return;
    if (t != T_WORD) return ExpectedGot(T_WORD, t, e);
    r->author.Set(lx.word);
    if (!Want(lx, T_SEMI, e) || !Want(lx, T_STATE, e)) return;
    t = lx.Next(e, false);
    if (e->Test()) return;
    if (t == T_WORD) {
        r->state.Set(lx.word);
        if (!Want(lx, T_SEMI, e)) return;
    } else if (t != T_SEMI) {
        return ExpectedGot(T_WORD, t, e);
    }
    if (!Want(lx, T_BRANCHES, e)) return;
    ParseList(lx, r->branches, e);
    if (e->Test()) return;
    if (!Want(lx, T_NEXT, e)) return;
    t = lx.Next(e);
    if (e->Test()) return;
    if (t == T_REV) {
        r->next.Set(lx.word);
        t = lx.Next(e);
        if (e->Test()) return;
    }
    if (t != T_SEMI) ExpectedGot(T_SEMI, t, e);
}

}   // namespace

bool RcsSource::Open(FileSys *f, Error *e, bool guarded) {
    map.Open(f, e, true, guarded);
    if (e->Test()) return false;
    size = map.Size();
    if (size == 0) {
        data = "";
        return true;
    }
    map.Seek(0, e);
    int n = map.Fill(e);
    if (e->Test()) return false;
    if (map.IsMapped() && n == size) {
        data = map.Cursor();
        return true;
    }
    copy.resize((size_t)size);
    map.Seek(0, e);
    int64_t got = 0;
    while (got < size && !e->Test()) {
        int k = map.Read(copy.data() + got, (int)std::min<int64_t>(size - got, 1 << 20), e);
        if (k <= 0) break;
        got += k;
    }
    size = got;
    data = copy.data();
    return !e->Test();
}

bool RcsSource::Cut(Error *e) const {
    if (!map.CutShort(nullptr)) return false;
    e->Clear();
    return map.CutShort(e);
}

uint32_t RcsArchive::Hash(const StrPtr &number) {
    uint32_t h = 0;
    for (int i = 0; i < number.Length(); ++i) h = (h << 4) ^ (unsigned char)number.Text()[i];
    return h;
}

void RcsArchive::Index(RcsRevision *r) {
    auto [it, added] = index.try_emplace(r->name.View(), Indexed{r, false});
    if (!added) it->second.several = true;
}

RcsRevision *RcsArchive::Find(const StrPtr &number, Error *e) {
    uint32_t h = Hash(number);
    const size_t n = revisions.size();
    // A walk mostly asks for the revision found last or one just after
    // it: a few steps of the look round the list first.
    constexpr size_t Near = 8;
    const size_t near = std::min(n, Near);
    for (size_t k = 0; k < near; ++k) {
        size_t i = (lastFound + k) % n;
        RcsRevision *r = revisions[i].get();
        if (r->hash == h && r->name == number) {
            lastFound = i;
            return r;
        }
    }
    if (n > near) {
        if (!indexed) {
            index.reserve(n);
            for (auto &r : revisions) Index(r.get());
            indexed = true;
        }
        auto it = index.find(number.View());
        if (it != index.end() && !it->second.several) {
            // The only revision of that number: the one the look round
            // the list would reach.
            if (placesStale) {
                for (size_t i = 0; i < n; ++i) revisions[i]->at = i;
                placesStale = false;
            }
            lastFound = it->second.r->at;
            return it->second.r;
        }
        if (it != index.end()) {
            for (size_t k = near; k < n; ++k) {
                size_t i = (lastFound + k) % n;
                RcsRevision *r = revisions[i].get();
                if (r->hash == h && r->name == number) {
                    lastFound = i;
                    return r;
                }
            }
        }
    }
    e->Set(MsgLbr::NoSuchRev) << number;
    return nullptr;
}

RcsRevision *RcsArchive::Next(RcsRevision *r, Error *e) {
    if (!r->next.Length()) {
        e->Set(MsgLbr::NoRevAfter) << r->name;
        return nullptr;
    }
    RcsRevision *n = Find(r->next, e);
    if (!n) { e->Set(MsgLbr::RevMissing) << r->next; }
    return n;
}

RcsRevision *RcsArchive::AddRevision(const StrPtr &number, bool atEnd, RcsRevision *after) {
    auto r = std::make_unique<RcsRevision>();
    r->name.Set(number);
    r->hash = Hash(number);
    RcsRevision *raw = r.get();
    // The next look-up is most likely of a neighbour: it starts here.
    size_t at = 0;
    if (atEnd) {
        at = revisions.size();
        revisions.push_back(std::move(r));
    } else if (after) {
        size_t i = placesStale || after->at >= revisions.size() || revisions[after->at].get() != after ? 0 : after->at;
        while (i < revisions.size() && revisions[i].get() != after) ++i;
        at = std::min(i + 1, revisions.size());
        revisions.insert(revisions.begin() + (long)at, std::move(r));
    } else {
        revisions.insert(revisions.begin(), std::move(r));
    }
    raw->at = at;
    if (at + 1 < revisions.size()) placesStale = true;
    if (indexed) Index(raw);
    lastFound = at;
    return raw;
}

const RcsSource *RcsArchive::Adopt(std::unique_ptr<RcsSource> s) {
    sources.push_back(std::move(s));
    return sources.back().get();
}

void RcsArchive::Parse(const RcsSource *src, const char *target, Error *e) {
    RcsLexer lx(src);
    if (RcsDebug() > 1) DebugPrintf("*** - archive header - ***\n");
    bool done = false;
    while (!done && !e->Test()) {
        int t = lx.Next(e);
        if (e->Test()) break;
        switch (t) {
        case T_HEAD: {
            int r = lx.Next(e);
            if (r == T_REV) {
                head.Set(lx.word);
                r = lx.Next(e);
            }
            if (!e->Test() && r != T_SEMI) ExpectedGot(T_SEMI, r, e);
            break;
        }
        case T_ACCESS: ParseList(lx, access, e); break;
        case T_SYMBOLS: ParseList(lx, symbols, e); break;
        case T_LOCKS: ParseList(lx, locks, e); break;
        case T_STRICT:
            strict = true;
            Want(lx, T_SEMI, e);
            break;
        case T_COMMENT:
        case T_EXPAND: {
            int s = lx.Next(e);
            if (e->Test()) break;
            if (s == T_STRING_AT) {
                if (t == T_COMMENT) comment = lx.chunk;
                else expand = lx.chunk, hasExpand = true;
                s = lx.Next(e);
            }
            if (!e->Test() && s != T_SEMI) ExpectedGot(T_SEMI, s, e);
            break;
        }
        case T_BRANCH: {
            int r = lx.Next(e);
            if (e->Test()) break;
            if (r == T_SEMI) {
                branch.Clear();
                break;
            }
            if (r != T_REV) {
                e->Set(MsgLbr::ExpectedOptRev);
                break;
            }
            branch.Set(lx.word);
            Want(lx, T_SEMI, e);
            break;
        }
        case T_FORMAT: {
            int w = lx.Next(e, false);
            if (!e->Test() && w != T_SEMI) Want(lx, T_SEMI, e);
            break;
        }
        case T_EXT: Want(lx, T_STRING_AT, e); break;
        case T_REV: ParseDeltaHeader(lx, *this, e); break;
        case T_DESC:
            if (Want(lx, T_STRING_AT, e)) desc = lx.chunk;
            done = true;
            break;
        default: e->Set(MsgLbr::ExpectedDesc); break;
        }
    }
    if (!e->Test()) {
        if (RcsDebug() > 1) DebugPrintf("*** - revision logs - ***\n");
        bool stopAtTarget = false;
        if (target && *target && head.Length()) {
            int rel = RcsRevCmp(head.Text(), target);
            stopAtTarget = rel == RCS_EQUAL || rel == RCS_UP;
        }
        for (;;) {
            int t = lx.Next(e);
            if (e->Test() || t == T_EOF) break;
            if (t != T_REV) {
                e->Set(MsgLbr::ExpectedEof);
                break;
            }
            StrBuf number(lx.word);
            Error ignore;
            RcsRevision *r = Find(number, &ignore);
            if (RcsDebug() > 1) DebugPrintf("rev %s = %p\n", number.Text(), (void *)r);
            if (!r) {
                e->Set(MsgLbr::LogNoRev);
                break;
            }
            if (!Want(lx, T_LOG, e) || !Want(lx, T_STRING_AT, e)) break;
            RcsChunk log = lx.chunk;
            if (!Want(lx, T_TEXT, e) || !Want(lx, T_STRING_AT, e)) break;
            if (r->hasText) {
                if (RcsDebug() > 1) DebugPrintf("rev %s duplicate log! ignoring duplicate\n", number.Text());
                continue;
            }
            r->log = log;
            r->text = lx.chunk;
            r->hasText = true;
            if (stopAtTarget && number == target) break;
        }
    }
    if (e->Test()) e->Set(MsgLbr::ParseError) << lx.line;
}

// ---- generator -------------------------------------------------------

namespace {

class RcsWriter {
public:
    RcsWriter(FileSys *f, Error *e) : file(f), err(e) {}
    ~RcsWriter() { Flush(); }
    void Put(const char *s) { Put(s, (int)strlen(s)); }
    void Put(const StrPtr &s) { Put(s.Text(), s.Length()); }
    void Put(const char *s, int64_t n) {
        pos += n;
        while (n > 0) {
            int k = (int)std::min<int64_t>(n, 1 << 20);
            buf.Append(s, k);
            s += k;
            n -= k;
            if (buf.Length() >= (1 << 16)) Flush();
        }
    }
    // The chunk as an "@" string; where its text went.
    RcsLayout::At Quoted(const RcsChunk &c) {
        Put("@");
        RcsLayout::At at{pos, 0, false};
        if (c.src) {
            const char *p = c.Bytes(), *end = p + c.length;
            if (c.quoting == RcsChunk::AtQuoted) {
                Put(p, end - p);
                at.doubled = true;
            } else {
                while (p < end) {
                    const char *q = (const char *)memchr(p, '@', (size_t)(end - p));
                    const char *stop = q ? q + 1 : end;
                    Put(p, stop - p);
                    if (q) Put("@"), at.doubled = true;
                    p = stop;
                }
            }
        }
        at.length = pos - at.offset;
        Put("@");
        return at;
    }
    void Flush() {
        if (buf.Length() && !err->Test()) file->Write(buf.Text(), buf.Length(), err);
        buf.Clear();
    }
    int64_t Written() const { return pos; }

private:
    FileSys *file;
    Error *err;
    StrBuf buf;
    int64_t pos = 0;   // bytes put so far
};

void PutList(RcsWriter &w, const std::vector<RcsListNode> &l, bool pairs) {
    for (size_t i = 0; i < l.size(); ++i) {
        if (i) w.Put(" ");
        if (pairs) {
            w.Put(l[i].name);
            w.Put(":");
            w.Put(l[i].rev);
        } else {
            w.Put(l[i].name.Length() ? l[i].name : l[i].rev);
        }
    }
}

}   // namespace

namespace {

void Generate(FileSys *target, RcsArchive &a, RcsLayout *layout, Error *e, bool textOpen) {
    // A layout that leaves a revision out, or its last text open, is not
    // the archive whole.
    RcsLayout none;
    RcsLayout &l = layout ? *layout : none;
    if (layout) {
        l.whole = !textOpen;
        l.logs.assign(a.revisions.size(), {});
        l.texts.assign(a.revisions.size(), {});
    }
    RcsWriter w(target, e);
    w.Put("head     ");
    w.Put(a.head);
    w.Put(";\n");
    if (a.branch.Length()) {
        w.Put("branch   ");
        w.Put(a.branch);
        w.Put(";\n");
    }
    w.Put("access   ");
    PutList(w, a.access, false);
    w.Put(";\n");
    w.Put("symbols  ");
    PutList(w, a.symbols, true);
    w.Put(";\n");
    w.Put("locks    ");
    PutList(w, a.locks, true);
    w.Put(";");
    if (a.strict) w.Put(" strict;\n");
    w.Put("comment  ");
    l.comment = w.Quoted(a.comment);
    w.Put(";\n");
    if (a.hasExpand) {
        w.Put("expand   ");
        l.expand = w.Quoted(a.expand);
        w.Put(";\n");
    }
    w.Put("\n");
    for (auto &rp : a.revisions) {
        RcsRevision &r = *rp;
        if (r.removed) continue;
        w.Put("\n");
        w.Put(r.name);
        w.Put("\ndate     ");
        w.Put(r.date);
        w.Put(";  author ");
        w.Put(r.author);
        w.Put(";  state ");
        w.Put(r.state);
        w.Put(";\nbranches ");
        for (size_t i = 0; i < r.branches.size(); ++i) {
            if (i) w.Put(" ");
            w.Put(r.branches[i].rev);
        }
        w.Put(";\nnext     ");
        w.Put(r.next);
        w.Put(";\n");
    }
    w.Put("\n\ndesc\n");
    l.desc = w.Quoted(a.desc);
    w.Put("\n");
    for (size_t i = 0; i < a.revisions.size(); i++) {
        RcsRevision &r = *a.revisions[i];
        if (r.removed) {
            l.whole = false;
            continue;
        }
        w.Put("\n\n");
        w.Put(r.name);
        w.Put("\nlog\n");
        if (layout) l.logs[i] = w.Quoted(r.log);
        else w.Quoted(r.log);
        w.Put("\ntext\n");
        if (textOpen && i + 1 == a.revisions.size()) {
            w.Put("@");
            break;
        }
        if (layout) l.texts[i] = w.Quoted(r.text);
        else w.Quoted(r.text);
        w.Put("\n");
    }
    w.Flush();
    l.size = w.Written();
    if (e->Test()) l.whole = false;
}

}   // namespace

void RcsGenerate(FileSys *target, RcsArchive &a, Error *e, bool textOpen) { Generate(target, a, nullptr, e, textOpen); }

void RcsGenerate(FileSys *target, RcsArchive &a, RcsLayout *layout, Error *e) { Generate(target, a, layout, e, false); }

bool RcsArchive::Rehome(const RcsLayout &l) {
    if (!l.whole || l.logs.size() != revisions.size() || l.texts.size() != revisions.size()) return false;
    auto at = [](RcsChunk &c, const RcsLayout::At &p) {
        c.src = nullptr;
        c.offset = p.offset;
        c.length = p.length;
        c.quoting = p.doubled ? RcsChunk::AtQuoted : RcsChunk::AsIs;
    };
    at(comment, l.comment);
    if (hasExpand) at(expand, l.expand);
    else expand = RcsChunk();
    at(desc, l.desc);
    for (size_t i = 0; i < revisions.size(); i++) {
        RcsRevision &r = *revisions[i];
        at(r.log, l.logs[i]);
        at(r.text, l.texts[i]);
        r.hasText = true;
    }
    sources.clear();
    return true;
}

void RcsArchive::Rebind(const RcsSource *src) {
    comment.src = src;
    if (hasExpand) expand.src = src;
    desc.src = src;
    for (auto &r : revisions) r->log.src = r->text.src = src;
}

// ---- the RCS file object ---------------------------------------------

void RcsVfile::AdoptTemp(std::unique_ptr<FileSys> t, int writeBack) {
    temp = std::move(t);
    // A copy adopted again replaces the earlier one; its descriptor goes.
    if (adoptedWriteBack >= 0 && adoptedWriteBack != writeBack) close(adoptedWriteBack);
    adoptedWriteBack = writeBack;
}

RcsVfile::~RcsVfile() {
    map.reset();
    // Directories made for an archive that never came go again; one handed
    // to a batch is on its way.
    bool wrote = (flags & Write) && !handedOver;
    temp.reset();
    if (adoptedWriteBack >= 0) close(adoptedWriteBack);
    if (wrote && file && !(file->Stat() & FSF_EXISTS)) LbrRemoveEmptyParents(*file->Path());
    Unlock();
}

// A writer reads the archive, adds to it and renames its new copy over
// it: two at once would each drop the other's revision. So a writer holds
// an exclusive lock on the archive file from before its read until after
// its rename. The file waited on may have been replaced meanwhile, so the
// lock counts only on the file the name still names. An archive not made
// yet is locked through its directory, and looked for again under that
// lock: another writer may have made it.
bool RcsVfile::LockArchive(const StrBuf &name, Error *e) {
    StrBuf dir(name);
    const char *slash = strrchr(dir.Text(), '/');
    if (slash) dir.SetLength((int)(slash - dir.Text()));
    else dir.Set(".");
    for (;;) {
        lockDir.Clear();
        int fd = open(name.Text(), O_RDONLY | O_CLOEXEC);
        bool made = fd >= 0;
        if (!made) {
            // A file where a directory should be is found making it.
            if (errno != ENOENT && errno != ENOTDIR) {
                e->Sys("open", name.Text());
                return false;
            }
            lockDir = dir;
            // Under the batch's lock of the directory nobody else makes it.
            if (batch && batch->HoldsDir(dir)) return true;
            fd = open(dir.Text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && !noDir) {
                // The directories are made when first needed, not
                // looked for at every write.
                noDir = true;
                return false;
            }
            if (fd < 0) {
                e->Sys("open", dir.Text());
                return false;
            }
        }
        // A batch's locks are held until its flush: a writer holding any
        // waits for another's only after flushing its own, so two batches
        // never wait on each other.
        bool locked = false;
        if (batch && batch->Size()) {
            locked = FileSys::LockFd(fd, LOCKF_EX_NB) == 0;
            if (!locked) batch->Flush(e);
            if (e->Test()) {
                close(fd);
                return false;
            }
        }
        if (!locked && FileSys::LockFd(fd, LOCKF_EX) < 0) {
            e->Sys("flock", made ? name.Text() : dir.Text());
            close(fd);
            return false;
        }
        struct stat held, now;
        bool current = made ? fstat(fd, &held) == 0 && stat(name.Text(), &now) == 0 && held.st_ino == now.st_ino &&
                                  held.st_dev == now.st_dev
                            : access(name.Text(), F_OK) != 0;
        if (current) {
            lockFd = fd;
            return true;
        }
        close(fd);
    }
}

void RcsVfile::Unlock() {
    if (lockFd < 0) return;
    close(lockFd);
    lockFd = -1;
}

void RcsVfile::ArchiveName(const StrPtr &path, int foldCase, StrBuf &out) {
    out.Set(path);
    out << ",v";
    if (!foldCase) return;
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(out);
    f->FoldPathCase();
    out.Set(*f->Path());
}

void RcsVfile::Open(const StrPtr &path, int fl, int foldCase, Error *e) {
    flags = fl;
    StrBuf name(path);
    name << ",v";
    file = FileSys::Create(FST_BINARY);
    file->Set(name);
    if (foldCase) file->FoldPathCase();
    const StrBuf archiveName(*file->Path());
    // A folded name that differs from the name as given: an archive may
    // still sit under the latter.
    const bool unfolded = foldCase && !(name == archiveName);
    // No archive, and none can come while this writer holds the lock.
    bool absent = false;

    if (flags & Write) {
        // The batch holds this archive's lock while its new copy waits.
        if (batch && batch->Holds(archiveName)) batch->Flush(e);
        auto lock = [&] {
            noDir = false;
            bool locked = !e->Test() && LockArchive(archiveName, e);
            if (!locked && noDir && !e->Test()) {
                file->MkDir(e);
                if (e->Test()) {
                    e->Set(MsgLbr::NoMkdir) << archiveName;
                    return false;
                }
                locked = LockArchive(archiveName, e);
            }
            if (!locked) {
                e->Set(MsgLbr::LockFail) << archiveName;
                return false;
            }
            absent = lockDir.Length() > 0;
            return true;
        };
        if (!lock()) return;
        // Commit flushes the copy (or its batch does); a NoTemp writer
        // brings its own. A new temporary is writable already (0666
        // less umask): Writable needs no change of mode.
        if (!(flags & NoTemp)) {
            temp = FileSys::Create(0x1001);
            temp->MakeLocalTemp(archiveName);
            temp->Open(FOM_WRITE, e);
            // A new archive's directory is locked while it is empty, and
            // can be taken before the temporary is in it (a replica's
            // failed fetch removes the empty directories it made): the
            // lock went with it, so the directory is made and locked
            // again, or two writers would each make the archive.
            for (int round = 0; e->Test() && absent && lockFd >= 0 && round < 3; round++) {
                e->Clear();
                Unlock();
                if (!lock()) return;
                temp->Open(FOM_WRITE, e);
            }
            if (e->Test()) {
                e->Clear();
                file->MkDir(e);
                e->Clear();
                temp->Open(FOM_WRITE, e);
            }
            if (e->Test()) {
                e->Set(MsgLbr::LockFail) << archiveName;
                return;
            }
        }
    }
    if ((flags & Read) && !(absent && !unfolded)) {
        file->SetCacheHint();
        auto src = std::make_unique<RcsSource>();
        bool ok = src->Open(file.get(), e, true);
        if (!ok && unfolded && !FileSys::FileExists(archiveName.Text())) {
            e->Clear();
            StrBuf orig(path);
            orig << ",v";
            std::unique_ptr<FileSys> o(FileSys::Create(FST_BINARY));
            o->Set(orig);
            src = std::make_unique<RcsSource>();
            ok = src->Open(o.get(), e, true);
            if (ok) {
                foundUnfolded = true;
                originalName = orig;
            }
        }
        if (ok) {
            map = std::move(src);
        } else if ((flags & Write) && !(file->Stat() & FSF_EXISTS) && !foundUnfolded) {
            e->Clear();
        }
    }
    if (Tunables::Get(DT_RCS) > 1)
        DebugPrintf("rcsVfile (read) %s%s%s\n", archiveName.Text(), temp ? " (write) " : "",
                    temp ? temp->Path()->Text() : "");
}

void RcsVfile::Commit(Error *e) {
    if (Tunables::Get(DT_RCS) > 1) DebugPrintf("committing changes to %s\n", file->Path()->Text());
    if (!(flags & Write)) return;
    // The new copy was made of what was read of the archive: one cut
    // meanwhile read as zeros, which must not take the archive's place.
    // The copy goes with this file object.
    if (!(flags & Remove) && map && map->CutShort(e)) return;
    StrBuf archiveName(*file->Path());
    // The batch starts the copy's write-back on this descriptor rather
    // than open the file again.
    int writeBack = !(flags & Remove) && temp->GetFd() >= 0 ? fcntl(temp->GetFd(), F_DUPFD_CLOEXEC, 3) : -1;
    if (writeBack < 0 && !(flags & Remove)) std::swap(writeBack, adoptedWriteBack);
    temp->Close(e);
    if (e->Test()) {
        if (writeBack >= 0) close(writeBack);
        e->Set(MsgLbr::CommitFail) << archiveName;
        return;
    }
    map.reset();
    if (!(flags & Remove)) {
        // Only a writer that tells the file later (SetRenamed) asks.
        if (renamed)
            haveWritten = writeBack >= 0 ? fstat(writeBack, &written) == 0 : stat(temp->Path()->Text(), &written) == 0;
        LbrFlushBatch one;
        LbrFlushBatch *into = batch ? batch : &one;
        std::unique_ptr<FileSys> target = FileSys::Create(FST_BINARY);
        target->Set(archiveName);
        const int held = lockFd;
        lockFd = -1;
        into->Add(std::move(temp), std::move(target), held, lockDir,
                  foundUnfolded && originalName.Length() ? StrRef(originalName) : StrRef(), e, writeBack, renamed);
        handedOver = !e->Test();
        if (!e->Test() && into == &one) one.Flush(e);
        if (e->Test()) {
            e->Set(MsgLbr::CommitFail) << archiveName;
            return;
        }
    } else {
        if (originalName.Length() && !FileSys::FileExists(archiveName.Text())) unlink(originalName.Text());
        else file->Unlink();
    }
    Unlock();
}

void RcsOpen(RcsVfile &vf, RcsArchive &archive, const StrPtr &path, const char *target, int flags, int foldCase,
             Error *e) {
    vf.Open(path, flags, foldCase, e);
    if (e->Test() || !vf.Map()) return;
    archive.Parse(vf.Map(), target, e);
    if (e->Test()) vf.Map()->Cut(e);
}
