#!/usr/bin/env python3
"""Writes member_vectors.h: big-number and login-cipher vectors computed with Python's own
integers (int(x, 16), +, -, *, divmod, pow(b, e, n)) and hashlib, from a fixed seed, so the
committed table is reproducible.

    gen_member_vectors.py            rewrite member_vectors.h beside this script
    gen_member_vectors.py --check    exit 1 when the committed file differs
"""
import hashlib
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "member_vectors.h")
MASK32 = 0xFFFFFFFF
WORDS = 35
DIGITS = "0123456789ABCDEF"

rng = random.Random(20240539)


def h(x):
    return "%X" % x


def rand_words(n):
    """A value of exactly n words, biased towards the 32-bit edges."""
    words = []
    for i in range(n):
        kind = rng.randrange(6)
        if kind == 0:
            w = MASK32
        elif kind == 1:
            w = 0
        elif kind == 2:
            w = 0x80000000
        elif kind == 3:
            w = 1
        else:
            w = rng.getrandbits(32)
        words.append(w)
    if words[-1] == 0:
        words[-1] = rng.getrandbits(32) | 1
    return sum(w << (32 * i) for i, w in enumerate(words))


def top_word_value(n, top):
    """A value of n words whose top word is top."""
    low = rng.getrandbits(32 * (n - 1)) if n > 1 else 0
    return (top << (32 * (n - 1))) | low


rows = []  # (op, a, b, c, expected) as hex texts


def add_row(op, a, b, c, expected):
    rows.append((op, a, b, c, expected))


# Two-operand operations over lengths 1 to 12 words and the carry and borrow edges.
pairs = []
for _ in range(40):
    pairs.append((rand_words(rng.randint(1, 12)), rand_words(rng.randint(1, 12))))
pairs += [
    (0, 0), (1, 0), (MASK32, 1), ((1 << 256) - 1, 1), ((1 << 64) - 1, (1 << 64) - 1),
    (1 << 32, 1), (5, 7), (7, 5), (1 << 96, (1 << 96) - 1), ((1 << 128) - 1, (1 << 128) - 1),
]
for a, b in pairs:
    add_row("add", h(a), h(b), "", h(a + b))
    add_row("sub", h(a), h(b), "", h(a - b if a > b else 0))
    add_row("mul", h(a), h(b), "", h(a * b))
    add_row("cmp", h(a), h(b), "", "%d" % ((a > b) - (a < b)))

# Word operations, the word at both 32-bit edges.
for _ in range(30):
    a = rand_words(rng.randint(1, 10))
    for w in (rng.getrandbits(32) | 1, MASK32, 1, 16, 0x80000000):
        add_row("add_word", h(a), h(w), "", h(a + w))
        add_row("mul_word", h(a), h(w), "", h(a * w))
        add_row("div_word", h(a), h(w), "", h(a // w))
        add_row("mod_word", h(a), h(w), "", h(a % w))
for a in ((1 << 256) - 1, MASK32, 0):
    add_row("add_word", h(a), h(1), "", h(a + 1))
    add_row("mul_word", h(a), h(MASK32), "", h(a * MASK32))

# Modulus: divisors whose top word is 1, 0xFFFFFFFF, 0x80000000 or random, dividends from
# below the divisor to eight words above it, and the two-word estimate's edges (the dividend's
# top word equal to, just below and just above the divisor's).
for top in (1, MASK32, 0x80000000, 0x7FFFFFFF, None):
    for mw in (1, 2, 4, 5):
        for extra in (0, 1, 2, 8):
            m = top_word_value(mw, top if top is not None else rng.getrandbits(32) | 1)
            a = rand_words(mw + extra)
            add_row("mod", h(a), h(m), "", h(a % m))
        m = top_word_value(mw, top if top is not None else rng.getrandbits(32) | 1)
        mtop = m >> (32 * (mw - 1))
        for atop in (mtop, mtop - 1 if mtop > 1 else mtop, mtop + 1 if mtop < MASK32 else mtop):
            for aw in (mw, mw + 1, mw + 3):
                a = top_word_value(aw, atop)
                add_row("mod", h(a), h(m), "", h(a % m))
        add_row("mod", h(m), h(m), "", "0")
        add_row("mod", h(m - 1), h(m), "", h(m - 1))
        add_row("mod", h(m * 5), h(m), "", "0")
        add_row("mod", h(m * 7 - 1), h(m), "", h(m - 1))

# Modular exponentiation: 128-bit moduli with the login's exponent, random exponents, bases at
# and above the modulus, and larger moduli up to 1024 bits.
mod_exp = [(3, 65537, 7), (2, 1, 5), (12345, 1, 1 << 100), (9, 0, 7), (9, 0, 1), (0, 5, 7), (5, 3, 1)]
default_n = int("6D03C8E1F59B2A70C4E8D16B3F902A5C", 16)
for _ in range(12):
    mod_exp.append((rng.getrandbits(96), 65537, default_n))
for _ in range(12):
    n = rng.getrandbits(128) | (1 << 127)
    mod_exp.append((rng.getrandbits(rng.choice((64, 96, 127))), 65537, n))
for _ in range(6):
    n = rng.getrandbits(128) | (1 << 120)
    mod_exp.append((rng.getrandbits(128) % n, rng.getrandbits(128), n))
for bits in (200, 512, 1024):
    n = rng.getrandbits(bits) | (1 << (bits - 1)) | 1
    mod_exp.append((rng.getrandbits(bits) % n, rng.getrandbits(bits // 2) | 1, n))
mod_exp.append((default_n + 5, 1, default_n))       # a base above the modulus
mod_exp.append((default_n * 3 + 2, 65537, default_n))
mod_exp.append((MASK32, MASK32, 1 << 32))
for b, e, n in mod_exp:
    add_row("mod_exp", h(b), h(e), h(n), h(pow(b, e, n)))


# Hex texts read as the cipher reads them: any character that is not a hex digit counts 0.
def hex_value(text):
    v = 0
    for c in text:
        v = v * 16 + (int(c, 16) if c in "0123456789abcdefABCDEF" else 0)
    return v


from_hex = ["ff", "FF", "1G", "", "0", "00000000000000001", "fFfFfFfF", "100000000",
            "6D03C8E1F59B2A70C4E8D16B3F902A5C", "zz", "1 2", "-1"]
from_hex.append("".join(rng.choice("0123456789abcdefABCDEF") for _ in range(200)))
from_hex.append("F" * 280)  # all 35 words

# Login cipher: the padding generator (state * 214013 + 2531011, value bits 16-30), each half
# of D followed by 8 padding digits, c = h^e mod n as 32 upper-case digits.
def encrypt(d, seed, n, e):
    state = seed & MASK32
    pad = ""
    for _ in range(16):
        state = (state * 214013 + 2531011) & MASK32
        pad += DIGITS[((state >> 16) & 0x7FFF) % 16]
    out = ""
    for half in range(2):
        text = d[16 * half:16 * half + 16] + pad[8 * half:8 * half + 8]
        out += "%032X" % pow(int(text, 16), e, n)
    return out


def is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def prime(bits):
    while True:
        p = rng.getrandbits(bits) | (1 << (bits - 1)) | 1
        if is_prime(p) and (p - 1) % 65537 != 0:
            return p


# A genuine key pair of the same size as the built-in key, so a test can decrypt.
p, q = prime(64), prime(64)
real_n = p * q
real_d = pow(65537, -1, (p - 1) * (q - 1))
assert real_n >= 1 << 96 and real_n < 1 << 128

passwords = [b"", b"a", b"abc", b"Password", b"password", "\u5bc6\u7801123".encode("utf-8"), b"x" * 64]
cipher_rows = []  # (password, D, seed, modulus, exponent, expected)
seeds = [0, 1, 1700000000, MASK32, 0x7FFF]
for i, pw in enumerate(passwords):
    stored = hashlib.md5(pw).hexdigest()
    d = hashlib.md5(stored.encode()).hexdigest()
    seed = seeds[i % len(seeds)]
    cipher_rows.append((pw, d, seed, "6D03C8E1F59B2A70C4E8D16B3F902A5C", "10001",
                        encrypt(d, seed, default_n, 65537)))
    cipher_rows.append((pw, d, seed + 7, h(real_n), "10001", encrypt(d, seed + 7, real_n, 65537)))

# A seed whose encrypted field has a half below 2^124, written with a leading '0' digit.
pw = b"leading zero"
d = hashlib.md5(hashlib.md5(pw).hexdigest().encode()).hexdigest()
seed = 0
while all(int(encrypt(d, seed, default_n, 65537)[k:k + 32], 16) >= 1 << 124 for k in (0, 32)):
    seed += 1
cipher_rows.append((pw, d, seed, "6D03C8E1F59B2A70C4E8D16B3F902A5C", "10001", encrypt(d, seed, default_n, 65537)))


def c_string(data):
    if isinstance(data, str):
        data = data.encode()
    return '"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\?' else "\\x%02X\"\"" % b
                         for b in data) + '"'


def render():
    out = []
    out.append("// Generated by gen_member_vectors.py from Python's integers and hashlib; do not edit.")
    out.append("#pragma once")
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    out.append("// One big-number operation: op(a, b[, c]) == expected, all hexadecimal (cmp: -1, 0 or 1).")
    out.append("struct BignumVector {")
    out.append("    const char* op;")
    out.append("    const char* a;")
    out.append("    const char* b;")
    out.append("    const char* c;")
    out.append("    const char* expected;")
    out.append("};")
    out.append("")
    out.append("inline const BignumVector kBignumVectors[] = {")
    for op, a, b, c, e in rows:
        out.append('    {"%s", "%s", "%s", "%s", "%s"},' % (op, a, b, c, e))
    out.append("};")
    out.append("")
    out.append("// A text read as hex (non-digits count 0) and the value's words, least significant first.")
    out.append("struct HexVector {")
    out.append("    const char* text;")
    out.append("    uint32_t count;")
    out.append("    uint32_t words[%d];" % WORDS)
    out.append("};")
    out.append("")
    out.append("inline const HexVector kHexVectors[] = {")
    for text in from_hex:
        v = hex_value(text)
        words = []
        while v:
            words.append(v & MASK32)
            v >>= 32
        if not words:
            words = [0]
        assert len(words) <= WORDS
        out.append("    {%s, %d, {%s}}," % (c_string(text), len(words), ", ".join("0x%08Xu" % w for w in words)))
    out.append("};")
    out.append("")
    out.append("// A genuine 128-bit key pair: n = p * q, d = 65537^-1 mod (p - 1)(q - 1).")
    out.append('inline const char kRealModulus[] = "%s";' % h(real_n))
    out.append('inline const char kRealPrivateExponent[] = "%s";' % h(real_d))
    out.append("")
    out.append("// The login cipher end to end: the password, D = md5hex(md5hex(password)), the padding seed,")
    out.append("// the key, and the 64-digit encrypted field.")
    out.append("struct CipherVector {")
    out.append("    const char* password;")
    out.append("    uint32_t password_length;")
    out.append("    const char* second_digest;")
    out.append("    uint32_t seed;")
    out.append("    const char* modulus;")
    out.append("    const char* exponent;")
    out.append("    const char* encrypted;")
    out.append("};")
    out.append("")
    out.append("inline const CipherVector kCipherVectors[] = {")
    for pw, d, seed, n, e, enc in cipher_rows:
        out.append('    {%s, %d, "%s", %du, "%s", "%s",' % (c_string(pw), len(pw), d, seed & MASK32, n, e))
        out.append('     "%s"},' % enc)
    out.append("};")
    return "\n".join(out) + "\n"


text = render()
if len(sys.argv) > 1 and sys.argv[1] == "--check":
    with open(OUT) as f:
        sys.exit(0 if f.read() == text else 1)
with open(OUT, "w") as f:
    f.write(text)
