/* The one escaping rule of every format that shows names: the helper's
 * timeline, and the grebe tool's CSV, JSON, metrics and text.  Names come
 * from programs and memory maps and may hold any byte.  The rule:
 *   - valid UTF-8 passes through;
 *   - every byte that is not part of a valid UTF-8 sequence becomes U+FFFD;
 *   - a control character (U+0000 to U+001F, U+007F) becomes the format's
 *     visible escape where the format has one (JSON: \n \t \r \u00XX;
 *     metric labels: \n; text for a terminal: '?'), and U+FFFD where it
 *     has none (other label characters, every one in CSV);
 *   - the format's own quoting (\" and \\ in JSON and labels, "" in CSV).
 * So the output is valid UTF-8 and holds no raw control character, whatever
 * the names hold: a CSV record is one line, a label cannot end its line.
 * The one exception is the grebe tool's messages on standard error
 * (textesc_message): C escapes for control characters, other bytes as
 * they are, since a message names files by the bytes of their names.
 * The functions write into a buffer the caller sized with the _MAX macros
 * and return the number of bytes written. */
#ifndef GREBE_TEXTESC_H
#define GREBE_TEXTESC_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Worst cases for n input bytes. */
#define TEXTESC_JSON_MAX(n) (6u * (size_t)(n) + 2u) /* with the quotes */
#define TEXTESC_LABEL_MAX(n) (3u * (size_t)(n))
#define TEXTESC_CSV_MAX(n) (3u * (size_t)(n) + 2u) /* with the quotes */
#define TEXTESC_TEXT_MAX(n) (3u * (size_t)(n))
#define TEXTESC_MESSAGE_MAX(n) (4u * (size_t)(n))

/* Length of the valid UTF-8 sequence at s (1 to 4), or 0 when the byte at
 * s does not start one (overlong forms, surrogates and code points past
 * U+10FFFF are not valid). */
static inline size_t textesc_utf8_len(const unsigned char *s, size_t n) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07u;
    else return 0;
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (s[i] & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
}

/* Copies the character at s (not a control character): printable ASCII
 * and valid UTF-8 as they are, a byte that is not valid UTF-8 as `bad`
 * (bad_len bytes).  Returns the bytes of s it took; *d moves past what it
 * wrote. */
static inline size_t textesc_char(char **d, const unsigned char *s, size_t n, const char *bad,
                                  size_t bad_len) {
    size_t len = s[0] < 0x80 ? 1 : textesc_utf8_len(s, n);
    if (len == 0) {
        memcpy(*d, bad, bad_len);
        *d += bad_len;
        return 1;
    }
    memcpy(*d, s, len);
    *d += len;
    return len;
}

/* The escapes JSON strings and metric label values share: backslash,
 * double quote and line feed escaped, valid UTF-8 copied, each byte that is
 * not valid UTF-8 as U+FFFD.  JSON (json 1) also escapes the other control
 * characters and writes U+FFFD as an escape.  A label value has no escape
 * for them: each other control character (carriage return, tab, NUL, DEL,
 * ...) becomes U+FFFD, since a reader that takes a carriage return for a
 * line end would otherwise reject the whole text. */
static inline size_t textesc_quoted(char *dst, const void *src, size_t n, int json) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char *s = (const unsigned char *)src;
    char *d = dst;
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        size_t len = 1;
        if (c == '"' || c == '\\') {
            *d++ = '\\';
            *d++ = (char)c;
        } else if (c == '\n') {
            *d++ = '\\', *d++ = 'n';
        } else if (json && c == '\t') {
            *d++ = '\\', *d++ = 't';
        } else if (json && c == '\r') {
            *d++ = '\\', *d++ = 'r';
        } else if (json && (c < 0x20 || c == 0x7F)) {
            memcpy(d, "\\u00", 4);
            d[4] = hex[c >> 4];
            d[5] = hex[c & 15];
            d += 6;
        } else if (c < 0x20 || c == 0x7F) {
            memcpy(d, "\xEF\xBF\xBD", 3);
            d += 3;
        } else {
            len = textesc_char(&d, s + i, n - i, json ? "\\ufffd" : "\xEF\xBF\xBD", json ? 6 : 3);
        }
        i += len;
    }
    return (size_t)(d - dst);
}

/* A JSON string with its quotes. */
static inline size_t textesc_json(char *dst, const void *src, size_t n) {
    dst[0] = '"';
    size_t len = 1 + textesc_quoted(dst + 1, src, n, 1);
    dst[len] = '"';
    return len + 1;
}

/* A label value of the metrics text format, without its quotes. */
static inline size_t textesc_label(char *dst, const void *src, size_t n) {
    return textesc_quoted(dst, src, n, 0);
}

/* Copies valid UTF-8 and printable ASCII; each control character becomes
 * `control` (a NUL-terminated replacement) and each byte that is not valid
 * UTF-8 becomes U+FFFD.  `nl` keeps line feeds as they are.  The common
 * part of the formats that have no escapes (CSV, text). */
static inline size_t textesc_plain(char *dst, const void *src, size_t n, const char *control,
                                   int nl) {
    const unsigned char *s = (const unsigned char *)src;
    size_t clen = strlen(control);
    char *d = dst;
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        size_t len = 1;
        if (c == '\n' && nl) {
            *d++ = '\n';
        } else if (c < 0x20 || c == 0x7F) {
            memcpy(d, control, clen);
            d += clen;
        } else {
            len = textesc_char(&d, s + i, n - i, "\xEF\xBF\xBD", 3);
        }
        i += len;
    }
    return (size_t)(d - dst);
}

/* A CSV field.  CSV has no escapes: control characters, line breaks
 * included, become U+FFFD like the bytes that are not UTF-8, so that every
 * record is one line.  The field is quoted when it holds a comma or a
 * double quote, quotes doubled. */
static inline size_t textesc_csv(char *dst, const void *src, size_t n) {
    const char *s = (const char *)src;
    int quote = memchr(s, ',', n) != NULL || memchr(s, '"', n) != NULL;
    if (!quote) return textesc_plain(dst, s, n, "\xEF\xBF\xBD", 0);
    char *d = dst;
    *d++ = '"';
    for (size_t i = 0; i < n;) {
        const char *q = (const char *)memchr(s + i, '"', n - i);
        size_t end = q ? (size_t)(q - s) + 1 : n;
        d += textesc_plain(d, s + i, end - i, "\xEF\xBF\xBD", 0);
        if (q) *d++ = '"';
        i = end;
    }
    *d++ = '"';
    return (size_t)(d - dst);
}

/* Text for a terminal (the tables of `grebe stats`): line feeds kept, every
 * other control character as '?', so that names from the program's memory
 * cannot drive the terminal, and U+FFFD for each byte that is not UTF-8. */
static inline size_t textesc_text(char *dst, const void *src, size_t n) {
    return textesc_plain(dst, src, n, "?", 1);
}

/* A message of the grebe tool, one line whatever the names and words in it
 * hold: line feed, carriage return and tab as \n \r \t, every other
 * control character as \xNN (two lower-case hex digits), every other byte
 * as it is. */
static inline size_t textesc_message(char *dst, const void *src, size_t n) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char *s = (const unsigned char *)src;
    char *d = dst;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c == '\n') {
            *d++ = '\\', *d++ = 'n';
        } else if (c == '\r') {
            *d++ = '\\', *d++ = 'r';
        } else if (c == '\t') {
            *d++ = '\\', *d++ = 't';
        } else if (c < 0x20 || c == 0x7F) {
            *d++ = '\\', *d++ = 'x';
            *d++ = hex[c >> 4];
            *d++ = hex[c & 15];
        } else {
            *d++ = (char)c;
        }
    }
    return (size_t)(d - dst);
}

/* How many bytes at the end of s[0..n) may be the first part of a valid
 * UTF-8 sequence that the next bytes complete (0 to 3): text that arrives
 * in pieces keeps them back for the next piece. */
static inline size_t textesc_utf8_cut(const unsigned char *s, size_t n) {
    for (size_t back = 1; back <= 3 && back <= n; back++) {
        unsigned char c = s[n - back];
        if ((c & 0xC0) == 0x80) continue; /* a continuation: look further back */
        size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

#endif
