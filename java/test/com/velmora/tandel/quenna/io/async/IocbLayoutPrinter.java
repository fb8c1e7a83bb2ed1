package com.velmora.tandel.quenna.io.async;

/** Prints the IOCB layout the host uses, line for line as java/checks/iocb_layout.cpp prints the library's. */
public final class IocbLayoutPrinter {
    private IocbLayoutPrinter() {
    }

    public static void main(String[] args) {
        System.out.println("pIOChan " + IOCB.PIOCHAN_OFFSET);
        System.out.println("callId " + IOCB.CALL_ID_OFFSET);
        System.out.println("errorCode " + IOCB.ERROR_CODE_OFFSET);
        System.out.println("bytes " + IOCB.BYTES_OFFSET);
        System.out.println("jitBufferUsed " + IOCB.JIT_BUFFER_USED_OFFSET);
        System.out.println("completed " + IOCB.COMPLETED_OFFSET);
        for (int k = 0; k < 3; k++) {
            System.out.println("buffers[" + k + "].address " + IOCB.bufferAddressOffset(k));
            System.out.println("buffers[" + k + "].length " + IOCB.bufferLengthOffset(k));
        }
        System.out.println("size with 0 buffers " + IOCB.sizeFor(0));
        System.out.println("size with 3 buffers " + IOCB.sizeFor(3));
    }
}
