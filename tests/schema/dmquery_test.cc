// Query-expression parser: trees by precedence, escapes and folding; the
// failure message and its position; deep and long texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "schema/dmquery.h"

namespace {

const char *const kOps[] = {"and", "or", "not", "=", ">", ">=", "<", "<=", "~="};

// Words in brackets, the rest as (op left right).
void Show(const DmQuery *q, std::string &out) {
    if (!q) {
        out += "null";
        return;
    }
    if (q->type == DmQuery::Word) {
        out += "[" + std::string(q->word.Text(), (size_t)q->word.Length()) + "]";
        return;
    }
    out += "(";
    out += kOps[q->type];
    out += " ";
    Show(q->left, out);
    if (q->type != DmQuery::Not) {
        out += " ";
        Show(q->right, out);
    } else if (q->right) {
        out += " <stray right child>";
    }
    out += ")";
}

std::string ParseText(const std::string &text, int fold, std::string *err = nullptr) {
    DmQueryParser p;
    Error e;
    DmQuery *q = p.Parse(StrRef(text.data(), (int)text.size()), &e, fold);
    if (err) {
        StrBuf msg;
        e.Fmt(msg, Error::EF_PLAIN);
        *err = msg.Text();
    }
    if (!q) {
        EXPECT_TRUE(e.Test());
        EXPECT_TRUE(e.CheckId(MsgQuery::ParseError));
        EXPECT_EQ(e.GetGeneric(), EV_USAGE);
        return "";
    }
    EXPECT_FALSE(e.Test());
    std::string s;
    Show(q, s);
    DmQuery::FreeTree(q);
    delete q;
    return s;
}

struct Case {
    const char *text;
    int fold;
    const char *tree;   // null: the parse fails
    const char *line;   // %line% of the failure
};

const Case kCases[] = {
    // Comparisons side by side.
    {"status=open user=joe", 0, "(and (= [status] [open]) (= [user] [joe]))", nullptr},
    {"a>b a>=b a<b a<=b a~=b", 0,
     "(and (> [a] [b]) (and (>= [a] [b]) (and (< [a] [b]) (and (<= [a] [b]) (~= [a] [b])))))", nullptr},
    {"a = b", 0, "(= [a] [b])", nullptr},
    // Precedence: ^ over & over | over juxtaposition; right-nested chains.
    // clang-format off
    {"a|b&c", 0, "(or [a] (and [b] [c]))", nullptr},
    {"a&b|c", 0, "(or (and [a] [b]) [c])", nullptr},
    {"^(a|b)", 0, "(not (or [a] [b]))", nullptr},
    {"a b | c", 0, "(and [a] (or [b] [c]))", nullptr},
    {"a | b c", 0, "(and (or [a] [b]) [c])", nullptr},
    {"^a b", 0, "(and (not [a]) [b])", nullptr},
    {"^a&b", 0, "(and (not [a]) [b])", nullptr},
    {"^^a", 0, "(not (not [a]))", nullptr},
    {"a b c", 0, "(and [a] (and [b] [c]))", nullptr},
    {"a|b|c", 0, "(or [a] (or [b] [c]))", nullptr},
    {"a&b&c", 0, "(and [a] (and [b] [c]))", nullptr},
    {"(a b)|c", 0, "(or (and [a] [b]) [c])", nullptr},
    {"x (a|b) ^(c d)", 0, "(and [x] (and (or [a] [b]) (not (and [c] [d]))))", nullptr},
    {"((a))", 0, "[a]", nullptr},
    // clang-format on
    // Escapes and word boundaries.
    // clang-format off
    {"job\\=1", 0, "[job=1]", nullptr},
    {"a\\(b\\) c\\ d", 0, "(and [a(b)] [c d])", nullptr},
    {"a\\\\b", 0, "[a\\b]", nullptr},
    {"ab\\", 0, "[ab]", nullptr},
    {"a\rb\fc", 0, "[a\rb\fc]", nullptr},
    {" \r\v\fa\t\nb ", 0, "(and [a] [b])", nullptr},
    {"caf\xc3\xa9=ok", 0, "(= [caf\xc3\xa9] [ok])", nullptr},
    // clang-format on
    // Folding: ASCII letters only, words and values alike.
    // clang-format off
    {"Status=OPEN", 1, "(= [status] [open])", nullptr},
    {"Status=OPEN", 0, "(= [Status] [OPEN])", nullptr},
    {"\xc3\x89T\xc3\x89", 1, "[\xc3\x89t\xc3\x89]", nullptr},
    // clang-format on
    // Failures and where they are reported.
    // clang-format off
    {"", 0, nullptr, ""},
    {"   ", 0, nullptr, ""},
    {"a=", 0, nullptr, ""},
    {"a ) b", 0, nullptr, ") b"},
    {"(a b", 0, nullptr, ""},
    {"a ~ b", 0, nullptr, "~ b"},
    {"a ~b", 0, nullptr, "~b"},
    {"a |", 0, nullptr, ""},
    {"a & | b", 0, nullptr, "| b"},
    {"()", 0, nullptr, ")"},
    {"a = (b)", 0, nullptr, "(b)"},
    {"a = = b", 0, nullptr, "= b"},
    {"a = b = c", 0, nullptr, "= c"},
    {"= a", 0, nullptr, "= a"},
    {"^", 0, nullptr, ""},
    {"(a|b) c)", 0, nullptr, ")"},
    {"(a (b|c) ^", 0, nullptr, ""},
    {"A ) B", 1, nullptr, ") b"},
    // clang-format on
};

TEST(DmQueryParser, CaseTable) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string("text '") + c.text + "' fold " + std::to_string(c.fold));
        std::string err;
        std::string got = ParseText(c.text, c.fold, &err);
        if (c.tree) {
            EXPECT_EQ(got, c.tree);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(got, "");
            EXPECT_EQ(err, std::string("Expression parse error at '") + c.line + "'.");
        }
    }
}

// The grammar written out by plain recursive descent over its own
// tokenizer, as a reference for short texts: the tree text, or "!" and
// the failure position.
class Reference {
public:
    explicit Reference(const std::string &t) : text(t) { Next(); }
    std::string Run() {
        std::string tree = List(0);
        if (kind == 14) return "!" + text.substr(start);
        return tree;
    }

private:
    static bool Op(char c) { return std::string("=^&|()<>~").find(c) != std::string::npos; }
    void Next() {
        if (kind == 14) return;
        while (pos < text.size() && isspace((unsigned char)text[pos])) ++pos;
        start = pos;
        if (pos >= text.size()) {
            kind = 0;
            return;
        }
        char c = text[pos++];
        bool eq = pos < text.size() && text[pos] == '=';
        switch (c) {
        case '&': kind = 10; return;
        case '|': kind = 9; return;
        case '^': kind = 11; return;
        case '(': kind = 12; return;
        case ')': kind = 13; return;
        case '=': kind = 3; return;
        case '>':
            kind = eq ? 5 : 4;
            pos += eq;
            return;
        case '<':
            kind = eq ? 7 : 6;
            pos += eq;
            return;
        case '~':
            kind = eq ? 8 : 14;
            pos += eq;
            return;
        }
        word.clear();
        for (--pos;
             pos < text.size() && !Op(text[pos]) && text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n';) {
            if (text[pos] == '\\' && ++pos >= text.size()) break;
            word += text[pos++];
        }
        kind = 1;
    }
    std::string List(int stop) {
        std::string first = OrTerm();
        if (kind == stop) {
            Next();
            return first;
        }
        if (kind == 14) return first;
        return "(and " + first + " " + List(stop) + ")";
    }
    std::string OrTerm() {
        std::string l = AndTerm();
        if (kind != 9) return l;
        Next();
        return "(or " + l + " " + OrTerm() + ")";
    }
    std::string AndTerm() {
        std::string l = Unary();
        if (kind != 10) return l;
        Next();
        return "(and " + l + " " + AndTerm() + ")";
    }
    std::string Unary() {
        if (kind == 12) {
            Next();
            return List(13);
        }
        if (kind == 11) {
            Next();
            return "(not " + Unary() + ")";
        }
        if (kind != 1) {
            kind = 14;
            return "";
        }
        std::string field = "[" + word + "]";
        Next();
        if (kind < 3 || kind > 8) return field;
        int op = kind;
        Next();
        if (kind != 1) {
            kind = 14;
            return "";
        }
        std::string value = "[" + word + "]";
        Next();
        return std::string("(") + kOps[op] + " " + field + " " + value + ")";
    }

    std::string text;
    size_t pos = 0, start = 0;
    int kind = 0;
    std::string word;
};

TEST(DmQueryParser, AgreesWithPlainRecursiveDescent) {
    const char *const pieces[] = {"a", "b", "=", ">", ">=", "<",  "<=", "~=",  "~",   "&",  "|",
                                  "^", "(", ")", " ", "\t", "\r", "\\", "\\(", "\\ ", "x\\"};
    std::mt19937 rng(1234);
    for (int n = 0; n < 30000; ++n) {
        std::string text;
        int len = (int)(rng() % 12);
        for (int i = 0; i < len; ++i) text += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        SCOPED_TRACE("text '" + text + "'");
        std::string err;
        std::string got = ParseText(text, 0, &err);
        std::string want = Reference(text).Run();
        if (want[0] == '!') {
            ASSERT_EQ(got, "");
            ASSERT_EQ(err, "Expression parse error at '" + want.substr(1) + "'.");
        } else {
            ASSERT_EQ(got, want);
        }
    }
}

TEST(DmQueryParser, ParserIsReusable) {
    DmQueryParser p;
    Error e;
    EXPECT_EQ(p.Parse(StrRef("a ) b"), &e, 0), nullptr);
    e.Clear();
    DmQuery *q = p.Parse(StrRef("x&y"), &e, 0);
    ASSERT_NE(q, nullptr);
    std::string s;
    Show(q, s);
    EXPECT_EQ(s, "(and [x] [y])");
    DmQuery::FreeTree(q);
    delete q;
}

// Neither parsing nor freeing recurses: very deep nesting and very long
// chains are parsed (or refused) without exhausting the stack.
TEST(DmQueryParser, DeepAndLongTexts) {
    const int n = 200000;
    std::string deep(n, '(');
    deep += "a";
    deep += std::string(n, ')');
    EXPECT_EQ(ParseText(deep, 0), "[a]");

    std::string nots(n, '^');
    nots += "a";
    DmQueryParser p;
    Error e;
    DmQuery *q = p.Parse(StrRef(nots.data(), (int)nots.size()), &e, 0);
    ASSERT_NE(q, nullptr);
    int depth = 0;
    const DmQuery *at = q;
    for (; at->type == DmQuery::Not; at = at->left) ++depth;
    EXPECT_EQ(depth, n);
    EXPECT_EQ(at->word, "a");
    DmQuery::FreeTree(q);
    delete q;

    std::string chain;
    for (int i = 0; i < n; ++i) chain += "w ";
    q = p.Parse(StrRef(chain.data(), (int)chain.size()), &e, 0);
    ASSERT_NE(q, nullptr);
    int words = 0;
    for (at = q; at->type == DmQuery::And; at = at->right) {
        ASSERT_EQ(at->left->type, DmQuery::Word);
        ++words;
    }
    EXPECT_EQ(words + 1, n);
    DmQuery::FreeTree(q);
    delete q;

    // Unbalanced deep nesting fails at the end, freeing every open level.
    std::string open(n, '(');
    open += "a|b&c";
    EXPECT_EQ(ParseText(open, 0), "");
}

TEST(DmQuery, FreeTreeKeepsTheNodeAndDropsItsWord) {
    DmQuery *root = new DmQuery(DmQuery::Or);
    root->left = new DmQuery(DmQuery::Word);
    root->left->word = "x";
    root->right = new DmQuery(DmQuery::Not);
    root->right->left = new DmQuery(DmQuery::Word);
    root->word = "stray";
    DmQuery::FreeTree(root);
    EXPECT_EQ(root->left, nullptr);
    EXPECT_EQ(root->right, nullptr);
    EXPECT_TRUE(root->word.IsEmpty());
    EXPECT_EQ(root->type, DmQuery::Or);
    delete root;
    DmQuery::FreeTree(nullptr);
}

}   // namespace
