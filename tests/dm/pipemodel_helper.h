// The model of the revision pipe: a random fixture depot (files, edits,
// deletes, labels, have rows, a change view, revisions kept apart) and
// random arguments, limits, selection kinds and plans; every plan's rows
// must equal what a plain filter over the whole revision table gives.
#pragma once

struct RevModelStats {
    int depots = 0;
    int queries = 0;
    int rows = 0;
    int mismatches = 0;
};

// One depot from the seed and `queries` queries over it. Mismatches are
// reported as test failures (the first few per depot in full).
void RunRevModel(unsigned seed, int queries, RevModelStats &stats);
