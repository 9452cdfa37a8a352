#pragma once
// Quoting of texts for console output: the double-quoted form used in the
// server's diagnostics and the option listing, and the single-quoted form of
// one byte.

#include <string>
#include <string_view>

namespace support {

// Appends `text` between double quotes: '"' and '\\' get a backslash before
// them; \a \b \f \n \r \t \v for those controls; other bytes below 0x20 and 0x7F
// as \xNN; a byte that does not start a valid UTF-8 sequence (bad lead byte,
// truncated, overlong, surrogate, above U+10FFFF) as \xNN, decoding going on
// with the next byte; other non-printable characters as \uNNNN or \UNNNNNNNN
// (lower-case hex); printable characters (Unicode letters, marks, numbers,
// punctuation, symbols, and the ASCII space) unchanged, as UTF-8.
void AppendQuoted(std::string& out, std::string_view text);

// Appends the byte `b`, taken as the character of that code, between single
// quotes with the same escapes, except that '\'' is escaped and '"' is not:
// 'x', '\r', '\x00', '\''. A byte above 0x7F is the character U+0080..U+00FF,
// so 0xC3 prints as 'Ã' (in UTF-8) and 0x80 as '\u0080'.
void AppendQuotedChar(std::string& out, unsigned char b);

}  // namespace support
