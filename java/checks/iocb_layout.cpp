// Prints the library's IOCB layout, line for line as IocbLayoutPrinter prints the host's.
#include <stdio.h>

#include "asyncio.h"

int main() {
    printf("pIOChan %zu\n", offsetof(IOCB, pIOChan));
    printf("callId %zu\n", offsetof(IOCB, callId));
    printf("errorCode %zu\n", offsetof(IOCB, errorCode));
    printf("bytes %zu\n", offsetof(IOCB, bytes));
    printf("jitBufferUsed %zu\n", offsetof(IOCB, jitBufferUsed));
    printf("completed %zu\n", offsetof(IOCB, completed));
    for (size_t k = 0; k < 3; k++) {
        size_t base = offsetof(IOCB, buffers) + k * sizeof(IOCBBuffer);
        printf("buffers[%zu].address %zu\n", k, base + offsetof(IOCBBuffer, address));
        printf("buffers[%zu].length %zu\n", k, base + offsetof(IOCBBuffer, length));
    }
    printf("size with 0 buffers %zu\n", sizeof(IOCB));
    printf("size with 3 buffers %zu\n", sizeof(IOCB) + 3 * sizeof(IOCBBuffer));
    return 0;
}
