/* A libpellum.so look-alike that lacks pellum_Send: connecting works, the
 * first relayed event finds no export to call. */
#include <string.h>

__attribute__((visibility("default"))) int pellum_GetList(const char* host, char* reply) {
    (void)host;
    strcpy(reply, "ETag: 12AB,RMX-KTSAMPLE\r\nConnection: close\r\n");
    return 0;
}
