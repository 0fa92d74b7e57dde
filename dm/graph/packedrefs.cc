/*
 * Loads a reference list in one pass into memory, from which Next then hands out entries one at a
 * time. Read must therefore run before Next.
 */
#include "dm/graph/packedrefs.h"

#include "dm/graph/msggraphdata.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "sys/filesys.h"

PackedRefsReader::PackedRefsReader(const StrPtr &path) : file(FileSys::Create(FST_TEXT)) { file->Set(path); }

PackedRefsReader::~PackedRefsReader() = default;

void PackedRefsReader::Read(Error *e) {
    file->Open(FOM_READ, e);
    if (e->Test()) return;
    StrBuf line;
    while (file->ReadLine(&line, e) && !e->Test()) {
        if (Tunables::Get(DT_GRAPH) >= 6) DebugPrintf("%s\n", line.Text());
        if (line.Length() && (line[0] == '#' || line[0] == '^')) continue;
        // 40 id characters plus the space make 41, so an empty line is an error too.
        if (line.Length() < 41 || line[40] != ' ') {
            e->Set(MsgGraphData::PackedRefsSyntax) << line;
            break;
        }
        Entry en;
        en.id.Set(line.Text(), 40);
        en.name.Set(line.Text() + 41, line.Length() - 41);
        entries.push_back(std::move(en));
    }
    // Closing with its own Error leaves a read or syntax error in e as it was.
    Error ce;
    file->Close(&ce);
}
