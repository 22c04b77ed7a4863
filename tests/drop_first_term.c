/* Preloaded into Xvfb: the server's first SIGTERM is dropped, as a stop
 * request that lands just before the server goes to sleep goes unseen until
 * its next event or timer (up to ten minutes away). Later ones reach it.
 * Creates the file named by DROP_FIRST_TERM_MARK when it drops one, so that a
 * test can tell it did. Other programs are left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void (*serverHandler)(int);
static char mark[4096];  /* read when the handler is set: a handler only opens it */
static volatile sig_atomic_t dropped;

static void dropFirst(int sig) {
    if (dropped) {
        serverHandler(sig);
        return;
    }
    dropped = 1;
    const int saved = errno;
    if (mark[0]) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    errno = saved;
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    static int (*next)(int, const struct sigaction *, struct sigaction *);
    if (!next) next = (int (*)(int, const struct sigaction *, struct sigaction *))dlsym(RTLD_NEXT, "sigaction");
    if (sig != SIGTERM || !act || (act->sa_flags & SA_SIGINFO) || act->sa_handler == SIG_DFL ||
        act->sa_handler == SIG_IGN || act->sa_handler == dropFirst || strcmp(program_invocation_short_name, "Xvfb") != 0)
        return next(sig, act, old);
    const char *wanted = getenv("DROP_FIRST_TERM_MARK");
    if (wanted && strlen(wanted) < sizeof mark) strcpy(mark, wanted);
    struct sigaction mine = *act;
    serverHandler = act->sa_handler;
    mine.sa_handler = dropFirst;
    return next(sig, &mine, old);
}
