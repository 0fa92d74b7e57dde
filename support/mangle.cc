/*
 * Scrambles 16-byte blocks with a twelve-round Feistel network and wraps it for text and hex
 * values. DoIt turns its input into a block, runs Scramble or Unscramble and converts the result
 * back; ScrambleText and UnscrambleText cut longer input into pieces and call DoIt for each. Both
 * directions derive their round keys from the key and the loaded table, so the two sides must use
 * the same table. Results are built aside and moved to the output last, which leaves it unchanged
 * on failure.
 */
#include "support/mangle.h"

#include <cstring>

#include "support/error.h"
#include "support/msgsupport.h"
#include "support/strops.h"

const unsigned char Mangle::ScrambleTable[8] = {0x3B, 0xA7, 0x19, 0xE2, 0x5C, 0x84, 0xF1, 0x6D};
const unsigned char Mangle::Nibbles[16] = {0xC, 0x5, 0x6, 0xB, 0x9, 0x0, 0xA, 0xD,
                                           0x3, 0xE, 0xF, 0x8, 0x4, 0x7, 0x1, 0x2};

namespace {

constexpr int kRounds = 12;

// n must be 1 to 7. The cast drops bits shifted above the byte: 0x81 by 1 gives 0x103, kept as
// 0x03.
inline unsigned char Rotl8(unsigned char v, int n) { return (unsigned char)((v << n) | (v >> (8 - n))); }

void RoundF(const unsigned char x[8], const unsigned char rk[8], unsigned char f[8]) {
    unsigned char y[8];
    for (int i = 0; i < 8; ++i) {
        unsigned char z = x[i] ^ rk[i];
        y[i] = (unsigned char)(Mangle::Nibbles[z >> 4] << 4 | Mangle::Nibbles[z & 15]);
    }
    // Needs y complete, because each output byte mixes in two others of y. The rotation runs from
    // 1 to 7 and is 1 again at i = 7.
    for (int i = 0; i < 8; ++i) f[i] = Rotl8(y[i], 1 + i % 7) ^ y[(i + 1) % 8] ^ y[(i + 3) % 8];
}

void KeyBytes(const StrPtr &key, unsigned char k[16]) {
    memset(k, 0, 16);
    memcpy(k, key.Text(), (size_t)(key.Length() < 16 ? key.Length() : 16));
}

bool Hex16(const StrPtr &hex, unsigned char out[16]) {
    if (hex.Length() != 32 || !StrOps::IsHex(hex)) return false;
    StrOps::XtoO(hex.Text(), out, 16);
    return true;
}

void Bad(Error *e) { e->Set(MsgSupport::BadMangleParams); }

}   // namespace

Mangle::Mangle() { SetScrambleTable(ScrambleTable); }

void Mangle::SetScrambleTable(const unsigned char t[8]) {
    for (int i = 0; i < 8; ++i) table[i] = t[i];
}

void Mangle::RoundKeys(const unsigned char key[16], unsigned char rk[kRounds][8]) const {
    // For r = 5, i = 2 this combines key[1] (17 % 16), table[7] and 145 + 14 + 91 = 250, or 0xFA.
    for (int r = 0; r < kRounds; ++r)
        for (int i = 0; i < 8; ++i)
            rk[r][i] = (unsigned char)(key[(i + 3 * r) % 16] ^ (table[(r + i) % 8] & 0xFF) ^
                                       ((0x1D * r + 0x07 * i + 0x5B) & 0xFF));
}

void Mangle::Scramble(unsigned char block[16], const unsigned char key[16]) const {
    unsigned char rk[kRounds][8], l[8], r[8], f[8];
    RoundKeys(key, rk);
    memcpy(l, block, 8);
    memcpy(r, block + 8, 8);
    for (int n = 0; n < kRounds; ++n) {
        RoundF(r, rk[n], f);
        for (int i = 0; i < 8; ++i) {
            unsigned char t = r[i];
            r[i] = l[i] ^ f[i];
            l[i] = t;
        }
    }
    memcpy(block, l, 8);
    memcpy(block + 8, r, 8);
}

// After a scramble round l holds the r that went into it, so F can be computed again and cancelled
// by a second xor. F itself need not be reversible, but the round keys must run from last to
// first.
void Mangle::Unscramble(unsigned char block[16], const unsigned char key[16]) const {
    unsigned char rk[kRounds][8], l[8], r[8], f[8];
    RoundKeys(key, rk);
    memcpy(l, block, 8);
    memcpy(r, block + 8, 8);
    for (int n = kRounds - 1; n >= 0; --n) {
        RoundF(l, rk[n], f);
        for (int i = 0; i < 8; ++i) {
            unsigned char t = l[i];
            l[i] = r[i] ^ f[i];
            r[i] = t;
        }
    }
    memcpy(block, l, 8);
    memcpy(block + 8, r, 8);
}

void Mangle::DoIt(const StrPtr &value, const StrPtr &key, StrBuf &out, int direction, bool hexMode, Error *e) {
    unsigned char block[16] = {}, k[16];
    if (direction == 0 && !hexMode) {
        if (value.Length() > 16) {
            Bad(e);
            return;
        }
        memcpy(block, value.Text(), (size_t)value.Length());
    } else if ((direction != 0 && direction != 1) || !Hex16(value, block)) {
        Bad(e);
        return;
    }
    KeyBytes(key, k);
    StrBuf result;
    if (direction == 0) {
        Scramble(block, k);
        StrOps::OtoX(block, 16, result);
    } else {
        Unscramble(block, k);
        // A full 16-byte text has no zero after it, so the search for its end is bounded by the
        // block.
        if (hexMode) StrOps::OtoX(block, 16, result);
        else result.Set((const char *)block, (int)strnlen((const char *)block, 16));
    }
    out = std::move(result);   // value may be out itself
}

void Mangle::ScrambleText(const StrPtr &text, const StrPtr &key, StrBuf &out, Error *e) {
    if (key.Length() != 32 || !StrOps::IsHex(key)) {
        Bad(e);
        return;
    }
    StrBuf result, piece;
    // A 20-byte text makes pieces of 16 and 4 bytes, hence 64 hex digits; an empty text gives an
    // empty result.
    for (int at = 0; at < text.Length(); at += 16) {
        int n = text.Length() - at < 16 ? text.Length() - at : 16;
        DoIt(StrRef(text.Text() + at, n), key, piece, 0, false, e);
        if (e->Test()) return;
        result.Append(piece);
    }
    out = std::move(result);
}

void Mangle::UnscrambleText(const StrPtr &text, const StrPtr &key, StrBuf &out, Error *e) {
    if (text.Length() % 32) {
        Bad(e);
        return;
    }
    StrBuf result, piece;
    for (int at = 0; at < text.Length(); at += 32) {
        DoIt(StrRef(text.Text() + at, 32), key, piece, 1, false, e);
        if (e->Test()) return;
        result.Append(piece);
    }
    out = std::move(result);
}

void Mangle::Xor(StrBuf &value, const StrPtr &other, Error *e) {
    unsigned char a[16], b[16];
    // Both values are decoded before value is written, so a bad operand leaves it as it was.
    if (!Hex16(value, a) || !Hex16(other, b)) {
        Bad(e);
        return;
    }
    for (int i = 0; i < 16; ++i) a[i] ^= b[i];
    StrBuf result;
    StrOps::OtoX(a, 16, result);
    value = std::move(result);
}
