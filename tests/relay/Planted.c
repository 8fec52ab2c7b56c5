/* What another user would put in place of libpellum.so: its code runs the
 * moment it is loaded. The constructor creates the file named by
 * TOLVANE_PLANTED_PROOF, so a test can tell whether it ever ran. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void planted(void) {
    const char* proof = getenv("TOLVANE_PLANTED_PROOF");
    if (!proof)
        return;
    int fd = open(proof, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}
