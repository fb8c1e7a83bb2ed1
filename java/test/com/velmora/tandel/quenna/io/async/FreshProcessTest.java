package com.velmora.tandel.quenna.io.async;

import static com.velmora.tandel.quenna.io.async.TestSupport.NOT_INITIALIZED;
import static com.velmora.tandel.quenna.io.async.TestSupport.assertPlainThrowable;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A JVM in which aio_init never runs: no exception class has ever been recorded, so failures
 * arrive as plain java.lang.Throwable. Runs in a process of its own.
 */
class FreshProcessTest {
    @BeforeAll
    static void load() {
        AsyncLibrary.load();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("com.velmora.tandel.quenna.io.async.TestSupport#initCheckingOperations")
    void operationsBeforeInitThrowPlainThrowable(String name, Executable operation) {
        assertPlainThrowable(NOT_INITIALIZED, operation);
    }

    @Test
    void controlBlockHooksDoNothingBeforeInit() {
        assertDoesNotThrow(AsyncLibrary::aio_initIOCB);
        assertDoesNotThrow(AsyncLibrary::aio_termIOCB);
        // Still uninitialised afterwards.
        assertPlainThrowable(NOT_INITIALIZED, AsyncLibrary::aio_newCompletionPort);
    }
}
