/* A small JSON reader for the timeline's lines (grebe plot): one value into
 * a tree of nodes in an arena owned by the caller. */
#ifndef GREBE_TOOL_JSONL_H
#define GREBE_TOOL_JSONL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum json_kind { JSON_NULL, JSON_BOOL, JSON_NUMBER, JSON_STRING, JSON_ARRAY, JSON_OBJECT };

struct json_node {
    enum json_kind kind;
    double number;          /* JSON_NUMBER, JSON_BOOL (0 or 1) */
    char *text;             /* JSON_STRING: decoded bytes, NUL-terminated */
    size_t len;             /* JSON_STRING: bytes; JSON_ARRAY/OBJECT: members */
    struct json_node *kids; /* members, in order */
    char **keys;            /* JSON_OBJECT: the members' names */
};

/* Parses one JSON text of `len` bytes (trailing blanks allowed).  The nodes
 * are allocated with malloc; json_free releases them.  Returns NULL when
 * the text is not valid JSON or nests deeper than 32 levels. */
struct json_node *json_parse(const char *text, size_t len);
void json_free(struct json_node *node);

/* The member `key` of an object, or NULL. */
const struct json_node *json_get(const struct json_node *obj, const char *key);

#ifdef __cplusplus
}
#endif

#endif
