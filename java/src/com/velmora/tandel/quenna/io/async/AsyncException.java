/*
 * Copyright 2026 The asyncio Authors
 *
 * Licensed under the Apache License, Version 2.0 (the "License");
 * you may not use this file except in compliance with the License.
 * You may obtain a copy of the License at
 *
 *     http://www.apache.org/licenses/LICENSE-2.0
 *
 * Unless required by applicable law or agreed to in writing, software
 * distributed under the License is distributed on an "AS IS" BASIS,
 * WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 * See the License for the specific language governing permissions and
 * limitations under the License.
 */
package com.velmora.tandel.quenna.io.async;

/**
 * A refusal of the native library once it is initialised with this class: a host mistake (code -99)
 * or a failure to create or register an epoll resource (its {@code errno}). Failures of a transfer are
 * never thrown; they arrive as the error code of an {@link IOCB}.
 *
 * <p>Unchecked, like {@link IllegalStateException}: a caller catches it by name where it can act on
 * it, and the native methods, which declare no exception, need no {@code throws} clause. Before
 * {@link AsyncLibrary#aio_init(int, Class)} and after {@link AsyncLibrary#aio_shutdown()} the library
 * can only throw a plain {@link Throwable}.
 *
 * <p>The library builds it through the (String, String, int) constructor: the message, a short
 * platform text ("AIO_INTERNAL_ERROR" for the library's own failures, "Platform OS error" for a
 * failed system call) and the code (-99 for the library's own failures, else the {@code errno}).
 */
public class AsyncException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** Code of a failure of the library itself. */
    public static final int INTERNAL_ERROR = -99;

    /** "AIO_INTERNAL_ERROR" or "Platform OS error". */
    private final String platformText;
    /** -99 or the {@code errno}. */
    private final int code;

    /**
     * The constructor the library calls.
     *
     * @param message what was refused
     * @param platformText "AIO_INTERNAL_ERROR" for code -99, else "Platform OS error"
     * @param code {@link #INTERNAL_ERROR} or the {@code errno} of the failed system call
     */
    public AsyncException(String message, String platformText, int code) {
        super(message);
        this.platformText = platformText;
        this.code = code;
    }

    /**
     * The platform text.
     *
     * @return "AIO_INTERNAL_ERROR" for the library's own refusals, "Platform OS error" for a failed
     *     system call
     */
    public String getPlatformText() {
        return platformText;
    }

    /**
     * The code.
     *
     * @return {@link #INTERNAL_ERROR} (-99) for a host mistake or a lack of memory, else the
     *     {@code errno} of the failed system call
     */
    public int getCode() {
        return code;
    }

    /**
     * The class, the message, the platform text and the code.
     *
     * @return for example "...AsyncException: Double Dispose [AIO_INTERNAL_ERROR, code -99]"
     */
    @Override
    public String toString() {
        return super.toString() + " [" + platformText + ", code " + code + "]";
    }
}
