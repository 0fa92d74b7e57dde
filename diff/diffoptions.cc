/*
 * Turns a flag string into four settings, one character at a time; for form and compare the later
 * letter wins, and unknown characters are skipped.
 */
#include "diff/diffoptions.h"

#include <climits>

void DiffOptions::Init(const char *flags) {
    form = Normal;
    compare = Lines;
    mergeKind = 0;
    context = 0;
    bool digit = false;
    for (const char *p = flags; p && *p; ++p) {
        switch (*p) {
        case 'c':
        case 'C': form = Context; break;
        case 'u':
        case 'U': form = Unified; break;
        case 'n': form = Rcs; break;
        case 's': form = Summary; break;
        case 'h':
        case 'H':
            form = Html;
            compare = Words;
            break;
        case 'v':
            form = Html;
            compare = WClass;
            break;
        case 'b': compare = BlankAmount; break;
        case 'w': compare = Blanks; break;
        case 'l': compare = LineEnds; break;
        case 'g':
        // g and x together give 4 in either order: "gx" goes 0, 1, 4 and "xg" goes 0, 3, 4.
        case 'G': mergeKind = mergeKind == 3 ? 4 : 1; break;
        case 'x':
        case 'X': mergeKind = mergeKind == 1 ? 4 : 3; break;
        case 't':
        case 'T': mergeKind = 2; break;
        default:
            if (*p >= '0' && *p <= '9') {
                // Saturates: the flags come from clients.
                context = context > (INT_MAX - 9) / 10 ? INT_MAX : context * 10 + (*p - '0');
                // Digits add up even across letters, so "1u2" gives 12.
                digit = true;
            }
        }
    }
    // Tells "u0", a context of 0, from "u", which names none.
    if (!digit) context = -1;
}
