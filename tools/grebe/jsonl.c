/* The JSON reader of jsonl.h. */
#include "jsonl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Reads one JSON text into a tree of malloc'd nodes. json_parse sets a cursor on the text, and
   parse_value picks a parser by the next byte; arrays and objects go through parse_members, which
   calls parse_value again for each member. The parsers share the cursor p, which stops at end, so
   the text needs no terminating NUL. A failure returns -1 up the whole chain, and json_parse then
   frees the partial tree, which works because nodes start zeroed and get their kind before their
   contents. */
struct reader {
    const char *p, *end;
    int depth;
};

static void skip_blanks(struct reader *r) {
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r')) r->p++;
}

/* Releases what a node holds but not the node itself, since kids lie inside their parent's array.
   It also runs on half-built trees: a kid not yet parsed is all zero, which reads as JSON_NULL,
   and a key not yet read is NULL. */
static void free_kids(struct json_node *n) {
    if (n->kind == JSON_ARRAY || n->kind == JSON_OBJECT) {
        for (size_t i = 0; i < n->len; i++) {
            free_kids(&n->kids[i]);
            if (n->keys) free(n->keys[i]);
        }
        free(n->kids);
        free(n->keys);
    }
    if (n->kind == JSON_STRING) free(n->text);
}

void json_free(struct json_node *node) {
    if (!node) return;
    free_kids(node);
    free(node);
}

/* Reads four hex digits in either case; the caller checks first that four bytes are left. *out is
   written only on success. */
static int hex4(const char *p, unsigned *out) {
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        char c = p[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f') v |= (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= (unsigned)(c - 'A' + 10);
        else return -1;
    }
    *out = v;
    return 0;
}

/* Writes one to four bytes without a NUL and returns their count. U+20AC, for example, falls in
   the three-byte range and becomes E2 82 AC. */
static size_t put_utf8(char *d, unsigned cp) {
    if (cp < 0x80) return d[0] = (char)cp, 1;
    if (cp < 0x800) return d[0] = (char)(0xC0 | cp >> 6), d[1] = (char)(0x80 | (cp & 0x3F)), 2;
    if (cp < 0x10000) {
        d[0] = (char)(0xE0 | cp >> 12);
        d[1] = (char)(0x80 | (cp >> 6 & 0x3F));
        d[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    d[0] = (char)(0xF0 | cp >> 18);
    d[1] = (char)(0x80 | (cp >> 12 & 0x3F));
    d[2] = (char)(0x80 | (cp >> 6 & 0x3F));
    d[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

/* A string; r->p is at the opening quote.  Decoded text never grows past
 * the escaped length, so the buffer is as long as the string's text up to
 * its closing quote (not the rest of the line). */
static int parse_string(struct reader *r, char **out, size_t *len) {
    /* The first pass only finds the closing quote; it steps over a backslash together with the
       byte after it, so an escaped quote does not end the string. */
    const char *p = ++r->p, *q = p;
    while (q < r->end && *q != '"') q += *q == '\\' && q + 1 < r->end ? 2 : 1;
    if (q >= r->end) return -1;
    char *buf = malloc((size_t)(q - p) + 1);
    if (!buf) return -1;
    size_t n = 0;
    while (p < r->end && *p != '"') {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20) goto bad;
        if (c != '\\') {
            buf[n++] = (char)c;
            p++;
            continue;
        }
        if (++p >= r->end) goto bad;
        char e = *p++;
        switch (e) {
        case '"': case '\\': case '/': buf[n++] = e; break;
        case 'b': buf[n++] = '\b'; break;
        case 'f': buf[n++] = '\f'; break;
        case 'n': buf[n++] = '\n'; break;
        case 'r': buf[n++] = '\r'; break;
        case 't': buf[n++] = '\t'; break;
        case 'u': {
            unsigned cp, lo;
            if (r->end - p < 4 || hex4(p, &cp) != 0) goto bad;
            p += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && r->end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
                hex4(p + 2, &lo) == 0 && lo >= 0xDC00 && lo <= 0xDFFF) {
                /* D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600: twelve escaped
                   bytes become four. */
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = 0xFFFD; /* a lone surrogate */
            }
            n += put_utf8(buf + n, cp);
            break;
        }
        default: goto bad;
        }
    }
    if (p >= r->end) goto bad;
    r->p = p + 1;
    buf[n] = '\0';
    *out = buf;
    *len = n;
    return 0;
bad:
    free(buf);
    return -1;
}

static int parse_value(struct reader *r, struct json_node *n);

static int parse_members(struct reader *r, struct json_node *n, int object) {
    char close = object ? '}' : ']';
    size_t cap = 0;
    r->p++;
    skip_blanks(r);
    if (r->p < r->end && *r->p == close) {
        r->p++;
        return 0;
    }
    for (;;) {
        /* Grows kids and keys together, 8 entries at first and then doubling. len counts only the
           members begun, so if the second realloc fails, free_kids still stays within both arrays. */
        if (n->len == cap) {
            cap = cap ? cap * 2 : 8;
            struct json_node *kids = realloc(n->kids, cap * sizeof *kids);
            if (!kids) return -1;
            n->kids = kids;
            if (object) {
                char **keys = realloc(n->keys, cap * sizeof *keys);
                if (!keys) return -1;
                n->keys = keys;
            }
        }
        struct json_node *kid = &n->kids[n->len];
        memset(kid, 0, sizeof *kid);
        skip_blanks(r);
        if (object) {
            size_t klen;
            n->keys[n->len] = NULL;
            if (r->p >= r->end || *r->p != '"') return -1;
            /* The key is NULL and the member counted before parse_string runs, so a failure from
               here on still lets free_kids release this member. */
            n->len++;
            if (parse_string(r, &n->keys[n->len - 1], &klen) != 0) return -1;
            skip_blanks(r);
            if (r->p >= r->end || *r->p != ':') return -1;
            r->p++;
        } else {
            n->len++;
        }
        if (parse_value(r, kid) != 0) return -1;
        skip_blanks(r);
        if (r->p >= r->end) return -1;
        if (*r->p == ',') {
            r->p++;
            continue;
        }
        if (*r->p != close) return -1;
        r->p++;
        return 0;
    }
}

static int parse_number(struct reader *r, struct json_node *n) {
    const char *p = r->p;
    if (p < r->end && *p == '-') p++;
    if (p >= r->end || *p < '0' || *p > '9') return -1;
    if (*p == '0') p++;
    else while (p < r->end && *p >= '0' && *p <= '9') p++;
    if (p < r->end && *p == '.') {
        if (++p >= r->end || *p < '0' || *p > '9') return -1;
        while (p < r->end && *p >= '0' && *p <= '9') p++;
    }
    if (p < r->end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < r->end && (*p == '+' || *p == '-')) p++;
        if (p >= r->end || *p < '0' || *p > '9') return -1;
        while (p < r->end && *p >= '0' && *p <= '9') p++;
    }
    char tmp[64];
    size_t len = (size_t)(p - r->p);
    /* strtod needs a terminated copy, and the checks above have already held the text to JSON's
       grammar, so forms such as 0x10 or inf never reach it. A number of 64 characters or more is
       refused. */
    if (len >= sizeof tmp) return -1;
    memcpy(tmp, r->p, len);
    tmp[len] = '\0';
    n->kind = JSON_NUMBER;
    n->number = strtod(tmp, NULL);
    r->p = p;
    return 0;
}

/* Compares only the word's own length; in "nullx" the x is left for the caller, which refuses it. */
static int word(struct reader *r, const char *w) {
    size_t len = strlen(w);
    if ((size_t)(r->end - r->p) < len || memcmp(r->p, w, len) != 0) return -1;
    r->p += len;
    return 0;
}

static int parse_value(struct reader *r, struct json_node *n) {
    skip_blanks(r);
    if (r->p >= r->end) return -1;
    switch (*r->p) {
    case '{':
    case '[': {
        /* The depth bounds the recursion: 32 nested containers pass, the 33rd fails. */
        if (++r->depth > 32) return -1;
        int object = *r->p == '{';
        n->kind = object ? JSON_OBJECT : JSON_ARRAY;
        int rc = parse_members(r, n, object);
        r->depth--;
        return rc;
    }
    case '"': n->kind = JSON_STRING; return parse_string(r, &n->text, &n->len);
    case 't': n->kind = JSON_BOOL; n->number = 1; return word(r, "true");
    case 'f': n->kind = JSON_BOOL; return word(r, "false");
    case 'n': n->kind = JSON_NULL; return word(r, "null");
    default: return parse_number(r, n);
    }
}

struct json_node *json_parse(const char *text, size_t len) {
    struct reader r = {text, text + len, 0};
    struct json_node *n = calloc(1, sizeof *n);
    if (!n) return NULL;
    if (parse_value(&r, n) != 0) {
        json_free(n);
        return NULL;
    }
    skip_blanks(&r);
    /* Anything but blanks after the value is an error, so two values in one text are refused. */
    if (r.p != r.end) {
        json_free(n);
        return NULL;
    }
    return n;
}

const struct json_node *json_get(const struct json_node *obj, const char *key) {
    if (!obj || obj->kind != JSON_OBJECT) return NULL;
    /* Members keep their order in the text, so of duplicate keys the first one wins. */
    for (size_t i = 0; i < obj->len; i++)
        if (obj->keys[i] && strcmp(obj->keys[i], key) == 0) return &obj->kids[i];
    return NULL;
}
