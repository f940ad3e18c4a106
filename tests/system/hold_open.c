/* LD_PRELOAD shim of the system tests: an open() of the path named by HOLD_OPEN_PATH first
 * creates the file HOLD_OPEN_ENTERED, then waits until the file HOLD_OPEN_GATE exists, and
 * only then opens as asked. A test can so deliver a signal while the program is inside that
 * open (for instance while it loads its parameter file). Other opens are passed through.
 *
 * Build: cc -shared -fPIC -o hold_open.so hold_open.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);

static void hold(const char *path, open_fn real) {
    const char *held = getenv("HOLD_OPEN_PATH");
    const char *entered = getenv("HOLD_OPEN_ENTERED");
    const char *gate = getenv("HOLD_OPEN_GATE");
    if (!held || !entered || !gate || !path || strcmp(path, held) != 0) return;
    int fd = real(entered, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    struct stat st;
    while (stat(gate, &st) != 0) nanosleep(&pause, NULL);
}

#define WRAP_OPEN(name)                                                 \
    int name(const char *path, int flags, ...) {                        \
        static open_fn real;                                            \
        if (!real) real = (open_fn)dlsym(RTLD_NEXT, #name);             \
        mode_t mode = 0;                                                \
        if (flags & (O_CREAT | O_TMPFILE)) {                            \
            va_list args;                                               \
            va_start(args, flags);                                      \
            mode = (mode_t)va_arg(args, int);                           \
            va_end(args);                                               \
        }                                                               \
        hold(path, real);                                               \
        return real(path, flags, mode);                                 \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
