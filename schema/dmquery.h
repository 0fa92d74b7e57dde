// Query expressions of job searches and of tagged-output filters: words and
// field comparisons combined with "&" (and), "|" (or), "^" (not) and
// parentheses; words side by side are combined with "and" too. Binding, from
// tightest: "^", "&", "|", juxtaposition. So "a b | c" is a and (b or c).
//
// A backslash in a word takes the next character into the word whatever it
// is ("job\=1" is the one word "job=1"); a trailing backslash is dropped.
//
// The parser keeps its own stack, so neither parsing nor freeing a tree
// recurses: deeply nested or very long texts cannot exhaust the C stack.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

struct MsgQuery {
    // clang-format off
    static constexpr ErrorId ParseError = {ErrorOf(MsgGroup::Schema, 120, E_FAILED, EV_USAGE, 1), "Expression parse error at '%line%'."};
    // clang-format on
};

// One node of a query tree. Children are owned by their node, the root by
// the caller, who releases a tree with FreeTree and then deletes the root.
struct DmQuery {
    enum Type : uint8_t {
        And = 0,
        Or = 1,
        Not = 2,
        Equal = 3,       // "="
        Greater = 4,     // ">"
        GreaterEq = 5,   // ">="
        Less = 6,        // "<"
        LessEq = 7,      // "<="
        Contains = 8,    // "~="
        Word = 9,
    };

    explicit DmQuery(uint8_t t) : type(t) {}
    DmQuery(const DmQuery &) = delete;
    DmQuery &operator=(const DmQuery &) = delete;

    // Frees the children of the node (each after its own children), then
    // the node's word text. The node itself stays the caller's.
    static void FreeTree(DmQuery *node);

    uint8_t type;
    DmQuery *left = nullptr;    // and, or, comparisons (the field), not (the operand)
    DmQuery *right = nullptr;   // and, or, comparisons (the value)
    StrBuf word;                // word nodes
};

class DmQueryParser {
public:
    enum Token {
        T_END = 0,
        T_WORD = 1,
        T_EQ = 3,
        T_GT = 4,
        T_GE = 5,
        T_LT = 6,
        T_LE = 7,
        T_CONTAINS = 8,
        T_OR = 9,
        T_AND = 10,
        T_NOT = 11,
        T_LPAREN = 12,
        T_RPAREN = 13,
        T_ERROR = 14,
    };

    // The tree of the text, or null with "Expression parse error at
    // '%line%'." (the text from the token where the parse failed to the
    // end). With fold set, ASCII letters are lowered first.
    DmQuery *Parse(const StrPtr &text, Error *e, int fold);

private:
    void NextToken();
    DmQuery *Term();

    int token = T_END;
    const char *pos = nullptr;
    const char *end = nullptr;
    const char *tokenStart = nullptr;
    StrBuf text;
    StrBuf wordText;
};
