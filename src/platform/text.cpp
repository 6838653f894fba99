// UTF-8 and wide text (UTF-32 in wchar_t here), both validated.

#include <system_error>

#include "platform/platform.h"

namespace QZDL::platform {

namespace {

[[noreturn]] void ThrowIllegalSequence() {
  throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence));
}

// The range 0xD800 to 0xDFFF is reserved for UTF-16 surrogates, which are not characters and may
// not appear in UTF-8 or UTF-32.
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring wide;
  // An upper bound, since each character takes at least one byte.
  wide.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      c = lead & 0x07;
    } else {
      ThrowIllegalSequence();
    }
    // Must come before the loop below, which reads utf8[i + k] without a bounds check of its own.
    if (i + length > utf8.size()) ThrowIllegalSequence();
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) ThrowIllegalSequence();
      // Each continuation byte adds six bits. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC, the
      // euro sign.
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms and values outside Unicode are not UTF-8.
    static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by sequence length. C0 80 decodes to 0 with length 2, below the minimum
    // 0x80, so it is refused.
    if (c < MIN_FOR_LENGTH[length] || !IsScalarValue(c)) ThrowIllegalSequence();
    wide.push_back(static_cast<wchar_t>(c));
    i += length;
  }
  return wide;
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string utf8;
  utf8.reserve(wide.size());
  for (wchar_t w : wide) {
    // A negative wchar_t becomes a value far above 0x10FFFF here and fails the check below.
    auto c = static_cast<char32_t>(w);
    if (!IsScalarValue(c)) ThrowIllegalSequence();
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // The lead byte holds the bits above the low six: 0xE9 becomes C3 A9.
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return utf8;
}

}  // namespace QZDL::platform
