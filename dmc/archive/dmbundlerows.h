// What the zip exporter and the import engine both need of a bundle's rows:
// the order of integration records on all six key columns, and the range text
// of their debug lines.
#pragma once

#include "db/dbrecord.h"
#include "schema/vocabactions.h"
#include "support/strbuf.h"

namespace DmBundleRows {

inline constexpr const char *IntegOrder = "INtfile=a,INffile=a,INsfrev=a,INefrev=a,INstrev=a,INetrev=a";

// Six key columns are one more than a plain order takes.
struct WideOrder : DbRecord {
    WideOrder(const DbRecord &layout, const char *spec) { SetOrderUpTo(layout, StrRef(spec), MaxFields); }
};

// "#a,#b" or "#b" for a revision range (start exclusive).
inline StrBuf RangeText(int start, int end) {
    StrBuf out;
    if (start > 0) {
        out.Append("#");
        out.Append(StrNum((int64_t)start + 1));
        out.Append(",");
    }
    out.Append("#");
    out.Append(StrNum((int64_t)end));
    return out;
}

}   // namespace DmBundleRows
