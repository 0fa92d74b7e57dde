// Tagged output with field selection and row filter.
#include "server/frame/rhtagged.h"

// Has to stand before pcre2.h: it makes the plain names such as pcre2_match mean the 8-bit
// functions, which take char text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstring>

#include "map/mappattern.h"
#include "schema/dmquery.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "support/regex.h"

namespace {

// Steps a filter's expression may take on one value before it gives up:
// far above what any reasonable pattern needs on a field.
constexpr uint32_t MatchSteps = 200000;
// A second cap, on how deeply backtracking may nest. Reaching either cap makes pcre2_match return
// an error, which Match reports as -1.
constexpr uint32_t MatchDepth = 2000;

// Accepts only a non-empty run of digits, so "-5" and "1.5" count as text in Compare. The cast
// matters because isdigit is undefined for negative char values.
bool Digits(const StrPtr &v) {
    if (v.IsEmpty()) return false;
    for (int i = 0; i < v.Length(); ++i)
        if (!isdigit((unsigned char)v.Text()[i])) return false;
    return true;
}

// The filter language's expressions (plain characters ^ $ . [] * + ? | ()
// and backslash quoting, braces plain) as the matcher's syntax.
void Translate(const StrPtr &in, std::string &out) {
    const char *p = in.Text(), *end = in.End();
    while (p < end) {
        char c = *p++;
        if (c == '\\') {
            // A lone backslash at the end has nothing to quote, so it becomes a literal backslash.
            if (p == end) {
                out += "\\\\";
                break;
            }
            char q = *p++;
            // Before a letter or digit the backslash is dropped, since the matcher would read it
            // as a class or a back reference: "\d" here means the letter d. Before other
            // characters it stays, so "\." is still a literal dot.
            if (isalnum((unsigned char)q)) out += q;
            else (out += '\\') += q;
        } else if (c == '{' || c == '}') {
            (out += '\\') += c;
        } else if (c == '[') {
            // A bracket expression: "]" first is a member, classes
            // "[:name:]" as they are, a backslash is itself.
            out += '[';
            if (p < end && *p == '^') out += *p++;
            if (p < end && *p == ']') out += "\\]", ++p;
            while (p < end && *p != ']') {
                if (*p == '[' && p + 1 < end && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
                    char kind = p[1];
                    const char *close = p + 2;
                    while (close + 1 < end && !(close[0] == kind && close[1] == ']')) ++close;
                    // Without a closing ":]" the "[" is no class, and the code below copies it as
                    // an ordinary member.
                    if (close + 1 < end) {
                        out.append(p, (size_t)(close + 2 - p));
                        p = close + 2;
                        continue;
                    }
                }
                if (*p == '\\') out += "\\\\";
                else out += *p;
                ++p;
            }
            // An unclosed bracket is left unclosed, so that Compile reports it as a bad pattern.
            if (p < end) out += *p++;
        } else {
            out += c;
        }
    }
}

}   // namespace

// One "~=" expression, compiled once, matched under a step limit.
class RhTaggedRegex {
public:
    // The checks cover a failed Compile, which returns before data and ctx exist.
    ~RhTaggedRegex() {
        if (data) pcre2_match_data_free(data);
        if (ctx) pcre2_match_context_free(ctx);
        if (code) pcre2_code_free(code);
    }
    // To be called once per object and before Match. On a bad pattern it sets e, quoting the
    // pattern as the client wrote it and not the translated form.
    bool Compile(const StrPtr &pattern, Error *e) {
        std::string p;
        Translate(pattern, p);
        int err = 0;
        PCRE2_SIZE at = 0;
        code = pcre2_compile((PCRE2_SPTR)p.data(), p.size(), 0, &err, &at, nullptr);
        if (!code) {
            PCRE2_UCHAR why[256];
            pcre2_get_error_message(err, why, sizeof why);
            e->Set(MsgRegex::BadPattern) << pattern << (const char *)why;
            return false;
        }
        // Sized for the groups of this pattern and reused by each Match, so one object cannot
        // serve two matches at a time.
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        ctx = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(ctx, MatchSteps);
        pcre2_set_depth_limit(ctx, MatchDepth);
        return true;
    }
    // 1 match, 0 none, -1 gave up.
    int Match(const StrPtr &text) {
        int rc = pcre2_match(code, (PCRE2_SPTR)text.Text(), (PCRE2_SIZE)text.Length(), 0, 0, data, ctx);
        if (rc >= 0) return 1;
        if (rc == PCRE2_ERROR_NOMATCH) return 0;
        return -1;
    }

private:
    pcre2_code *code = nullptr;
    pcre2_match_data *data = nullptr;
    pcre2_match_context *ctx = nullptr;
};

RhTagged::RhTagged(Rh *r) : rh(r) {}

// The filter tree belongs to this object from SetFilter on.
RhTagged::~RhTagged() {
    if (filter) {
        DmQuery::FreeTree(filter);
        delete filter;
    }
}

// Fills pending with the same names as selected. VSetVar strikes a name off pending once it is
// sent, and CheckFields later compares the two counts.
bool RhTagged::SetFields(StrBuf &text) {
    if (text.IsEmpty()) {
        selected.reset();
        pending.reset();
        return true;
    }
    selected = std::make_unique<StrBufDict>();
    pending = std::make_unique<StrBufDict>();
    char *p = text.Text(), *end = p + text.Length();
    bool any = false;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == ',')) *p++ = 0;
        char *w = p;
        while (p < end && *p != ' ' && *p != ',') ++p;
        if (p > w) {
            StrRef name(w, (int)(p - w));
            selected->SetVar(name, StrRef(""));
            pending->SetVar(name, StrRef(""));
            any = true;
        }
    }
    // Text with separators only, such as " , ", gives true and leaves an empty selection that is
    // not null, under which VSetVar passes nothing to rh.
    return !any;
}

void RhTagged::SetFilter(const StrPtr &expression, Error *e) {
    DmQueryParser parser;
    DmQuery *tree = parser.Parse(expression, e, 0);
    // Parsing comes first, so an expression that does not parse leaves the earlier filter in
    // force.
    if (!tree) return;
    if (filter) {
        DmQuery::FreeTree(filter);
        delete filter;
    }
    filter = tree;
    filterFields.Clear();
    regexes.clear();
    // These point into the tree just deleted and must go with it.
    regexNodes.clear();
    wantRowNumber = false;

    // The field names, and each expression compiled: without recursion,
    // as a client's filter can nest deeply.
    std::vector<const DmQuery *> todo{tree};
    while (!todo.empty()) {
        const DmQuery *n = todo.back();
        todo.pop_back();
        switch (n->type) {
        case DmQuery::And:
        case DmQuery::Or:
            // The right operand is pushed first so that the left one is popped first. The
            // expressions are therefore compiled from left to right, and the leftmost bad one is
            // reported.
            if (n->right) todo.push_back(n->right);
            if (n->left) todo.push_back(n->left);
            break;
        case DmQuery::Not:
            if (n->left) todo.push_back(n->left);
            break;
        case DmQuery::Word:
            filterFields.SetVar(n->word, StrRef(""));
            if (n->word == "rowNumber") wantRowNumber = true;
            break;
        default:
            if (!n->left) break;
            filterFields.SetVar(n->left->word, StrRef(""));
            if (n->left->word == "rowNumber") wantRowNumber = true;
            if (n->type == DmQuery::Contains && n->right) {
                auto rx = std::make_unique<RhTaggedRegex>();
                if (!rx->Compile(n->right->word, e)) return;
                regexes.push_back(std::move(rx));
                // Kept in step with regexes: the same index gives a node and its compiled
                // expression.
                regexNodes.push_back(n);
            }
            break;
        }
    }
}

// A variable can go two ways: to rh if it is selected, and to rowValues if the filter names it. So
// a filter on b works even when only a is selected. The values reach rh before the filter is
// decided, which is why Discard has to clear them there.
void RhTagged::VSetVar(const StrPtr &name, const StrPtr &value) {
    if (!selected || selected->GetVar(name)) {
        rh->SetVar(name, value);
        if (pending) pending->RemoveVar(name);
    }
    if (filter && filterFields.GetVar(name)) rowValues.SetVar(name, value);
}

bool RhTagged::Compare(const DmQuery *n) {
    if (!n->left || !n->right) return false;
    const StrPtr &field = n->left->word;
    const StrPtr &want = n->right->word;
    StrPtr *have = rowValues.GetVar(field);
    // A field the row lacks fails the comparison. A rowNumber comparison holds while no number is
    // set, so that Emit's first pass rests on the other terms.
    if (!have) return field == "rowNumber";
    // Numeric order differs from text order: 10 is greater than 9, and "007" equals "7".
    if (Digits(*have) && Digits(want)) {
        int64_t a = have->Atoi64(), b = want.Atoi64();
        switch (n->type) {
        case DmQuery::Equal:
        case DmQuery::Contains: return a == b;
        case DmQuery::Greater: return a > b;
        case DmQuery::GreaterEq: return a >= b;
        case DmQuery::Less: return a < b;
        case DmQuery::LessEq: return a <= b;
        default: return false;
        }
    }
    if (n->type == DmQuery::Equal) return MapPattern::MatchOnce(want, *have);
    if (n->type == DmQuery::Contains) {
        for (size_t i = 0; i < regexNodes.size(); ++i) {
            if (regexNodes[i] != n) continue;
            int r = regexes[i]->Match(*have);
            // Giving up counts as no match here, and only the first such pattern is kept for
            // CheckFields.
            if (r < 0 && costly.IsEmpty()) costly.Set(want);
            return r > 0;
        }
    }
    // Order comparisons end here when either side is not all digits: "size>abc" is false.
    return false;
}

bool RhTagged::Eval(const DmQuery *root) {
    // Post-order over an explicit stack, with short cuts: a frame asks for
    // its first operand, then (unless decided) its second.
    struct Frame {
        const DmQuery *node;
        int stage;
        bool first;
    };
    std::vector<Frame> stack{{root, 0, false}};
    bool result = false;
    while (!stack.empty()) {
        // push_back may move the frames and leave f dangling, so stage is set before each push and
        // the loop starts over right after it.
        Frame &f = stack.back();
        const DmQuery *n = f.node;
        switch (n->type) {
        case DmQuery::And:
        case DmQuery::Or: {
            // A negated operand of an "and" is looked at last.
            bool swap = n->type == DmQuery::And && n->left && n->left->type == DmQuery::Not;
            const DmQuery *a = swap ? n->right : n->left, *b = swap ? n->left : n->right;
            if (f.stage == 0) {
                f.stage = 1;
                stack.push_back({a, 0, false});
                continue;
            }
            if (f.stage == 1) {
                // result holds the value of the operand just popped. A false one settles an "and",
                // a true one an "or"; it then stands as this node's own value.
                bool decided = n->type == DmQuery::And ? !result : result;
                if (decided || !b) break;
                f.stage = 2;
                stack.push_back({b, 0, false});
                continue;
            }
            break;   // stage 2: the second operand's result stands
        }
        case DmQuery::Not:
            if (f.stage == 0) {
                f.stage = 1;
                if (!n->left) {
                    result = false;
                } else {
                    stack.push_back({n->left, 0, false});
                    continue;
                }
            }
            result = !result;
            break;
        // Tests presence only: a field with an empty value still counts.
        case DmQuery::Word: result = rowValues.GetVar(n->word) != nullptr; break;
        default: result = Compare(n); break;
        }
        stack.pop_back();
    }
    return result;
}

bool RhTagged::Matches() { return !filter || Eval(filter); }

void RhTagged::ClearRow() { rowValues.Clear(); }

void RhTagged::Discard() {
    if (filter) ClearRow();
    rh->ClearSend();
}

// With rowNumber in the filter a row is judged twice, first without a number and then with the
// next one. For "rowNumber<=2 x=y" and x values y, z, y, y, the second row fails unnumbered, the
// others get 1, 2 and 3, and the first and third are sent.
void RhTagged::Emit(const char *func) {
    if (filter) {
        if (!Eval(filter)) {
            Discard();
            return;
        }
        if (wantRowNumber) {
            ++rowCounter;
            rowValues.ReplaceVar("rowNumber", StrNum(rowCounter));
            if (!Eval(filter)) {
                Discard();
                return;
            }
        }
        // Also removes rowNumber, so the next row's first pass finds it unset again.
        ClearRow();
    }
    rh->Invoke(func);
    ++emitted;
}

void RhTagged::CheckFields(Error *e) {
    if (!costly.IsEmpty()) {
        e->Set(MsgRhSpec::FilterTooCostly) << costly;
        return;
    }
    // If no row was sent, nothing shows whether the fields exist, so there is no complaint.
    if (!emitted || !selected || !selected->GetCount()) return;
    // Equal counts mean that no selected name was struck off. With "a b" selected and only a seen,
    // pending has 1 and selected 2, which is no error.
    if (pending->GetCount() == selected->GetCount()) e->Set(MsgRhSpec::NoSuchField) << selected->NameAt(0);
}
