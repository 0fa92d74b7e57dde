// Shared pieces of the identity-record tests: a data manager whose journal
// can be read back record by record, row builders and array helpers.
#pragma once

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm_helper.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"

// A data manager over a fresh root with its journal open.
struct IdentFixture : DmFixture {
    IdentFixture();
    // The put and delete records journalled since the last call, each as
    // "pv <table> <fields>" or "dv <table> <fields>".
    std::vector<std::string> Changes();

private:
    size_t seen = 0;
};

// Sets a tunable for one scope and puts the default back after it.
struct IdentTunable {
    IdentTunable(int row, int value);
    ~IdentTunable();
    int row;
};

// The server's case mode for one scope.
struct IdentCaseMode {
    explicit IdentCaseMode(int mode);
    ~IdentCaseMode();
    int old;
};

DmrProtect IdentProtect(int kind, const char *user, const char *host, int perm, const char *path, int exclude = 0,
                        const char *subpath = "", int update = 0);
inline DmrProtect IdentProtect(int kind, const char *user, const char *host, DmRight perm, const char *path,
                               int exclude = 0) {
    return IdentProtect(kind, user, host, perm.Level(), path, exclude);
}
DmrGroup IdentGroup(const char *member, const char *group, int type);

// Typed access to an array's rows.
template <class Row>
Row &At(const DbArray &a, int i) {
    return *(Row *)a.Get(i);
}
// An array of the table's layout with copies of the rows.
template <class Row>
void Fill(DbArray &a, const std::vector<Row> &rows) {
    for (const Row &r : rows) a.New(&r);
}
