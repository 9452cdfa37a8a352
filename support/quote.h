#pragma once
// Quoting of texts for console output: the double-quoted form used in the
// server's diagnostics and the option listing, and the single-quoted form of
// one byte.

#include <string>
#include <string_view>

namespace support {

// Appends `text` between double quotes: '"' and '\\' get a backslash before
// them; \a \b \f \n \r \t \v for those controls; other bytes below 0x20, 0x7F
// and bytes that are not valid UTF-8 as \xNN; other non-printable characters
// as \uNNNN or \UNNNNNNNN (lower-case hex); printable characters (letters,
// marks, numbers, punctuation, symbols and the ASCII space) unchanged.
void AppendQuoted(std::string& out, std::string_view text);

// Appends the byte `b`, taken as the character of that code, between single
// quotes with the same escapes ('\'' for the quote itself): 'x', '\r', '\x00'.
void AppendQuotedChar(std::string& out, unsigned char b);

}  // namespace support
