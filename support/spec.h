// Forms: Spec (a form kind's definition), SpecElem (one field), SpecData
// (the values of one form) and SpecDataTable (values in a dictionary).
//
// Definition string: fields separated by ";;", a field's items by ";".
// The first item is the tag; then "code:N", "type:X", "opt:X", "fmt:X",
// "open:X", "len:N", "seq:N", "words:N", "maxwords:N", "val:a/b" (comma-
// separated groups for option lines), "pre:X", and the bare flags "rq"
// (required) and "ro" (read-only); "rq" and "ro" together make the key.
// The last field may end with a single ";". A decoded definition encodes
// back to the same text: each field remembers the order of its items.
//
// Form text (Format writes it, ParseForm reads it):
//     # comment lines (the header comment), then a blank line
//     Tag:<tab>value                   word, select, line, date
//     Tag:                             wlist, llist: one entry a line;
//     <tab>entry                       text, bulk: the text's lines
//     (blank line after each field)
// Lines beginning "#" are comments. Words holding blanks, quotes or "#",
// and empty words, are written in double quotes (a quote inside doubled).
// In list fields "#" outside quotes starts a comment that is dropped;
// fields of format "C" keep "##" comments, on their own line or after an
// entry. A text line that is only a tab is an empty line of the text; an
// empty line between text lines belongs to the text, after the last does
// not. Values read from a text field end with a newline.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/strdict.h"

struct MsgSpec {
    // clang-format off
    static constexpr ErrorId NoSuchCode = {ErrorOf(MsgGroup::Support, 420, E_FAILED, EV_FAULT, 0), "Can't find numbered field in spec."};
    static constexpr ErrorId UnknownField = {ErrorOf(MsgGroup::Support, 421, E_FAILED, EV_USAGE, 1), "Unknown field name '%field%'."};
    static constexpr ErrorId UnknownType = {ErrorOf(MsgGroup::Support, 422, E_FAILED, EV_USAGE, 2), "Unknown type '%type%' for field '%field%'."};
    static constexpr ErrorId UnknownOption = {ErrorOf(MsgGroup::Support, 423, E_FAILED, EV_USAGE, 2),
                                              "Unknown option '%option%' for field '%field%'."};
    static constexpr ErrorId SyntaxError = {ErrorOf(MsgGroup::Support, 424, E_FAILED, EV_USAGE, 1), "Syntax error in '%value%'."};
    static constexpr ErrorId NoEndQuote = {ErrorOf(MsgGroup::Support, 425, E_FAILED, EV_USAGE, 1), "No matching end quote in '%value%'."};
    static constexpr ErrorId TooManyEntries = {ErrorOf(MsgGroup::Support, 426, E_FAILED, EV_USAGE, 1),
                                               "Too many entries for field '%field%'."};
    static constexpr ErrorId WrongWords = {ErrorOf(MsgGroup::Support, 427, E_FAILED, EV_USAGE, 1),
                                           "Wrong number of words for field '%field%'."};
    static constexpr ErrorId MissingRequired = {ErrorOf(MsgGroup::Support, 428, E_FAILED, EV_USAGE, 1),
                                                "Missing required field '%field%'."};
    static constexpr ErrorId NotOneOf = {ErrorOf(MsgGroup::Support, 429, E_FAILED, EV_USAGE, 2),
                                         "Value for field '%field%' must be one of %text%."};
    static constexpr ErrorId GetCalled = {ErrorOf(MsgGroup::Support, 430, E_FATAL, EV_FAULT, 0), "SpecData::Get called!"};
    static constexpr ErrorId SetCalled = {ErrorOf(MsgGroup::Support, 431, E_FATAL, EV_FAULT, 0), "SpecData::Set called!"};
    static constexpr ErrorId EmbeddedNul = {ErrorOf(MsgGroup::Support, 432, E_FAILED, EV_USAGE, 1), "Embedded null bytes not allowed in field '%field%' of the form."};
    // clang-format on
};

enum SpecType { SDT_WORD = 0, SDT_WLIST, SDT_SELECT, SDT_LINE, SDT_LLIST, SDT_DATE, SDT_TEXT, SDT_BULK };
enum SpecOpt { SDO_OPTIONAL = 0, SDO_DEFAULT, SDO_REQUIRED, SDO_ONCE, SDO_ALWAYS, SDO_KEY };
enum SpecFmt { SDF_NORMAL = 0, SDF_LEFT, SDF_RIGHT, SDF_INDENT, SDF_COMMENT };
enum SpecOpen { SDO_NOTOPEN = 0, SDO_ISOLATE, SDO_PROPAGATE };

class SpecElem {
public:
    SpecElem() = default;

    StrBuf tag;
    int code = 0;
    bool hasCode = false;
    int type = SDT_WORD;
    int opt = SDO_OPTIONAL;
    int fmt = SDF_NORMAL;
    int open = SDO_NOTOPEN;
    int len = 0;
    int seq = 0;
    int words = 1;
    int maxWords = 0;   // 0: exactly `words`
    StrBuf preset;
    StrBuf values;
    int index = 0;   // position in the definition

    // Setters by name; a bad name sets the Error and changes nothing.
    bool SetType(const StrPtr &name, Error *e);
    bool SetOpt(const StrPtr &name, Error *e);
    bool SetFmt(const StrPtr &name, Error *e);
    bool SetOpen(const StrPtr &name, Error *e);
    void SetCode(int c) {
        code = c;
        hasCode = true;
    }

    static const char *TypeName(int t);
    static const char *OptName(int o);
    static const char *FmtName(int f);
    static const char *OpenName(int o);
    const char *TypeName() const { return TypeName(type); }
    const char *OptName() const { return OptName(opt); }
    const char *FmtName() const { return FmtName(fmt); }
    const char *OpenName() const { return OpenName(open); }

    bool IsList() const { return type == SDT_WLIST || type == SDT_LLIST; }
    bool IsText() const { return type == SDT_TEXT || type == SDT_BULK; }
    // Values of these types are words (split and quoted).
    bool HasWords() const { return type == SDT_WORD || type == SDT_WLIST || type == SDT_SELECT; }
    bool IsRequired() const { return opt == SDO_REQUIRED || opt == SDO_KEY; }
    bool IsReadOnly() const { return opt == SDO_ONCE || opt == SDO_ALWAYS || opt == SDO_KEY; }
    int MaxWords() const { return maxWords > words ? maxWords : words; }

    // For a select field: without a name the first preset entry without
    // "/", with a name the text after "name/"; empty when none. Other
    // types: the whole preset without a name, empty with one.
    void GetPreset(StrBuf &out, const char *name = nullptr) const;
    // True unless this is a select field with values and the value is not
    // one of them (ignoring ASCII case); a match is rewritten to the
    // value's own spelling.
    bool CheckValue(StrBuf &value) const;

    // Equal in tag, code, type, opt, words, values and open.
    bool Same(const SpecElem &o) const;
    bool operator==(const SpecElem &o) const { return Same(o); }

    // Appends the field's tag and items, each followed by ";".
    void Encode(StrBuf &out) const;

private:
    friend class Spec;
    enum Item : unsigned char {
        I_CODE,
        I_TYPE,
        I_OPT,
        I_RQ,
        I_RO,
        I_FMT,
        I_SEQ,
        I_LEN,
        I_WORDS,
        I_MAXWORDS,
        I_VAL,
        I_PRE,
        I_OPEN,
    };
    bool DecodeItem(const StrPtr &item, bool &rq, bool &ro, bool &explicitOpt, Error *e);
    std::vector<Item> order;   // items as decoded
};

class SpecData;

class Spec {
public:
    Spec() = default;
    Spec(const char *definition, const char *comment, Error *e);
    Spec(const Spec &) = delete;
    Spec &operator=(const Spec &) = delete;

    // Replaces the fields by those of the definition.
    void Decode(const StrPtr &definition, Error *e);
    void Encode(StrBuf &out) const;

    // Appends a new field with that tag.
    SpecElem *Add(const StrPtr &tag);
    int Count() const { return (int)elems.size(); }
    SpecElem *Get(int i) const { return i >= 0 && i < Count() ? elems[(size_t)i].get() : nullptr; }
    // By code: "Can't find numbered field in spec." when given an Error.
    SpecElem *Find(int code, Error *e = nullptr) const;
    // By tag ignoring ASCII case: "Unknown field name '%field%'.".
    SpecElem *FindTag(const StrPtr &tag, Error *e = nullptr) const;

    const StrBuf &GetComment() const { return comment; }
    void SetComment(const StrPtr &c) { comment.Set(c); }
    const StrBuf &GetDefinition() const { return definition; }

    // The form text of the data.
    void Format(SpecData *data, StrBuf &out) const;
    // Reads form text into the data field by field; with validate also
    // the required-field and value checks. Stops at the first error.
    void ParseForm(const StrPtr &text, SpecData *data, Error *e, bool validate);
    // One variable per field with a value, named by the tag; list fields
    // one per entry, the entry's index appended to the tag.
    void EmitTagged(SpecData *data, StrDict *out) const;

private:
    std::vector<std::unique_ptr<SpecElem>> elems;
    StrBuf comment;
    StrBuf definition;
    bool shortEnd = false;   // the decoded text ended its last field with one ";"
    SpecElem *shortLast = nullptr;
};

// The values of one form. Format and ParseForm use the line level; kinds
// override the value level (GetValue and SetValue, and SetValueComment
// where they keep comments).
class SpecData {
public:
    virtual ~SpecData() = default;

    // Line level. GetLine: the x-th value as one line (words joined and
    // quoted where needed) or the whole text, and its comment (or null);
    // null when there is no such value. SetLine splits a line into words
    // (reporting bad quoting and a wrong number of words) and sets it.
    virtual StrPtr *GetLine(SpecElem *sd, int x, const char **cmt);
    virtual void SetLine(SpecElem *sd, int x, const StrPtr *val, Error *e);
    // A kept comment (fmt "C"), beginning with its "##"; wholeLine when it
    // stood on its own line, else it ends entry x.
    virtual void SetComment(SpecElem *sd, int x, const StrPtr *val, int wholeLine, Error *e);

    // Value level: the words of value x (one word holding the whole text
    // for line, date and text types) and its comment text; false when
    // there is none.
    virtual bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt);
    virtual void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e);
    virtual void SetValueComment(SpecElem *sd, int x, const StrPtr &cmt, int wholeLine, Error *e);

    // Old-style accessors behind the base value level; a kind that
    // overrides neither level reaches these, which report the mistake.
    virtual StrPtr *Get(SpecElem *sd, int x, const char **cmt);
    virtual void Set(SpecElem *sd, int x, const StrPtr *val, Error *e);

    // Splits a line into the words of a field (quotes group, a doubled
    // quote is one quote); false with "No matching end quote" when a quote
    // is left open.
    static bool SplitWords(const StrPtr &line, StrArray &words, Error *e);
    // Joins words with blanks, quoting those that need it.
    static void JoinWords(const StrArray &words, StrBuf &out);

protected:
    StrBuf tVal;   // working text returned by GetLine
    StrBuf tCmt;
};

// Form data in a dictionary: each field under its tag, list entries under
// the tag with their index appended; word values as one line (quoted
// where needed), text values whole. The dictionary is the caller's.
class SpecDataTable : public SpecData {
public:
    explicit SpecDataTable(StrDict *d) : dict(d) {}
    StrDict *Dict() { return dict; }

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

private:
    void Name(SpecElem *sd, int x, StrBuf &out) const;
    StrDict *dict;
};
