/*
 * The trace log of the traced build: the stream traceaio.txt, which aio_init opens, and which the
 * TRACE macros of asyncio.h write from every file. The release build has neither the stream nor any
 * of its text.
 *
 * Rules: only aio_init opens the stream, so it changes only while no other call runs; a line is
 * one write, flushed at once, and leaves errno as it was.
 */
#include "asyncio.h"

#ifdef ASYNCIO_TRACE
FILE* fp = nullptr;
#endif

/* One stream at a time: the one an earlier initialisation opened is closed, not leaked. */
void openTraceLog(void) {
#ifdef ASYNCIO_TRACE
    if (fp != nullptr) {
        fclose(fp);
    }
    fp = fopen("traceaio.txt", "a+");
#endif
}
