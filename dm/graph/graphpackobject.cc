/*
 * Copies an object's body from the pack reader into its row piece by piece, then gives the row its
 * id.
 */
#include "dm/graph/graphpackobject.h"

#include <cstring>

#include "dm/graph/graphobjects.h"
#include "support/digest.h"

void GraphPackObject::ReadBody(DmrObject &row, int kind, Error *e) {
    row.OBtype = kind;
    char buf[16384];
    int n;
    while (!e->Test() && (n = reader->Read(buf, (int)sizeof(buf), e)) > 0) row.OBdata.Append(buf, n);
    if (e->Test()) return;
    if (!reader->HasId()) {
        StrBuf header;
        header << GraphKindWord(kind) << " " << reader->Size();
        Sha1 sha;
        // The + 1 hashes the header's closing NUL: "commit 5" goes in as 9 bytes.
        sha.Update(header.Text(), header.Length() + 1);
        sha.Update(row.OBdata);
        reader->FinishDigest(sha);
    }
    memcpy(row.OBsha, reader->Id().bytes, GraphSha::Size);
}
