/* A plugin of the reload fixture, built twice (libplugina.so and
 * libpluginb.so) with the same code, so that the loader can place the
 * second where the first was. */
#include <stdlib.h>
#include <string.h>

void *plugin_alloc(size_t n) {
    void *p = malloc(n);
    if (p) memset(p, 0x5a, n);
    return p;
}
