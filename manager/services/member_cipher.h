// Password digests and the member login's cipher.
//
// The client never keeps or sends the password itself. It keeps the password digest
// P = lower-case hex MD5(password); at every login it sends D = lower-case hex MD5(P) twice: once
// through the service's public key and once as it is (see member_message.h, command 1).
//
// This protects nothing. D travels in the clear beside its encrypted copy, over plain HTTP, and it
// is the same at every login (there is no challenge from the server), so anyone who sees one login
// can replay it for ever; P, kept in the settings, is just as good as the password for this
// protocol, and unsalted MD5 of a common password is reversed by lookup tables. The cipher is
// textbook RSA with a 128-bit modulus and clock-seeded padding. It is kept because the service
// speaks it; never reuse a valuable password for a member account.
//
// Encrypted field: each half of D (16 digits) is followed by 8 padding digits drawn from a small
// generator seeded with the wall clock in seconds; the 24 digits read as a hex number h give
// c = h^e mod n, written as exactly 32 upper-case hex digits; the field is the first half's 32
// digits followed by the second's.
//
// The public key comes from two settings (MEMBER_CIPHER_*_KEY) whose defaults are the service's
// built-in key. The caller reads them into a MemberCipherKey (member_cipher_key_default gives the
// defaults) and passes the record on; nothing here reads a settings store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "manager/services/member_status.h"

constexpr size_t MEMBER_DIGEST_HEX = 32;      // digits of a password digest
constexpr size_t MEMBER_ENCRYPTED_HEX = 64;   // digits of the encrypted field
constexpr size_t MEMBER_KEY_TEXT_SIZE = 64;   // a settings value: at most 63 characters

inline constexpr char MEMBER_CIPHER_MODULUS_KEY[] = "member.cipher_modulus";
inline constexpr char MEMBER_CIPHER_EXPONENT_KEY[] = "member.cipher_exponent";
inline constexpr char MEMBER_CIPHER_MODULUS_DEFAULT[] = "6D03C8E1F59B2A70C4E8D16B3F902A5C";
inline constexpr char MEMBER_CIPHER_EXPONENT_DEFAULT[] = "10001";

// The public key as the settings hold it: hexadecimal texts of either case, terminated.
struct MemberCipherKey {
    char modulus[MEMBER_KEY_TEXT_SIZE];
    char exponent[MEMBER_KEY_TEXT_SIZE];
};

// Fills the key with the built-in defaults.
void member_cipher_key_default(MemberCipherKey* key);
// 0 when the key can encrypt a login: both texts are 1 to 63 hex digits, the exponent is not
// zero, and the modulus lies in [2^96, 2^128) (a padded half, below 2^96, must be below it, and
// every result must fit 32 digits). MEMBER_BAD_CIPHER_KEY otherwise.
[[nodiscard]] int32_t member_cipher_key_check(const MemberCipherKey* key);

// out (33 bytes) = the 32 lower-case hex digits of MD5(password bytes), terminated: the stored
// password digest. A null password counts as empty.
void member_hash_password(const char* password, size_t length, char* out);
// out (33 bytes) = the lower-case hex MD5 of the first length bytes of digest, cut to length
// digits when length is below 32, terminated: the second-round digest of a stored digest.
void member_digest_hex(char* out, const char* digest, size_t length);
// out (65 bytes) = the encrypted field for the 32 digits at second_digest, terminated. 0, or
// MEMBER_BAD_CIPHER_KEY (out is then empty) when member_cipher_key_check refuses the key.
[[nodiscard]] int32_t member_encrypt_digest(char* out, const char* second_digest, const MemberCipherKey* key);

// Test hook: every later encryption seeds its padding with seed instead of the wall clock, until
// member_cipher_clock_seed.
void member_cipher_fix_seed(uint32_t seed);
void member_cipher_clock_seed();
