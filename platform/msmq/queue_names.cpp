// Queue names: wide characters to UTF-8 store names and back, and the format name's prefix.
#include "platform/msmq/queue_names.h"

#include <cstdint>
#include <cstring>

namespace msmq_names {

namespace {

// Converts queue names between wide characters and the UTF-8 that the stores keep, and adds or
// strips the format name's prefix. On the way in, PathOfFormatName skips the prefix and
// CanonicalName narrows a path before the store puts it in canonical form. On the way out,
// WriteFormatName widens a canonical name behind the prefix. No state is kept, and results go into
// buffers the caller supplies.
constexpr WCHAR kFormatPrefix[] = L"DIRECT=OS:";
constexpr size_t kFormatPrefixLength = sizeof(kFormatPrefix) / sizeof(WCHAR) - 1;

/// The UTF-8 bytes of one character; 0 for one UTF-8 cannot carry.
size_t EncodeUtf8(uint32_t c, uint8_t (&bytes)[4]) {
    if (c < 0x80) {
        bytes[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        bytes[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        bytes[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        if (c >= 0xD800 && c < 0xE000) return 0;
        bytes[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    if (c < 0x110000) {
        bytes[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
        bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 4;
    }
    return 0;
}

// Only text is folded to upper case, and only a to z, so prefix must be upper case already. A text
// shorter than length fails at its terminator, before anything past it is read.
bool StartsWithNoCase(const WCHAR *text, const WCHAR *prefix, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        WCHAR a = text[i];
        if (a == 0) return false;
        if (a >= L'a' && a <= L'z') a = a - L'a' + L'A';
        if (a != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool NarrowName(const WCHAR *wide, char (&out)[QM_MAX_NAME + 1]) {
    size_t n = 0;
    for (; *wide != 0; ++wide) {
        uint8_t bytes[4];
        size_t count = EncodeUtf8(static_cast<uint32_t>(*wide), bytes);
        // The limit leaves out[QM_MAX_NAME] free for the terminator. On failure out holds an
        // unterminated part of the name and must not be used.
        if (count == 0 || n + count > QM_MAX_NAME) return false;
        memcpy(out + n, bytes, count);
        n += count;
    }
    out[n] = 0;
    return true;
}

size_t WidenName(const char *narrow, WCHAR *out) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(narrow);
    size_t n = 0;
    while (*p != 0) {
        uint32_t c = *p;
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        bool valid = extra > 0;
        // A terminator is no continuation byte, so a sequence cut short by the end of the string
        // stops the check there.
        for (size_t i = 1; valid && i <= extra; ++i) valid = (p[i] & 0xC0) == 0x80;
        if (valid) {
            // The mask strips the length bits of the lead byte. For C3 A9, extra is 1, C3 & 1F
            // leaves 3, and (3 << 6) | 29 gives E9.
            c &= 0x3Fu >> extra;
            for (size_t i = 1; i <= extra; ++i) c = (c << 6) | (p[i] & 0x3Fu);
            p += extra + 1;
        } else {
            ++p;
        }
        if (out != nullptr) out[n] = static_cast<WCHAR>(c);
        ++n;
    }
    return n;
}

HRESULT CanonicalName(const WCHAR *path, char (&canonical)[QM_MAX_NAME + 1]) {
    char narrow[QM_MAX_NAME + 1];
    if (!NarrowName(path, narrow)) return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
    if (qm_canonical_name(narrow, canonical, sizeof canonical) != QM_OK) return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
    return MQ_OK;
}

const WCHAR *PathOfFormatName(const WCHAR *formatName) {
    if (!StartsWithNoCase(formatName, kFormatPrefix, kFormatPrefixLength)) return nullptr;
    return formatName + kFormatPrefixLength;
}

HRESULT WriteFormatName(const char *canonical, WCHAR *formatName, DWORD *count) {
    // WidenName has no bound of its own, so a counting pass comes first. A name of 5 characters
    // needs 10 + 5 + 1 = 16.
    size_t needed = kFormatPrefixLength + WidenName(canonical, nullptr) + 1;
    if (*count < needed) {
        *count = static_cast<DWORD>(needed);
        return MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL;
    }
    memcpy(formatName, kFormatPrefix, kFormatPrefixLength * sizeof(WCHAR));
    size_t written = WidenName(canonical, formatName + kFormatPrefixLength);
    formatName[kFormatPrefixLength + written] = 0;
    *count = static_cast<DWORD>(needed);
    return MQ_OK;
}

}  // namespace msmq_names
