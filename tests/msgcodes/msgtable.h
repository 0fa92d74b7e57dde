// The table msgscan generates: every message of the tree.
#pragma once

#include "support/error.h"

struct MsgEntry {
    const char *name;   // qualified, as MsgNet::PartnerExited
    const char *file;   // header, relative to the source root
    int line;
    const ErrorId *id;
};

// A message declared where the table cannot reach it.
struct MsgPlace {
    const char *name;
    const char *file;
    int line;
};

extern const MsgEntry kMsgEntries[];
extern const int kMsgEntryCount;
extern const MsgPlace kMisplaced[];
extern const int kMisplacedCount;
