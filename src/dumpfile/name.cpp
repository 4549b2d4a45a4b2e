// Takes a dump file name apart into module, realm and application.
#include <string.h>

#include <grebe/dumpfile.h>

#include "common/api.h"

namespace {

constexpr char kModule[] = "module-";
constexpr char kRealm[] = "_realm-";
constexpr char kBinary[] = "_binary_grebe";

// Copies the characters of [from, to) without a terminator.
void copy_part(char *out, const char *from, const char *to) {
    memcpy(out, from, static_cast<size_t>(to - from));
}

}  // namespace

// Every part is a piece of file_name, so buffers as long as the name can
// never be overrun; the interface has no sizes to check against.
GREBE_API int grebe_get_elems_from_grebe_filename(const char *file_name, char *module_text,
                                                  char *realm_text, char *app_text) {
    if (!file_name || !module_text || !realm_text || !app_text) return -1;
    const char *module = strstr(file_name, kModule);
    if (!module) return -1;
    module += sizeof kModule - 1;
    const char *realm = strstr(module, kRealm);
    if (!realm) return -1;
    copy_part(module_text, module, realm);
    realm += sizeof kRealm - 1;
    const char *sep = strchr(realm, '_');
    if (!sep) return -1;
    copy_part(realm_text, realm, sep);
    const char *app = sep + 1;
    const char *binary = strstr(app, kBinary);
    if (!binary) return -1;
    copy_part(app_text, app, binary);
    return 0;
}
