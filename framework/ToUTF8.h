// ToUTF8: converts a wide-character text to UTF-8.
//
// Units that are not valid characters (unpaired surrogates, values beyond
// U+10FFFF) become U+FFFD. The converted text is NUL-terminated and valid
// until the object is destroyed.
//
// Owns the converted text, not the wide text it was given. No state is
// shared between objects: use each object from one thread at a time.
#pragma once

#include "framework/Vsk_Export.h"

#include <string>

class VSK_EXPORT ToUTF8 {
public:
    explicit ToUTF8(const wchar_t* text);
    ~ToUTF8() = default;
    ToUTF8(const ToUTF8&) = delete;
    ToUTF8& operator=(const ToUTF8&) = delete;

    const char* c_str() const { return text_.c_str(); }

private:
    std::string text_;
};
