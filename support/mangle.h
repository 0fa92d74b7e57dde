// Mangle: the system's own reversible scramble of short values (stored
// password digests, tickets, passwords sent under a login challenge).
//
// Clients scramble passwords with it and the server unscrambles them, so
// the algorithm below is the definition every implementation must follow
// byte for byte. It hides values from casual reading; it is not
// encryption: the algorithm and its tables are public.
//
// Block scramble (16 bytes B under key text k, table T):
//   K[0..15]  = the first 16 bytes of k, zero-padded when k is shorter.
//   T[0..7]   = the scramble table, 8 bytes each widened to a 32-bit word
//               (only its low 8 bits take part).
//   S[0..15]  = the nibble table: C 5 6 B 9 0 A D 3 E F 8 4 7 1 2 (hex).
//   The scramble table every user loads: 3B A7 19 E2 5C 84 F1 6D (hex).
//   Round keys, r = 0..11, i = 0..7:
//       RK[r][i] = K[(i + 3r) mod 16] ^ (T[(r + i) mod 8] & 0xFF)
//                  ^ ((0x1D * r + 0x07 * i + 0x5B) & 0xFF)
//   Round function of 8 bytes X under RK[r]:
//       y[i] = S[z >> 4] << 4 | S[z & 15]   where z = X[i] ^ RK[r][i]
//       F[i] = rotl8(y[i], 1 + i mod 7) ^ y[(i + 1) mod 8] ^ y[(i + 3) mod 8]
//   L = B[0..7], R = B[8..15]; for r = 0..11: (L, R) = (R, L ^ F(R, r));
//   the result is L followed by R.
//   Unscrambling runs the rounds backwards: for r = 11..0:
//       (L, R) = (R ^ F(L, r), L).
// Texts: hex digits are written upper-case and read in either case.
//
// DoIt(value, key, out, direction, hexMode):
//   direction 0 scrambles: in hex mode the value is 32 hex digits (16
//     bytes); otherwise it is a text of at most 16 bytes, zero-padded to 16.
//     The result is 32 hex digits.
//   direction 1 unscrambles: the value is 32 hex digits; in hex mode the
//     result is 32 hex digits, otherwise the text up to its first zero byte.
//   Any other size (or a non-hex digit where hex is wanted) fails with
//   "Bad parameters passed to mangler!" and leaves out unchanged. value and
//   out may be the same buffer.
// ScrambleText: the text in pieces of 16 bytes, each scrambled as above
//   (text mode), joined; the key must be 32 hex digits.
// UnscrambleText: blocks of 32 hex digits, each unscrambled (text mode),
//   joined; a bad block stops it with out unchanged.
// Xor: the 16 bytes of two 32-hex-digit values combined by exclusive or.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;

class Mangle {
public:
    // The fixed scramble table that every user of the scrambler loads.
    static const unsigned char ScrambleTable[8];
    // The nibble substitution of the round function.
    static const unsigned char Nibbles[16];

    // Starts with ScrambleTable loaded.
    Mangle();

    // Copies the 8 table entries (each widened to 32 bits) into the state.
    void SetScrambleTable(const unsigned char table[8]);

    void DoIt(const StrPtr &value, const StrPtr &key, StrBuf &out, int direction, bool hexMode, Error *e);
    void ScrambleText(const StrPtr &text, const StrPtr &key, StrBuf &out, Error *e);
    void UnscrambleText(const StrPtr &text, const StrPtr &key, StrBuf &out, Error *e);
    static void UnscrambleText(Mangle &m, const StrPtr &text, const StrPtr &key, StrBuf &out, Error *e) {
        m.UnscrambleText(text, key, out, e);
    }
    // value = value XOR other, both 32 hex digits.
    static void Xor(StrBuf &value, const StrPtr &other, Error *e);

    // The block operation itself (16 bytes in place).
    void Scramble(unsigned char block[16], const unsigned char key[16]) const;
    void Unscramble(unsigned char block[16], const unsigned char key[16]) const;

private:
    void RoundKeys(const unsigned char key[16], unsigned char rk[12][8]) const;
    uint32_t table[8];
};
