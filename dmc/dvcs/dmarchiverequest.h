// The archive requests of push and fetch: the importing side asks the
// partner in one message ("push-SendArchives") for the archive content it
// lacks, in four variables: "file" (revisions that are not lazy copies),
// "force" (lazy copies), "archiveFile" (whole RCS files) and "output"
// (revisions only audited). A slot is a revision's position in the
// bundle's revision list, the same on both sides.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class StrDict;

// What the writer needs of one imported revision.
struct ArchiveRequestSlot {
    int decision = 0;
    bool lazy = false;
    StrBuf lbrFile;
};

class ArchiveRequest {
public:
    // slots: the number of revisions the slots index.
    explicit ArchiveRequest(int slots) : slotCount(slots) {}

    // The four variables from the decisions; the number of archives asked
    // for ("fileCount").
    static int Write(const std::vector<ArchiveRequestSlot> &revisions, StrDict &out);

    // "Invalid zipfile format" for a missing or malformed variable, a list
    // out of ascending order or a slot past the revisions.
    void Read(StrDict &in, Error *e);
    bool WantsArchive(int slot, const DmrRev &row) const;
    bool WantsRcsFile(int slot, const DmrRev &row) const;
    bool WantsAudit(int slot) const;

    enum { NotRead = -1, All = 0, Nothing = 1, Exclude = 2, Include = 3 };

private:
    void ReadList(const char *text, std::vector<int> &out, Error *e) const;

    int slotCount;
    int nonLazyMode = NotRead, lazyMode = NotRead, rcsMode = NotRead;
    std::vector<int> includeSlots, excludeSlots, lazyIncludeSlots, lazyExcludeSlots, rcsSlots, auditSlots;
};
