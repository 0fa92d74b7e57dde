// The name patterns of the small listings (-e/-E of clients, labels,
// remotes): "*" matches any text; with fold the name is compared in lower
// case against a pattern folded already.
#pragma once

bool DmNameMatches(const char *pattern, const char *name, bool fold);
