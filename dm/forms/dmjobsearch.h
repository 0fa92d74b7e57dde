// The job query language: words and field comparisons joined by AND
// (blank or "&"), OR ("|") and NOT ("^", only inside an AND), with
// parentheses. A term is a word (any field holds it), or field=value,
// field<value, field>value, field<=value, field>=value, field~=value; "*"
// in a value is a wildcard. Words compare without case; a date field
// compares as a date: a value without a time covers the whole day.
//
// Queries are evaluated against each job's body, read row by row, in
// job-name order: the cost is one body read per job listed.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class Dm;
class Spec;

struct MsgJobSearch {
    // clang-format off
    static constexpr ErrorId NotThere = {ErrorOf(MsgGroup::Dm, 474, E_FAILED, EV_USAGE, 0),
        "Can't handle ^ (not) operator there."};
    static constexpr ErrorId ParseError = {ErrorOf(MsgGroup::Dm, 475, E_FAILED, EV_USAGE, 1),
        "Expression parse error at '%line%'."};
    static constexpr ErrorId NoSuchField = {ErrorOf(MsgGroup::Dm, 476, E_FAILED, EV_USAGE, 1),
        "Unknown field name '%field%'."};
    // clang-format on
};

class DmJobQuery {
public:
    // spec null: field names must be codes ("105=crash").
    DmJobQuery(const StrPtr &text, const Spec *spec, Error *e);
    ~DmJobQuery();
    DmJobQuery(const DmJobQuery &) = delete;
    DmJobQuery &operator=(const DmJobQuery &) = delete;

    struct Field {
        int code;
        const StrPtr *text;
    };
    // Whether a job whose fields are given (code, text; dates as seconds)
    // matches.
    bool Matches(const std::vector<Field> &fields) const;

    struct Node;

private:
    std::unique_ptr<Node> root;
};
