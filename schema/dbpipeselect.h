// Row selectors: tests that no column specification can express, applied
// by the selection stage. The selectors themselves belong to the layers
// that need them.
#pragma once

#include "schema/dbpipe.h"

class DbPipeSelector {
public:
    virtual ~DbPipeSelector() = default;
    // The message that explains the rows this selector rejects, or null.
    virtual const ErrorId *Reason() { return nullptr; }
    // Nonzero keeps the row (a record of the stage's layout). Called once
    // per upstream row, in the upstream's order.
    virtual int Select(const void *row) = 0;
};

// Keeps the upstream rows the selector selects; owns both. The selector's
// reason becomes the stage's empty reason.
class DbPipeSelect : public DbPipeThru {
public:
    DbPipeSelect(DbPipe *upstream, DbPipeSelector *selector);
    ~DbPipeSelect() override;

    int Fetch(void *row, Error *e) override;

private:
    DbPipeSelector *selector;
};
