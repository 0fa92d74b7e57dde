#include "schema/dmquery.h"

#include <vector>

#include "support/strops.h"

void DmQuery::FreeTree(DmQuery *node) {
    if (!node) return;
    // Pre-order collection; freeing it backwards frees every node after
    // all of its descendants.
    std::vector<DmQuery *> nodes;
    if (node->left) nodes.push_back(node->left);
    if (node->right) nodes.push_back(node->right);
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i]->left) nodes.push_back(nodes[i]->left);
        if (nodes[i]->right) nodes.push_back(nodes[i]->right);
    }
    for (size_t i = nodes.size(); i-- > 0;) delete nodes[i];
    node->left = node->right = nullptr;
    node->word.Reset();
}

namespace {

bool IsOperatorChar(char c) {
    switch (c) {
    case '=':
    case '^':
    case '&':
    case '|':
    case '(':
    case ')':
    case '<':
    case '>':
    case '~': return true;
    default: return false;
    }
}

// The C white-space test, ASCII only.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

DmQuery *Binary(uint8_t type, DmQuery *l, DmQuery *r) {
    DmQuery *n = new DmQuery(type);
    n->left = l;
    n->right = r;
    return n;
}

// a, b, c -> a op (b op c); empties the list.
DmQuery *RightNest(uint8_t type, std::vector<DmQuery *> &items) {
    DmQuery *n = nullptr;
    for (size_t i = items.size(); i-- > 0;) n = n ? Binary(type, items[i], n) : items[i];
    items.clear();
    return n;
}

void FreeAll(std::vector<DmQuery *> &items) {
    for (DmQuery *q : items) {
        DmQuery::FreeTree(q);
        delete q;
    }
    items.clear();
}

}   // namespace

void DmQueryParser::NextToken() {
    if (token == T_ERROR) return;
    while (pos < end && IsSpace(*pos)) ++pos;
    tokenStart = pos;
    if (pos >= end) {
        token = T_END;
        return;
    }
    char c = *pos;
    if (IsOperatorChar(c)) {
        ++pos;
        bool eq = pos < end && *pos == '=';
        switch (c) {
        case '&': token = T_AND; break;
        case '|': token = T_OR; break;
        case '^': token = T_NOT; break;
        case '(': token = T_LPAREN; break;
        case ')': token = T_RPAREN; break;
        case '=': token = T_EQ; break;
        case '>': token = eq ? T_GE : T_GT; break;
        case '<': token = eq ? T_LE : T_LT; break;
        case '~': token = eq ? T_CONTAINS : T_ERROR; break;
        }
        if (eq && (c == '>' || c == '<' || c == '~')) ++pos;
        return;
    }
    wordText.Clear();
    while (pos < end) {
        c = *pos;
        if (IsOperatorChar(c) || c == ' ' || c == '\t' || c == '\n') break;
        ++pos;
        if (c == '\\') {
            if (pos >= end) break;
            c = *pos++;
        }
        wordText.Extend(c);
    }
    token = T_WORD;
}

// term := word [ comparison word ]; called on a word token.
DmQuery *DmQueryParser::Term() {
    DmQuery *field = new DmQuery(DmQuery::Word);
    field->word = std::move(wordText);
    wordText.Reset();
    NextToken();
    if (token < T_EQ || token > T_CONTAINS) return field;
    DmQuery *cmp = Binary((uint8_t)token, field, nullptr);
    NextToken();
    if (token != T_WORD) {
        token = T_ERROR;
        return cmp;
    }
    cmp->right = new DmQuery(DmQuery::Word);
    cmp->right->word = std::move(wordText);
    wordText.Reset();
    NextToken();
    return cmp;
}

// The grammar, by recursive descent in the documentation's terms:
//   list(stop) := or-term [ list(stop) ]      (and of the or-terms)
//   or-term    := and-term [ "|" or-term ]
//   and-term   := unary [ "&" and-term ]
//   unary      := "(" list(")") | "^" unary | term
// run here with an explicit stack of open parentheses. Each level keeps the
// finished or-terms of its list, the and-terms of the current or-term, the
// unaries of the current and-term and the "^"s waiting for the next unary.
DmQuery *DmQueryParser::Parse(const StrPtr &in, Error *e, int fold) {
    text.Set(in);
    if (fold) StrOps::Lower(text);
    pos = text.Text();
    end = text.End();
    tokenStart = pos;
    token = T_END;
    wordText.Clear();

    struct Level {
        explicit Level(int s) : stop(s) {}
        int stop;
        int nots = 0;
        std::vector<DmQuery *> list, ors, ands;
    };
    std::vector<Level> levels;
    levels.push_back(Level(T_END));

    NextToken();
    DmQuery *result = nullptr;
    for (;;) {
        Level *lv = &levels.back();
        // A unary is wanted.
        if (token == T_NOT) {
            ++lv->nots;
            NextToken();
            continue;
        }
        if (token == T_LPAREN) {
            NextToken();
            levels.push_back(Level(T_RPAREN));
            continue;
        }
        if (token != T_WORD) {
            token = T_ERROR;
            break;
        }
        DmQuery *unary = Term();
        // Close what the unary finishes, innermost first.
        for (;;) {
            for (; lv->nots; --lv->nots) unary = Binary(DmQuery::Not, unary, nullptr);
            lv->ands.push_back(unary);
            unary = nullptr;
            if (token == T_AND) break;
            lv->ors.push_back(RightNest(DmQuery::And, lv->ands));
            if (token == T_OR) break;
            lv->list.push_back(RightNest(DmQuery::Or, lv->ors));
            if (token != lv->stop) break;
            // The stop token ends this level's list.
            NextToken();
            unary = RightNest(DmQuery::And, lv->list);
            if (levels.size() == 1) {
                result = unary;
                break;
            }
            levels.pop_back();
            lv = &levels.back();
        }
        if (result || token == T_ERROR) break;
        if (token == T_AND || token == T_OR) NextToken();
    }

    if (token == T_ERROR || !result) {
        for (Level &l : levels) {
            FreeAll(l.list);
            FreeAll(l.ors);
            FreeAll(l.ands);
        }
        if (result) {
            DmQuery::FreeTree(result);
            delete result;
        }
        e->Set(MsgQuery::ParseError) << StrRef(tokenStart, (int)(end - tokenStart));
        return nullptr;
    }
    return result;
}
