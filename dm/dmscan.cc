// Scan starts of client-side row scans.
#include "dm/dmscan.h"

#include "map/viewmap.h"

// Keeps the first including line's fixed text in out and shortens common against each later one:
// "//ws/src/a..." and "//ws/src/b..." give "//ws/src/".
void DmClientScanPrefix(const ViewMap &limit, const StrPtr &clientPrefix, StrBuf &out) {
    bool first = true;
    int common = 0;
    for (int i = 0; i < limit.Count(); ++i) {
        const ViewMapEntry *line = limit.GetEntry(i);
        if (!line || line->Type() == MapExclude) continue;
        const MapPattern &half = line->Half(1);
        const char *text = half.Text().Text();
        if (first) {
            out.Set(StrRef(text, half.FixedLen()));
            common = out.Length();
            first = false;
            continue;
        }
        int n = 0;
        while (n < common && n < half.FixedLen() && out.Text()[n] == text[n]) ++n;
        common = n;
    }
    // Without including lines, or when the common part is shorter than the workspace prefix or
    // lies outside it, the whole workspace is scanned.
    if (first || common < clientPrefix.Length() || StrPtr::SCompareN(clientPrefix, StrRef(out.Text(), common))) {
        out.Set(clientPrefix);
        return;
    }
    out.SetLength(common);
}
