/*
 * Runs each line through the rules for its path type and stops at the first failure. CheckLine
 * picks the rules. The small helpers set the message in e and also return true for failure, so a
 * chain of || ends at the first one that complains. Imports take the longest way, through the
 * reachability test and the check of their revision limit.
 */
#include "dm/streams/dmstreampaths.h"

#include <cctype>
#include <cstring>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/graph/dmrefs.h"
#include "dm/streams/dmstreamgen.h"
#include "dm/streams/msgdmstream.h"
#include "map/mappattern.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/vocaboptions.h"

namespace {

enum { kImportPlus = 7, kGraphDepot = 7 };

// Length of the wildcard at p (0 when none): "...", "*" or "%%" digit.
int WildAt(const char *p) {
    if (p[0] == '.' && p[1] == '.' && p[2] == '.') return 3;
    if (p[0] == '*') return 1;
    if (p[0] == '%' && p[1] == '%' && isdigit((unsigned char)p[2])) return 3;
    return 0;
}

// True when an ordinary character follows at least minWild wildcards.
bool Embedded(const StrPtr &text, int minWild) {
    int seen = 0;
    for (const char *p = text.Text(); *p;) {
        if (int n = WildAt(p)) {
            seen++;
            p += n;
            continue;
        }
        if (seen >= minWild) return true;
        p++;
    }
    return false;
}

bool StartsWith(const StrPtr &text, const char *prefix) { return !strncmp(text.Text(), prefix, strlen(prefix)); }

bool LeadingWild(const StrPtr &v) {
    // Only a wildcard with text after it counts: * and ... alone are allowed, *.c and .../x are
    // not.
    return (v.Text()[0] == '*' && v.Length() > 1) || (v.Length() > 3 && StartsWith(v, "..."));
}

// Each returns true when it set a failure.
bool Leading(const StrPtr &v, Error *e) {
    if (!LeadingWild(v)) return false;
    e->Set(MsgDmStream::PathWildcards) << "Leading" << v;
    return true;
}

bool Relative(const StrPtr &v, Error *e) {
    if (v.Text()[0] != '/') return false;
    e->Set(MsgDmStream::PathRelative) << v;
    return true;
}

bool Wildcards(const StrPtr &v, int minWild, Error *e) {
    // One message is set at most: a/%%1/b is reported as embedded, a/%%1 as positional.
    if (Embedded(v, minWild)) e->Set(MsgDmStream::EmbeddedWildcards) << v;
    else if (MapPattern::HasPositional(v)) e->Set(MsgDmStream::PositionalWildcards) << v;
    else return false;
    return true;
}

bool BadLine(const StrPtr &left, const StrPtr &right, Error *e) {
    ViewMap::ValidateLine(left, right, e);
    // A warning from ValidateLine counts as a failure too.
    return e->GetSeverity() >= E_WARN;
}

bool CheckImport(Dm &dm, DmServices &services, ViewMap &reachable, const DmrTemplate &t, Error *e) {
    const StrPtr &v = t.TVvfile, &d = t.TVdfile;
    if (Leading(v, e) || Relative(v, e)) return true;
    // Without a depot path the checks that need one are skipped, and the line is not treated as a
    // graph import.
    if (d.Length()) {
        if (!StartsWith(d, "//")) {
            e->Set(MsgDmStream::ImportSlashes) << d;
            return true;
        }
        if (BadLine(v, d, e)) return true;
        if (!reachable.Check(0, d)) {
            e->Set(MsgDmStream::ImportNotAccessible) << d;
            return true;
        }
    }
    if (Wildcards(v, 1, e)) return true;
    const bool graph = d.Length() && services.DepotType(d) == kGraphDepot;
    // Drops one leading @, so @1234 and 1234 read the same.
    StrRef rev(t.TVcmap.Text() + (t.TVcmap.Text()[0] == '@'), t.TVcmap.Length() - (t.TVcmap.Text()[0] == '@'));
    if (graph) {
        // An import of a graph repository names one of its references.
        if (!rev.Length()) {
            e->Set(MsgDmStream::GraphImportRef);
            return true;
        }
        // The limit is stored with "%" and "/" escaped.
        StrBuf ref;
        DmvDecodeChangeText(rev, ref);
        dm.CheckReferenceInRepo(GraphRepoOfPath(d), ref, e);
        return e->GetSeverity() >= E_WARN;
    }
    // An empty limit, "now" or an all-digit one such as 1234 needs no lookup; other text is looked
    // up as a label.
    if (!rev.Length() || rev == "now") return false;
    bool digits = true;
    for (const char *p = rev.Text(); *p; p++) digits &= isdigit((unsigned char)*p) != 0;
    if (digits) return false;
    DmrDomain label;
    dm.GetDomain('l', rev, label, 1, e);
    return e->GetSeverity() >= E_WARN;
}

bool CheckLine(Dm &dm, DmServices &services, ViewMap &reachable, const DmrTemplate &t, Error *e) {
    switch (t.TVpath) {
    case SPT_SHARE:
    case SPT_ISOLATE:
    case SPT_EXCLUDE: {
        const StrPtr &v = t.TVvfile;
        return Leading(v, e) || Relative(v, e) || Wildcards(v, 1, e) || BadLine(v, v, e);
    }
    case SPT_IMPORT:
    case kImportPlus: return CheckImport(dm, services, reachable, t, e);
    case SPT_REMAPPED: {
        // A remapped line keeps its source in the depot column and its target in the view column.
        const StrPtr &s = t.TVdfile, &v = t.TVvfile;
        if (Relative(s, e) || Relative(v, e)) return true;
        // Stricter than LeadingWild: here a bare * or ... is refused as well.
        if (StartsWith(v, "*") || StartsWith(v, "...")) {
            e->Set(MsgDmStream::PathWildcards) << "Leading" << v;
            return true;
        }
        return BadLine(s, v, e) || Wildcards(s, 1, e);
    }
    case SPT_IGNORED: {
        const StrPtr &p = t.TVdfile;
        if (StartsWith(p, ".../...") || StartsWith(p, ".....")) {
            e->Set(MsgDmStream::PathWildcards) << "Excessive" << p;
            return true;
        }
        return Wildcards(p, 2, e);
    }
    default: return false;
    }
}

}   // namespace

bool DmStreamPaths::Check(Dm &dm, DmServices &services, ViewMap &reachable, DbArray &lines, Error *e) {
    // An e that already holds a warning on entry makes the call return true without looking at a
    // line.
    for (int i = 0; i < lines.Count() && e->GetSeverity() < E_WARN; i++)
        if (CheckLine(dm, services, reachable, *(const DmrTemplate *)lines.Get(i), e)) return true;
    return e->GetSeverity() >= E_WARN;
}
