/*
 * Builds the text and id of an annotated tag and takes such a text apart again. MakeRow writes the
 * header lines, a blank line and the message, then hashes the whole. Reading is lazy: each getter
 * calls Parse, which does its work on the first call only, so a parse error goes to the first
 * caller and later ones get the fields filled by then.
 */
#include <cstring>

#include "dm/graph/graphobjects.h"
#include "support/datetime.h"

void GraphTag::MakeRow(const GraphSha &target, const StrPtr &tagName, int targetKind, const StrPtr &tagger,
                       const StrPtr &email, const StrPtr &text, DmrObject &row) {
    row.OBtype = GOT_TAG;
    StrBuf when, hex;
    DateTime::FmtGit(DateTime::Now(), when);
    target.Fmt(hex);
    // These lines are appended, so OBdata must be empty when the row comes in.
    row.OBdata << "object " << hex << "\n";
    row.OBdata << "type " << GraphKindWord(targetKind) << "\n";
    row.OBdata << "tag " << tagName << "\n";
    row.OBdata << "tagger " << tagger << " <" << email << "> " << when << "\n";
    row.OBdata << "\n" << text;
    GraphSha id;
    GraphObjectId(GOT_TAG, row.OBdata, id);
    memcpy(row.OBsha, id.bytes, GraphSha::Size);
}

void GraphTag::Parse(Error *e) {
    if (parsed) return;
    parsed = true;
    const char *p = row->OBdata.Text(), *end = row->OBdata.End();
    while (p < end) {
        const char *start = p;
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        StrRef line(p, (int)((nl ? nl : end) - p));
        p = nl ? nl + 1 : end;
        auto begins = [&line](const char *w) {
            const int n = (int)strlen(w);
            return line.Length() >= n && !memcmp(line.Text(), w, (size_t)n);
        };
        auto after = [&line](int skip) {
            return line.Length() <= skip ? StrRef("", 0) : StrRef(line.Text() + skip, line.Length() - skip);
        };
        if (begins("object")) {
            if (!GraphParseSha(after(7), target, e)) return;
        } else if (begins("type")) {
            typeName.Set(after(5));
        } else if (begins("tag ")) {
            // The blank in the word keeps a tagger line out of this branch, since that one also
            // starts with tag.
            name.Set(after(4));
        } else if (begins("tagger")) {
            taggerLine.Set(after(7));
            if (!GraphSplitIdentity(taggerLine, taggerName, taggerEmail, taggerTime, e)) return;
        } else {
            // The first line that is no header starts the message, and start still points at the
            // blank separator: when MakeRow was given the text fix, the message is a newline
            // followed by fix.
            message = start;
            messageLength = (int)(end - start);
            return;
        }
    }
}

void GraphTag::TargetId(GraphSha &out, Error *e) {
    Parse(e);
    out = target;
}

const StrBuf &GraphTag::TypeName(Error *e) {
    Parse(e);
    return typeName;
}

const StrBuf &GraphTag::Name(Error *e) {
    Parse(e);
    return name;
}

const StrBuf &GraphTag::TaggerLine(Error *e) {
    Parse(e);
    return taggerLine;
}

const StrBuf &GraphTag::TaggerName(Error *e) {
    Parse(e);
    return taggerName;
}

const StrBuf &GraphTag::TaggerEmail(Error *e) {
    Parse(e);
    return taggerEmail;
}

int32_t GraphTag::TaggerTime(Error *e) {
    Parse(e);
    return taggerTime;
}

void GraphTag::Message(StrBuf &out, Error *e) {
    out.Clear();
    Parse(e);
    out.Set(message, messageLength);
}
