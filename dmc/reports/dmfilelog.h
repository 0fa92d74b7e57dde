// DmFilelogData: the history of the files one filelog argument names,
// newest revision first, each revision with its change and the
// integration records that end at it; on request the history of the files
// a file was branched, copied or moved from, followed file by file. Read
// under one lock set into memory; the handler walks files, revisions and
// integration records in nested order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class Dm;
class DbTable;
class DmFileArgs;
class DmServices;
class EntityLocks;

struct DmFilelogQuery {
    int max = 0;                // revisions per file (0 none)
    bool follow = false;        // -i or -h
    bool content = false;       // -h
    bool longDesc = false;      // -l
    bool showTime = false;      // -t
    bool brief = false;         // -L
    bool omitMoved = false;     // -1
    bool changeGiven = false;   // -c
    int change = 0;
    bool shortIntegs = false;    // -s
    bool newClient = false;      // client protocol level above 64
    bool omitPromoted = false;   // -p with -h
    bool ignoreChangeView = false;
    EntityLocks *locks = nullptr;   // the command's, for "clientEntity"
    bool hasClient = false;
};

struct DmpFilelog {
    DmrRev file;   // the revision the file is listed from
    int revFirst = 0, revEnd = 0;
};

struct DmpFilelogRev {
    DmrRev rev;
    DmrChange change;
    StrBuf brief;   // the description cut to 250 characters (-L)
    int integFirst = 0, integEnd = 0;
    bool remote = false;
};

class DmFilelogData {
public:
    DmFilelogData(DmFileArgs &args, const DmFilelogQuery &q, Error *e);
    ~DmFilelogData();
    DmFilelogData(const DmFilelogData &) = delete;
    DmFilelogData &operator=(const DmFilelogData &) = delete;

    const DmpFilelog *NextFile();
    // Null at the end, or when the description could not be read (e set).
    const DmpFilelogRev *NextRev(Error *e);
    const DmrInteged *NextInteg();
    // The description of the revision NextRev gave last.
    const StrPtr &Description() const { return desc; }

    void FormatFile(const DmpFilelog &f, Error *e) const;
    void FormatRev(const DmpFilelogRev &r, int actionLevel, bool newTypes, Error *e) const;
    void FormatInteg(const DmrInteged &i, int howLevel, Error *e) const;
    void NoRows(const StrPtr &arg, Error *e);

private:
    struct Tables;
    void Walk(DmFileArgs &args, Tables &t, DmpFilelog &start, Error *e);
    // Lists one file from its row's revision down; true with the source
    // to follow.
    bool ListFile(DmFileArgs &args, Tables &t, DmpFilelog &k, bool ancestor, DmrInteged &follow, Error *e);
    void FileIntegs(DmFileArgs &args, Tables &t, const StrPtr &file, std::vector<DmrInteged> &out, Error *e);

    DmFilelogQuery q;
    Dm *dm = nullptr;
    DmServices *services = nullptr;
    size_t nextFile = 0;
    int revNext = 0, revEnd = 0, integNext = 0, integEnd = 0;
    std::vector<DmpFilelog> files;
    std::vector<DmpFilelogRev> revs;
    std::vector<DmrInteged> integs;
    // Counts the revisions against the command's result limit.
    std::unique_ptr<DbArray> counted;
    StrBuf desc;
    bool emptyArg = false;
    const ErrorId *reason = nullptr;
    const DmpFilelogRev *current = nullptr;
};
