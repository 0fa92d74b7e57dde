// Automatic labels and revision maps.
//
// An automatic label is a label whose Revision field (the domain row's
// extra text) is "@" and a change or a date: it has no rows of its own and
// stands for every file of its view at that change.
//
// A revision map maps a path pattern (left) to a revision token followed
// directly by the depot path pattern (right, beginning with "/"); the
// token, with "%" and "/" written as "%XX", is a change number, "now" or a
// label name.
//
// A read-only map (client syntax) marks client files that may not be
// opened for change: right sides are the left pattern preceded by "@" (the
// file is limited to a revision) or "&" (mapped by a ditto line).
#pragma once

#include "map/viewmap.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;

struct DmAutoLabels {
    // 1 when the token may stand as a revision limit: empty, "now", a
    // change, or the name of an automatic label; else 0 with a message.
    static int CheckAutoLabelRef(Dm &dm, const StrPtr &token, Error *e);
    // Replaces the lines whose token names an automatic label by the
    // label's lines; 1 unless some such line stayed unexpanded.
    static int ExpandAutoLabels(Dm &dm, ViewMap &revMap, Error *e);
    // Adds the label's view lines, limited to the depot path pattern, each
    // mapped to the label's change followed by the pattern; 1 when the
    // label is an automatic one.
    static int AutoLabelMap(Dm &dm, ViewMap &out, const StrPtr &label, const StrPtr &depotPattern, Error *e);
    // The read-only map of a client from its view and its change map.
    static void BuildReadOnlyMap(Dm &dm, ViewMap &out, const StrPtr &client, ViewMap &clientView, ViewMap &changeMap);
};
