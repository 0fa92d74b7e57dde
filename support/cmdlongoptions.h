// The long forms of command flags that q9d adds to the program-wide table
// at start-up (the reports', the user and group commands',
// populate's and zip's). They live below the server so that a program that
// judges commands without parsing them (the broker's flag rules) reads the
// same spellings the server's parser takes.
#pragma once

#include "support/options.h"

extern const LongOption CommandLongOptions[];

// Every short letter the long option name stands for, in the built-in
// table or in CommandLongOptions ("owner" is -a for group and -o for
// groups); none for a long-only option or an unknown name.
void ShortLettersOfLong(const StrPtr &name, StrBuf &letters);
