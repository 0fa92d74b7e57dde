// DiffOptions: the four settings parsed from a diff flag string.
#pragma once

struct DiffOptions {
    enum Form { Normal = 0, Context = 1, Unified = 2, Rcs = 3, Html = 4, Summary = 5 };
    enum Compare { Lines = 0, Words = 1, LineEnds = 2, BlankAmount = 3, Blanks = 4, WClass = 5 };

    int form = Normal;
    int compare = Lines;
    int mergeKind = 0;
    int context = -1;   // -1 when the flags hold no digit

    DiffOptions() = default;
    explicit DiffOptions(const char *flags) { Init(flags); }
    void Init(const char *flags);
};
