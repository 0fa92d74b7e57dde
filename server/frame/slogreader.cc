/*
 * Reads the entries of a csv log in order and turns each into named variables. The constructor
 * opens the file and loads the field names of each type; it reports failure only through e, which
 * has to be checked before Next is called. Next reads a line, takes the type from its first field
 * and has NextField cut the rest.
 */
#include "server/frame/slogreader.h"

#include <cstdlib>

#include "dm/dmloggable.h"
#include "server/frame/msgslog.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"

const char *ServerLogFieldName(const StrArray *list, int index) {
    const StrBuf *n = list ? list->Get(index) : nullptr;
    return n ? n->Text() : "unknown";
}

LogReader::LogReader(const StrPtr &p, int logNum, int current, const StrPtr *startOffset, int keep, Error *e)
    : path(p), keepEncoded(keep), logNumber(logNum), currentNumber(current) {
    int configured = Tunables::IsSet(TN_FILESYS_BUFSIZE) ? Tunables::Get(TN_FILESYS_BUFSIZE) : 0;
    // Also the line length named in the LineTooLong error; a setting below 131072 gives way to 1
    // MiB.
    bufferSize = configured > 131071 ? configured : 1048576;
    file = FileSys::Create(FST_TEXT);
    file->Set(path);
    file->SetBufferSize(bufferSize);
    file->LimitLines(true);
    file->Open(FOM_READ, e);
    if (!e->Test() && startOffset) {
        // An f_offset value from Next lies between two entries, so it is a valid place to start.
        int64_t off = StrBuf(*startOffset).Atoi64();
        if (off > 0) file->Seek(off, e);
    }
    for (int t = 0; t < 19; ++t) names[t].reset(ServerLogFieldNames(t));
}

LogReader::~LogReader() {
    Error ignored;
    if (file) file->Close(&ignored);
}

bool LogReader::NextField(const StrPtr &line, int &pos, StrBuf &out) {
    // For "a," the second call starts at pos 2, the length, and gives an empty field; pos 3 then
    // ends the line.
    if (pos > line.Length()) return false;
    const char *start = line.Text() + pos;
    const char *end = line.End();
    const char *comma = start;
    while (comma < end && *comma != ',') comma++;
    out.Set(start, (int)(comma - start));
    pos = (int)(comma - line.Text()) + 1;
    return true;
}

bool LogReader::Next(StrDict &out, Error *e) {
    StrBuf line;
    int r = file->ReadLine(&line, e);
    if (e->Test()) return false;
    if (r == FileSys::LINE_TOO_LONG) {
        e->Set(MsgSlog::LineTooLong) << bufferSize;
        return false;
    }
    if (r == 0) return false;
    int pos = 0;
    StrBuf field;
    NextField(line, pos, field);
    long type = strtol(field.Text(), nullptr, 10);
    if (type < 0 || type > 18) return false;
    const StrArray *list = names[type].get();
    out.SetVar(StrRef(ServerLogFieldName(list, 0)), field);
    for (int i = 1; i < list->Count(); ++i) {
        // A line with fewer values than names leaves the remaining names unset.
        if (!NextField(line, pos, field)) break;
        if (keepEncoded) {
            out.SetVar(StrRef(ServerLogFieldName(list, i)), field);
        } else {
            StrBuf decoded;
            // Decoding after the split keeps an encoded comma inside its value.
            StrOps::DecodeAll(field, decoded);
            out.SetVar(StrRef(ServerLogFieldName(list, i)), decoded);
        }
    }
    if (logNumber >= 0) out.SetVar(StrRef("f_lognum"), StrNum(logNumber));
    out.SetVar(StrRef("f_logfile"), path);
    int64_t offset = file->Tell();
    out.SetVar(StrRef("f_offset"), StrNum(offset));
    int64_t size = file->GetSize();
    // Ending log 3 while 5 is current points the caller to 4.
    if (offset == size && logNumber != currentNumber) {
        out.SetVar(StrRef("f_logend"), StrNum(size));
        out.SetVar(StrRef("f_nextlognum"), StrNum(logNumber + 1));
    }
    return true;
}
