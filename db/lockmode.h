// DbLockMode: how a table is wanted or held, weakest first, so that the
// stronger of two modes compares greater. Asked for by name only: a
// number does not become a mode.
#pragma once

enum class DbLockMode { None = 0, Peek = 1, Read = 2, Write = 3 };
