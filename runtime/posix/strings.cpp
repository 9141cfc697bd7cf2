// Automation strings (BSTR): a byte count before the characters and a
// terminating zero after them, as on Windows; UTF-8 to and from UTF-16.
#include "runtime/posix/com.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/com.h"

namespace {

// Lies directly before the characters; a BSTR points just past it, so the functions below step
// back by its size to reach the count or the block.
struct BstrHeader {
  uint32_t byteLength;
};

// Malformed input (a stray or missing continuation byte, an overlong form, a
// surrogate) becomes U+FFFD for the bytes it spans, and the next byte starts
// afresh, so no character after it is lost.
std::u16string Utf16FromUtf8(const std::string& s) {
  std::u16string out;
  // Enough for any input: each UTF-16 unit comes from at least one byte, and a pair from four.
  out.reserve(s.size());
  auto cont = [&](size_t at) { return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0u) == 0x80u; };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that can't start one, such as a
    // stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    // k counts the bytes taken so far and stops at the first that is no continuation. E2 82 AC
    // goes 0x2, 0x82, 0x20AC, the euro sign.
    size_t k = 1;
    while (k < len && cont(i + k)) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k++]) & 0x3Fu);
    // The smallest code point each length may carry, indexed by length. C0 80 decodes to 0, below
    // 0x80, and so counts as overlong.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (len == 0 || k < len || cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
      // Skips only the bytes that belonged together: E2 82 41 gives one U+FFFD, then 'A'.
      len = k;
    }
    i += len;
    // Above the 16-bit range a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Works by count and not up to a zero, so zeros inside the text are kept.
std::string Utf8FromUtf16(const char16_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = p[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // through to the replacement below.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a surrogate without its pair has no UTF-8 form
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// With null text the string is still made, filled with zeros, for the caller to write into.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // The length prefix counts bytes in 32 bits.
  if (length > (UINT32_MAX - sizeof(BstrHeader)) / sizeof(OLECHAR) - 1) return nullptr;
  // Three characters take 4 + 4 * 2 = 12 bytes, while the stored count is 6: the terminator is
  // allocated but not counted.
  const size_t bytes = sizeof(BstrHeader) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR);
  void* block = std::malloc(bytes);
  if (!block) return nullptr;
  static_cast<BstrHeader*>(block)->byteLength = length * sizeof(OLECHAR);
  auto* chars = reinterpret_cast<OLECHAR*>(static_cast<char*>(block) + sizeof(BstrHeader));
  if (text) {
    std::memcpy(chars, text, length * sizeof(OLECHAR));
  } else {
    std::memset(chars, 0, length * sizeof(OLECHAR));
  }
  chars[length] = 0;
  return chars;
}

// Null stays null, which differs from an empty string: that one gets a block of its own.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  UINT n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  // The block starts at the header, so this takes only pointers that SysAllocStringLen returned,
  // not ones into the middle of a string.
  if (text) std::free(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
}

// Read from the header and not by scanning, so embedded zeros count; null has length 0.
UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  auto* header = reinterpret_cast<BstrHeader*>(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
  return header->byteLength / sizeof(OLECHAR);
}

namespace bmc {

// The caller owns the result and frees it with SysFreeString. Failure can show as null, or as an
// exception from the intermediate string.
BSTR AllocBstr(const std::string& text) {
  const std::u16string wide = Utf16FromUtf8(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Keeps null apart from empty: null gives nullopt, an empty BSTR an empty string. The BSTR is only
// read, not freed.
std::optional<std::string> NarrowFromBstr(BSTR text) {
  if (!text) return std::nullopt;
  return Utf8FromUtf16(text, SysStringLen(text));
}

}  // namespace bmc
