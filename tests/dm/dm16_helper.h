// Shared pieces of the tests of the name, body and attribute operations:
// table contents as text lines, and a table lock held by another data
// manager over the same root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"

// Every row of a table in key order, each as its fields' texts joined by
// single blanks.
std::vector<std::string> DmTableRows(Dm &dm, int table);
// Puts one row (a row structure of the table's layout) under a write lock.
void DmPutRow(Dm &dm, int table, const void *row);

// A lock on one table, taken by a second data manager on its own
// environment (its own file handles), as another command would hold it.
class DmOtherLock {
public:
    DmOtherLock(const std::string &root, int table, DbLockMode mode);
    ~DmOtherLock();
    void Release();

private:
    std::unique_ptr<Dm> other;
    struct Held;
    std::unique_ptr<Held> held;
};
