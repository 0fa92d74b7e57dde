#include <gtest/gtest.h>

#include "tests/db/bt_helper.h"

// A writer process inserts and deletes while this process scans with peek
// locks: no error, keys strictly increasing in every scan, and every row
// present throughout is seen in every scan (100,000 changes in the slow
// suite).
TEST(Peek, ScannerSeesConsistentRowsWhileWriterRuns) { PeekStress(20000); }
