// The job query language: parsing and evaluation.
#include "dm/forms/dmjobsearch.h"

#include <strings.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dm/dmwordlist.h"
#include "support/spec.h"

namespace {

enum Op { EQ, LT, GT, LE, GE, DAY };

std::string Lower(std::string s) {
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// "*" matches any run of characters; case already folded.
bool Glob(const char *p, const char *s) {
    for (; *p; p++, s++) {
        if (*p == '*') {
            while (*p == '*') p++;
            if (!*p) return true;
            for (; *s; s++)
                if (Glob(p, s)) return true;
            return false;
        }
        if (!*s || *p != *s) return false;
    }
    return !*s;
}

// The words of the text as the word index holds them: runs of letters
// and digits, and runs of non-blanks ("item-42" as well as "item", "42").
bool HasWord(const StrPtr &text, const std::string &pattern) {
    WordList words(text);
    for (int i = 0; i < words.Count(); i++)
        if (Glob(pattern.c_str(), std::string(words.Word(i).Text(), (size_t)words.Word(i).Length()).c_str()))
            return true;
    return false;
}

// "YYYY/MM/DD[:hh:mm:ss]" (also " " before the time) as local seconds,
// 64-bit; whole tells a day without a time.
bool ParseDate(const std::string &v, int64_t &out, bool &whole) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    char sep = 0;
    int n = sscanf(v.c_str(), "%d/%d/%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s);
    if (n != 3 && n != 7) return false;
    if (n == 7 && sep != ':' && sep != ' ') return false;
    whole = n == 3;
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    time_t r = mktime(&t);
    if (r == (time_t)-1 && !(y == 1969 || y == 1970)) return false;
    out = (int64_t)r;
    return true;
}

// The local midnight after a day's start (days may be 23 or 25 hours).
int64_t NextMidnight(int64_t start) {
    time_t t = (time_t)start;
    struct tm tm;
    localtime_r(&t, &tm);
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm);
}

}   // namespace

struct DmJobQuery::Node {
    enum Kind { AND, OR, NOT, TERM } kind = TERM;
    std::unique_ptr<Node> left, right;
    int code = 0;   // 0: any field
    bool isDate = false;
    Op op = EQ;
    std::string value;                   // folded
    int64_t dateLow = 0, dateHigh = 0;   // [low, high)
    bool hasDate = false;

    bool Eval(const std::vector<Field> &fields) const {
        switch (kind) {
        case AND: return left->Eval(fields) && right->Eval(fields);
        case OR: return left->Eval(fields) || right->Eval(fields);
        case NOT: return !left->Eval(fields);
        case TERM: break;
        }
        for (const Field &f : fields) {
            if (code && f.code != code) continue;
            if (TermOn(*f.text)) return true;
        }
        return false;
    }

    bool TermOn(const StrPtr &text) const {
        if (isDate && hasDate) {
            int64_t v = text.Atoi64();
            switch (op) {
            case EQ:
            case DAY: return v >= dateLow && v < dateHigh;
            case LT: return v < dateLow;
            case LE: return v < dateHigh;
            case GT: return v >= dateHigh;
            case GE: return v >= dateLow;
            }
        }
        if (op == EQ || op == DAY) return HasWord(text, value);
        int c = Lower(std::string(text.Text(), (size_t)text.Length())).compare(value);
        switch (op) {
        case LT: return c < 0;
        case LE: return c <= 0;
        case GT: return c > 0;
        case GE: return c >= 0;
        default: return false;
        }
    }
};

namespace {

struct Parser {
    const std::string &s;
    size_t pos = 0;
    const Spec *spec;
    Error *e;

    void Blanks() {
        while (pos < s.size() && isspace((unsigned char)s[pos])) pos++;
    }
    bool Special(char c) const { return c == '(' || c == ')' || c == '|' || c == '&' || c == '^'; }

    void Fail() {
        if (e->Test()) return;
        StrBuf rest;
        rest.Set(s.c_str() + pos);
        e->Set(MsgJobSearch::ParseError) << rest;
    }

    std::unique_ptr<DmJobQuery::Node> Or() {
        auto l = And();
        while (l && !e->Test()) {
            Blanks();
            if (pos >= s.size() || s[pos] != '|') break;
            pos++;
            auto r = And();
            if (!r) return nullptr;
            auto n = std::make_unique<DmJobQuery::Node>();
            n->kind = DmJobQuery::Node::OR;
            n->left = std::move(l);
            n->right = std::move(r);
            l = std::move(n);
        }
        return l;
    }

    // The members of an AND: a NOT needs a positive member beside it.
    std::unique_ptr<DmJobQuery::Node> And() {
        std::vector<std::unique_ptr<DmJobQuery::Node>> pos_, neg;
        for (;;) {
            Blanks();
            if (pos >= s.size() || s[pos] == ')' || s[pos] == '|') break;
            if (s[pos] == '&') {
                pos++;
                continue;
            }
            bool negate = false;
            while (pos < s.size() && s[pos] == '^') {
                negate = !negate;
                pos++;
                Blanks();
            }
            auto u = Unary();
            if (!u) return nullptr;
            (negate ? neg : pos_).push_back(std::move(u));
        }
        if (e->Test()) return nullptr;
        if (pos_.empty()) {
            if (!neg.empty()) e->Set(MsgJobSearch::NotThere);
            else Fail();
            return nullptr;
        }
        std::unique_ptr<DmJobQuery::Node> l = std::move(pos_[0]);
        auto join = [&](std::unique_ptr<DmJobQuery::Node> r) {
            auto n = std::make_unique<DmJobQuery::Node>();
            n->kind = DmJobQuery::Node::AND;
            n->left = std::move(l);
            n->right = std::move(r);
            l = std::move(n);
        };
        for (size_t i = 1; i < pos_.size(); i++) join(std::move(pos_[i]));
        for (auto &x : neg) {
            auto n = std::make_unique<DmJobQuery::Node>();
            n->kind = DmJobQuery::Node::NOT;
            n->left = std::move(x);
            join(std::move(n));
        }
        return l;
    }

    std::unique_ptr<DmJobQuery::Node> Unary() {
        Blanks();
        if (pos < s.size() && s[pos] == '(') {
            pos++;
            auto n = Or();
            Blanks();
            if (!n || pos >= s.size() || s[pos] != ')') {
                Fail();
                return nullptr;
            }
            pos++;
            return n;
        }
        size_t start = pos;
        bool quoted = false;
        std::string term;
        while (pos < s.size()) {
            char c = s[pos];
            if (c == '"') {
                quoted = !quoted;
                pos++;
                continue;
            }
            if (!quoted && (isspace((unsigned char)c) || Special(c))) break;
            term += c;
            pos++;
        }
        if (pos == start) {
            Fail();
            return nullptr;
        }
        return Term(term);
    }

    std::unique_ptr<DmJobQuery::Node> Term(const std::string &t) {
        auto n = std::make_unique<DmJobQuery::Node>();
        size_t at = t.find_first_of("=<>~");
        if (at == std::string::npos || at == 0) {
            n->value = Lower(t);
            return n;
        }
        std::string field = t.substr(0, at), rest = t.substr(at);
        static const struct {
            const char *text;
            Op op;
        } ops[] = {{"~=", DAY}, {"<=", LE}, {">=", GE}, {"=", EQ}, {"<", LT}, {">", GT}};
        bool found = false;
        for (const auto &o : ops)
            if (rest.compare(0, strlen(o.text), o.text) == 0) {
                n->op = o.op;
                n->value = Lower(rest.substr(strlen(o.text)));
                found = true;
                break;
            }
        if (!found) {
            Fail();
            return nullptr;
        }
        const SpecElem *el = nullptr;
        if (spec)
            for (int i = 0; i < spec->Count(); i++)
                if (!strcasecmp(spec->Get(i)->tag.Text(), field.c_str())) el = spec->Get(i);
        if (el) {
            n->code = el->code;
            n->isDate = el->type == SDT_DATE;
        } else if (!field.empty() && field.find_first_not_of("0123456789") == std::string::npos) {
            n->code = atoi(field.c_str());
        } else {
            StrBuf f;
            f.Set(field.c_str());
            e->Set(MsgJobSearch::NoSuchField) << f;
            return nullptr;
        }
        if (n->isDate) {
            bool whole = false;
            int64_t t0 = 0;
            if (ParseDate(n->value, t0, whole)) {
                n->hasDate = true;
                n->dateLow = t0;
                n->dateHigh = whole ? NextMidnight(t0) : t0 + 1;
            }
        }
        return n;
    }
};

}   // namespace

DmJobQuery::DmJobQuery(const StrPtr &text, const Spec *spec, Error *e) {
    std::string s(text.Text(), (size_t)text.Length());
    Parser p{s, 0, spec, e};
    root = p.Or();
    p.Blanks();
    if (!e->Test() && root && p.pos < s.size()) p.Fail();
    if (e->Test()) root.reset();
}

DmJobQuery::~DmJobQuery() = default;

bool DmJobQuery::Matches(const std::vector<Field> &fields) const { return root && root->Eval(fields); }
