/*
 * Encodes each wide character as one to four UTF-8 bytes, appended to a string the object keeps.
 */
#include "framework/ToUTF8.h"

#include <cstdint>

static_assert(sizeof(wchar_t) == 4, "wide text is taken as UTF-32");

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Invalid values are replaced before the length is chosen. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append(std::string& out, std::uint32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

ToUTF8::ToUTF8(const wchar_t* text)
{
    // Null gives an empty text.
    if (text == nullptr)
        return;
    // A negative wchar_t becomes a huge unsigned value and so ends as U+FFFD.
    for (; *text != L'\0'; ++text)
        append(text_, static_cast<std::uint32_t>(*text));
}
