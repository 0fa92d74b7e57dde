// DbSchema: one version of a table's record layout, linked into a chain
// from the newest version to older ones.
//
// Rows in memory are always in the newest layout. An older version knows,
// per column, where the same-named column of the newest layout lives (or
// -1 when the newest lacks it, or holds it in another kind). Reading a row
// stored or sent in an older version puts each column into the newest row,
// or into a scratch row of the older layout, then runs the upgrade
// converter (row, scratch or null) and the version's post-unpack hook.
// Writing in an older version runs the downgrade converter on a copy of the
// row with a scratch row for the columns the newest lacks, then writes each
// column from the copy or the scratch row.
#pragma once

#include <functional>

#include "db/dbrecord.h"

struct DbColumnDecl {
    const char *name;
    const DbvType *type;
    int dir = 1;
};

class DbSchema : public DbRecord {
public:
    using Converter = void (*)(void *row, void *scratch);

    DbSchema(int count, const DbColumnDecl *cols, int version, int level, const DbSchema *newest = nullptr,
             const DbSchema *older = nullptr, Converter upgrade = nullptr, Converter downgrade = nullptr,
             RowHook prePack = nullptr, RowHook postUnpack = nullptr);

    int Version() const override { return version; }
    int Level() const { return level; }
    const DbSchema *Newest() const { return newest ? newest : this; }
    const DbSchema *Older() const { return older; }
    void SetOlder(const DbSchema *o) { older = o; }
    bool IsNewest() const { return !newest || newest == this; }
    // Columns of this version that the newest lacks.
    int Missing() const { return missing; }
    Converter Upgrade() const { return upgrade; }
    Converter Downgrade() const { return downgrade; }

    // The first schema of the chain with that version, or null.
    static const DbSchema *FindVersion(const DbSchema *chain, int version);
    // The newest schema whose level is not above the level, else the
    // chain's first (newest).
    static const DbSchema *ForLevel(const DbSchema *chain, int level);

    // The generic drivers: `get` reads one column of this version into the
    // value, `put` writes one. The row is in the newest layout.
    using GetField = std::function<int(const DbField &f, void *value, Error *e)>;
    using PutField = std::function<void(const DbField &f, const void *value)>;
    int ReadRow(void *row, const GetField &get, Error *e) const;
    void WriteRow(const void *row, const PutField &put) const;

    // Journal words in this version's layout, converted.
    int ReadFields(DbJournal &j, void *row, Error *e) const override;
    void WriteFields(DbJournal &j, const void *row, Error *e) const override;
    int ReadJournal(DbJournal &j, void *row, Error *e) const { return ReadFields(j, row, e); }
    // Stored rows in this version (fields [first, end) of this layout).
    int Unpack(void *row, const StrPtr &packed, int first, int end, Error *e) const override;
    using DbRecord::Unpack;
    // Rows sent between servers as journal words of this version.
    int ImportFields(void *row, const StrPtr &words, Error *e) const;
    void ExportFields(const void *row, StrBuf &words) const;

private:
    int version;
    int level;
    const DbSchema *newest;
    const DbSchema *older;
    Converter upgrade;
    Converter downgrade;
    int missing = 0;
};
