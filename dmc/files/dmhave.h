// DmHaveData: the have rows of the command's client under one argument, in
// client-path order. Rows stream: each is read when Next asks for it,
// under the have table's lock and the client's shared "clientEntity" lock
// (when locks are given), both released when the rows end.
#pragma once

#include <memory>

#include "schema/dmrrows.h"
#include "support/error.h"

class DbCursor;
class DbLockSet;
class DmClientLock;
class DmFileArgs;
class EntityLocks;
class ViewMap;

class DmHaveData {
public:
    DmHaveData(DmFileArgs &args, EntityLocks *locks, Error *e);
    ~DmHaveData();
    // The next row, or null at the end or on failure (e).
    const DmrHave *Next(Error *e);
    bool Empty() const { return !given; }

private:
    void Finish();

    ViewMap *limit = nullptr;
    StrBuf prefix;
    DmrHave row;
    size_t given = 0;
    std::unique_ptr<DmClientLock> entity;
    std::unique_ptr<DbLockSet> ls;   // before the cursor, which reads through it
    std::unique_ptr<DbCursor> cursor;
};
