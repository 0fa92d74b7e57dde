/*
 * Builds and reads the text form of git commits, and turns hex digits into binary ids. Both
 * MakeRow forms write the tree and parent lines and leave the identities, description and id to
 * FinishCommit. Reading is lazy: a GraphCommit holds a pointer to its row, and its accessors run
 * Parse, which fills cached members and can stop once the tree and parents are known. An Error
 * that is already set makes the accessors fail, so callers test it between calls.
 */
#include <cstring>

#include "dm/graph/graphobjects.h"
#include "dm/graph/msggraphdata.h"
#include "schema/vocabmsgs.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/strdict.h"

// Compares whole bytes first, then for an odd digit count the high half of the next byte: 5 digits
// mean two bytes by memcmp and the top four bits of the third.
bool GraphId::Prefixes(const unsigned char *other) const {
    int n = IsFull() ? 2 * GraphSha::Size : digits;
    if (memcmp(sha.bytes, other, (size_t)(n / 2))) return false;
    return !(n & 1) || (sha.bytes[n / 2] & 0xf0) == (other[n / 2] & 0xf0);
}

bool GraphParseSha(const StrPtr &hex, GraphSha &out, Error *e) {
    if (hex.Length() == 2 * GraphSha::Size && out.FromHex(hex)) return true;
    e->Set(MsgVocab::InvalidDigest) << hex;
    return false;
}

bool GraphParseId(const StrPtr &hex, GraphId &out, Error *e) {
    const int n = hex.Length();
    GraphId id;
    bool ok = n >= 2 && n <= 2 * GraphSha::Size && !(n & 1);
    for (int i = 0; ok && i < n; ++i) {
        const char c = hex.Text()[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        // The first digit of a pair fills the high half of its byte and the second the low half,
        // so "a7" makes 0xa0 and then 0xa7. Work is done on a local id, so out keeps its old value
        // when a digit is bad.
        if (v < 0) ok = false;
        else id.sha.bytes[i / 2] |= (unsigned char)(i & 1 ? v : v << 4);
    }
    if (!ok) {
        e->Set(MsgVocab::InvalidDigest) << hex;
        return false;
    }
    id.digits = n;
    out = id;
    return true;
}

const char *GraphKindWord(int kind) {
    switch (kind) {
    case 0: return "commit";
    case 1: return "tree";
    case 2: return "tag";
    case 3: return "NULL";
    default: return "blob";
    }
}

// Hashes the kind's word, a blank, the decimal length and a NUL ahead of the body, as git does: a
// 12-byte commit starts with "commit 12". A wrong kind therefore gives a wrong id.
void GraphObjectId(int kind, const StrPtr &body, GraphSha &out) {
    StrBuf header;
    header << GraphKindWord(kind) << " " << body.Length();
    Sha1 sha;
    sha.Update(header.Text(), header.Length() + 1);   // with its NUL
    sha.Update(body);
    sha.Final(out.bytes);
}

namespace {

void AppendIdentity(StrBuf &body, const char *keyword, const StrPtr &name, const StrPtr &email, const StrPtr &when) {
    body << keyword << name << " <" << email << "> " << when << "\n";
}

void FinishCommit(DmrObject &row, const StrPtr &name, const StrPtr &email, const StrPtr &description, int64_t *time) {
    const int64_t now = DateTime::Now();
    StrBuf when;
    DateTime::FmtGit(now, when);
    AppendIdentity(row.OBdata, "author ", name, email, when);
    AppendIdentity(row.OBdata, "committer ", name, email, when);
    row.OBdata << "\n" << description;
    // The id covers the whole body, so it is taken after the last append; a later change to OBdata
    // would leave OBsha stale.
    GraphSha id;
    GraphObjectId(GOT_COMMIT, row.OBdata, id);
    memcpy(row.OBsha, id.bytes, GraphSha::Size);
    if (time) *time = now;
}

// The next line of [p, end) (without its newline); p moves past it.
StrRef NextLine(const char *&p, const char *end) {
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    const char *stop = nl ? nl : end;
    StrRef line(p, (int)(stop - p));
    p = nl ? nl + 1 : end;
    return line;
}

bool Begins(const StrPtr &line, const char *word) {
    const int n = (int)strlen(word);
    return line.Length() >= n && !memcmp(line.Text(), word, (size_t)n);
}

// The value after the keyword and one character (the blank, unchecked).
StrRef After(const StrPtr &line, int skip) {
    // Callers pass the keyword's length plus one: 5 for tree, 7 for parent and author, 10 for
    // committer. A line with nothing beyond that gives an empty value instead of a read past its
    // end.
    if (line.Length() <= skip) return StrRef("", 0);
    return StrRef(line.Text() + skip, line.Length() - skip);
}

void Dec(StrBuf &out, int64_t v) {
    out.Clear();
    out << v;
}

}   // namespace

void GraphCommit::MakeRow(const GraphIdentity &who, const StrPtr &desc, GraphCommit *parent, const GraphTreeNode *root,
                          DmrObject &row) {
    row.OBtype = GOT_COMMIT;
    StrBuf hex;
    root->Id().Fmt(hex);
    row.OBdata << "tree " << hex << "\n";
    if (parent) row.OBdata << "parent " << parent->IdHex() << "\n";
    FinishCommit(row, who.name, who.email, desc, nullptr);
}

void GraphCommit::MakeRow(const StrPtr &name, const StrPtr &email, const StrPtr &desc, const GraphSha &tree,
                          const std::vector<GraphSha> &parentIds, DmrObject &row, int64_t *time) {
    row.OBtype = GOT_COMMIT;
    StrBuf hex;
    tree.Fmt(hex);
    row.OBdata << "tree " << hex << "\n";
    for (const GraphSha &p : parentIds) {
        hex.Clear();
        p.Fmt(hex);
        row.OBdata << "parent " << hex << "\n";
    }
    FinishCommit(row, name, email, desc, time);
}

// The id is copied from OBsha, not worked out from the body. The row must outlive this object, as
// Parse reads it on demand and leaves description pointing into its data.
GraphCommit::GraphCommit(DmrObject *r) : row(r) {
    id.Set(r->OBsha);
    id.Fmt(idHex);
}

namespace {

// Where an identity's email brackets are and its seconds; false (e set)
// when the line is not "name <email> seconds zone".
bool IdentityParts(const StrPtr &line, const char *&lt, const char *&gt, int64_t &seconds, Error *e) {
    const char *p = line.Text(), *end = line.End();
    // In "Ann <x> 100 +0000" lt is at index 4 and gt at 6, and ParseGit gets the text from index
    // 8. The closing bracket is searched for after the opening one, so gt cannot come before lt.
    lt = (const char *)memchr(p, '<', (size_t)(end - p));
    if (!lt) {
        e->Set(MsgGraphData::EmailStart) << line;
        return false;
    }
    gt = (const char *)memchr(lt + 1, '>', (size_t)(end - lt - 1));
    if (!gt) {
        e->Set(MsgGraphData::EmailEnd) << line;
        return false;
    }
    if (gt + 1 >= end || gt[1] != ' ') {
        e->Set(MsgGraphData::DateNotFound) << line;
        return false;
    }
    seconds = DateTime::ParseGit(StrRef(gt + 2, (int)(end - gt - 2)), e);
    return !e->Test();
}

}   // namespace

bool GraphSplitIdentity(const StrPtr &line, StrBuf &name, StrBuf &email, int32_t &time, Error *e) {
    const char *lt, *gt;
    int64_t t;
    if (!IdentityParts(line, lt, gt, t, e)) return false;
    const char *p = line.Text();
    // The character before the bracket is dropped as the separator, so a bracket at index 4 gives
    // the three letters of "Ann". At index 0 or 1 the name is empty.
    if (lt - p > 1) name.Set(p, (int)(lt - p - 1));
    else name.Clear();
    email.Set(lt + 1, (int)(gt - lt - 1));
    time = (int32_t)t;
    return true;
}

// Scans the body directly and builds a GraphCommit only when something looks wrong. After a false
// result, parents and tree may hold leftovers of the scan.
bool GraphCommit::ReadLinks(const GraphSha &id, const StrPtr &body, GraphSha &tree, std::vector<GraphSha> &parents,
                            Error *e) {
    // The full parse's line rules, checking what it checks and keeping
    // nothing but the ids.
    parents.clear();
    StrRef treeText;
    bool ok = true;
    const char *p = body.Text(), *end = body.End();
    while (ok && p < end) {
        StrRef line = NextLine(p, end);
        if (Begins(line, "tree")) {
            treeText = After(line, 5);
        } else if (Begins(line, "parent")) {
            const StrRef hex = After(line, 7);
            ok = hex.Length() == 2 * GraphSha::Size && parents.emplace_back().FromHex(hex);
        } else {
            const bool author = Begins(line, "author");
            if (!author && !Begins(line, "committer")) break;   // the description
            const char *lt, *gt;
            int64_t seconds;
            // The scan's errors stay in a local Error: if e were set here, the accessors of the
            // fallback below would fail at once.
            Error bad;
            ok = IdentityParts(After(line, author ? 7 : 10), lt, gt, seconds, &bad);
        }
    }
    if (ok && treeText.Length() == 2 * GraphSha::Size && tree.FromHex(treeText)) return true;

    // Refused: the full parse decides, in its own words.
    DmrObject row;
    memcpy(row.OBsha, id.bytes, GraphSha::Size);
    row.OBdata.Set(body);
    GraphCommit c(&row);
    // Called for the full Parse it sets off, which also checks the author and committer lines;
    // TreeId and Parents alone would stop before them.
    c.CommitterTime(e);
    const std::vector<GraphSha> *all = e->Test() ? nullptr : c.Parents(e);
    if (!all || !c.TreeId(tree, e)) return false;
    parents = *all;
    return true;
}

// A full parse that succeeds is remembered in parsed, while a treeOnly one scans again whenever it
// is asked for and leaves parsed alone. A bad header line also leaves parsed unset, so the next
// accessor that needs a full parse reports the error again.
void GraphCommit::Parse(bool treeOnly, Error *e) {
    if (parsed && !treeOnly) return;
    // Both modes rebuild the list from the start, so a second pass cannot add parents twice. A
    // pointer got from Parent should not be held across another parse.
    parents.clear();
    hasParents = true;
    const char *p = row->OBdata.Text(), *end = row->OBdata.End();
    while (p < end) {
        const char *start = p;
        StrRef line = NextLine(p, end);
        if (Begins(line, "tree")) {
            treeHex.Set(After(line, 5));
        } else if (Begins(line, "parent")) {
            GraphSha par;
            if (!GraphParseSha(After(line, 7), par, e)) {
                hasParents = false;   // asked again, parsed again
                return;
            }
            parents.push_back(par);
        } else if (treeOnly) {
            return;
        } else if (Begins(line, "author")) {
            authorLine.Set(After(line, 7));
            if (!GraphSplitIdentity(authorLine, authorName, authorEmail, authorTime, e)) return;
        } else if (Begins(line, "committer")) {
            committerLine.Set(After(line, 10));
            if (!GraphSplitIdentity(committerLine, committerName, committerEmail, committerTime, e)) return;
        } else {
            // The first line that opens with none of the keywords starts the description, normally
            // the empty line after the headers. That newline is part of the stored range, and
            // Description skips it.
            description = start;
            descriptionLength = (int)(end - start);
            parsed = true;
            return;
        }
    }
    // A body of header lines only: an empty description.
    if (!treeOnly) {
        description = end;
        descriptionLength = 0;
        parsed = true;
    }
}

bool GraphCommit::TreeId(GraphSha &out, Error *e) {
    // The tree is kept as text and decoded only here, so a malformed tree line gets through Parse
    // and fails at this call.
    if (treeHex.IsEmpty()) Parse(true, e);
    if (e->Test()) return false;
    return GraphParseSha(treeHex, out, e);
}

const std::vector<GraphSha> *GraphCommit::Parents(Error *e) {
    if (!hasParents) Parse(true, e);
    return e->Test() ? nullptr : &parents;
}

const GraphSha *GraphCommit::Parent(int i, Error *e) {
    if (!hasParents) Parse(false, e);
    // An index out of range gives null with e unset, so null alone does not mean an error.
    if (e->Test() || i < 0 || i >= (int)parents.size()) return nullptr;
    return &parents[(size_t)i];
}

const StrBuf *GraphCommit::AuthorName(Error *e) {
    Parse(false, e);
    return e->Test() ? nullptr : &authorName;
}

const StrBuf *GraphCommit::AuthorEmail(Error *e) {
    Parse(false, e);
    return e->Test() ? nullptr : &authorEmail;
}

int32_t GraphCommit::AuthorTime(Error *e) {
    Parse(false, e);
    return e->Test() ? 0 : authorTime;
}

int32_t GraphCommit::CommitterTime(Error *e) {
    Parse(false, e);
    return e->Test() ? 0 : committerTime;
}

void GraphCommit::Description(StrBuf &out, Error *e) {
    out.Clear();
    Parse(false, e);
    if (e->Test()) return;
    // Leading newlines and blanks go and trailing ones stay: "\n  Fix\n" becomes "Fix\n".
    const char *p = description, *end = description + descriptionLength;
    while (p < end && (*p == '\n' || *p == ' ')) ++p;
    out.Set(p, (int)(end - p));
}

bool GraphCommit::Matches(int kind, const StrPtr &value, Error *e) {
    Parse(false, e);
    if (e->Test()) return false;
    // Kinds 0 and 1 are strict, so a commit made at exactly the given second matches neither. Kind
    // 2 is a case-sensitive search of the whole author line, email and time included.
    switch (kind) {
    case 0: return committerTime > StrPtr::Atoi64(value.Text());
    case 1: return committerTime < StrPtr::Atoi64(value.Text());
    case 2: return value.Length() <= authorLine.Length() && strstr(authorLine.Text(), value.Text()) != nullptr;
    default: return false;
    }
}

void GraphCommit::Tag(StrDict *out, const GraphSha *blob, int shownAction, bool noParents, Error *e) {
    Parse(false, e);
    if (e->Test()) return;
    out->SetVar("commit", idHex);
    out->SetVar("tree", treeHex);
    StrBuf v;
    if (blob) {
        blob->Fmt(v);
        out->SetVar("blob", v);
    }
    // -1 derives the word from the parent count (none add, one edit, more merge), and -2 leaves
    // the variable out. For other values the caller decides: above zero is edit, the rest merge.
    if (shownAction == -1) {
        out->SetVar("action", parents.empty() ? "add" : parents.size() == 1 ? "edit" : "merge");
    } else if (shownAction != -2) {
        out->SetVar("action", shownAction > 0 ? "edit" : "merge");
    }
    if (!noParents) {
        for (size_t i = 0; i < parents.size(); ++i) {
            StrBuf name("parent");
            name << (int64_t)i;
            v.Clear();
            parents[i].Fmt(v);
            out->SetVar(name, v);
        }
    }
    out->SetVar("author", authorName);
    out->SetVar("authorEmail", authorEmail);
    Dec(v, authorTime);
    out->SetVar("date", v);
    out->SetVar("committer", committerName);
    out->SetVar("committerEmail", committerEmail);
    Dec(v, committerTime);
    out->SetVar("committerDate", v);
    out->SetVar("desc", RawDescription());
}

void GraphCommit::Log(const StrPtr &merge, Error *e) {
    Parse(false, e);
    if (e->Test()) return;
    StrBuf author;
    author << authorName << " <" << authorEmail << ">";
    char date[64];
    DateTime::Fmt(authorTime, date);
    // The log entry is delivered through e itself, so e carries a message after success too.
    e->Set(MsgGraphData::CommitLog) << idHex << merge << author << date << RawDescription();
}

void GraphCommit::Log(Error *e) {
    Parse(true, e);
    if (e->Test()) return;
    StrBuf merge;
    // The merge list is made for two or more parents: the first 8 digits of each id, each followed
    // by a blank. Otherwise merge stays empty.
    if (parents.size() > 1) {
        for (const GraphSha &p : parents) {
            StrBuf hex;
            p.Fmt(hex);
            merge.Append(hex.Text(), 8);
            merge << " ";
        }
    }
    Log(merge, e);
}
