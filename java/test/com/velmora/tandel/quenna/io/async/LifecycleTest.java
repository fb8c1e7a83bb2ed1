package com.velmora.tandel.quenna.io.async;

import static com.velmora.tandel.quenna.io.async.TestSupport.INTERNAL;
import static com.velmora.tandel.quenna.io.async.TestSupport.NOT_INITIALIZED;
import static com.velmora.tandel.quenna.io.async.TestSupport.assertHostException;
import static com.velmora.tandel.quenna.io.async.TestSupport.assertPlainThrowable;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Initialisation and shutdown as a host sees them. Every test starts and ends uninitialised, so
 * the order of the tests does not matter; the never-initialised process is FreshProcessTest.
 */
class LifecycleTest {
    private static final int CAPABILITIES = AsyncLibrary.CAP_JIT_BUFFERS | AsyncLibrary.CAP_BATCH_IO;
    private static final String NO_CONSTRUCTOR =
            "Cannot find (Ljava/lang/String;Ljava/lang/String;I)V constructor on exception class";

    /** A host class of a second initialisation, to see that the library takes the new one. */
    static final class SecondHostException extends AsyncException {
        private static final long serialVersionUID = 1L;

        SecondHostException(String message, String platformText, int code) {
            super(message, platformText, code);
        }
    }

    /** Throwable, but without the (String, String, int) constructor. */
    static final class NoConstructorException extends Exception {
        private static final long serialVersionUID = 1L;

        NoConstructorException(String message, String platformText) {
            super(message + platformText);
        }
    }

    @BeforeAll
    static void load() {
        AsyncLibrary.load();
    }

    @AfterEach
    void leaveUninitialised() {
        try {
            AsyncLibrary.aio_shutdown();
        } catch (Throwable alreadyUninitialised) {
            // the test shut down itself
        }
    }

    /** A failure that needs an initialised library: closing the null port. */
    private static void closeNullPort() {
        AsyncLibrary.aio_closeport2(0);
    }

    private static void assertInitialised(Class<? extends AsyncException> hostClass) {
        long port = AsyncLibrary.aio_newCompletionPort();
        assertNotEquals(0, port);
        AsyncLibrary.aio_closeport2(port);
        assertHostException(hostClass, "Unable to obtain epollType structure!", INTERNAL, -99,
                LifecycleTest::closeNullPort);
    }

    private static void assertUninitialised() {
        assertPlainThrowable(NOT_INITIALIZED, AsyncLibrary::aio_newCompletionPort);
    }

    @Test
    void initReturnsCapabilitiesAndRefusesASecondInit() {
        assertEquals(12, CAPABILITIES);
        assertEquals(CAPABILITIES, AsyncLibrary.aio_init(0, AsyncException.class));
        assertHostException(AsyncException.class, "Library already initialized!", INTERNAL, -99,
                () -> AsyncLibrary.aio_init(0, SecondHostException.class));
        // The refused call changed nothing: still initialised, still with the first class.
        assertInitialised(AsyncException.class);
        AsyncLibrary.aio_shutdown();
        assertUninitialised();
    }

    @Test
    void reinitialisationTakesTheNewHostClass() {
        assertEquals(CAPABILITIES, AsyncLibrary.aio_init(0, AsyncException.class));
        assertInitialised(AsyncException.class);
        AsyncLibrary.aio_shutdown();
        assertEquals(CAPABILITIES, AsyncLibrary.aio_init(0, SecondHostException.class));
        assertInitialised(SecondHostException.class);
        AsyncLibrary.aio_shutdown();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("com.velmora.tandel.quenna.io.async.TestSupport#initCheckingOperations")
    void afterShutdownFailuresArePlainThrowablesAgain(String name, Executable operation) {
        assertEquals(CAPABILITIES, AsyncLibrary.aio_init(0, AsyncException.class));
        AsyncLibrary.aio_shutdown();
        assertPlainThrowable(NOT_INITIALIZED, operation);
    }

    @SuppressWarnings({"unchecked", "rawtypes"})
    static Stream<Arguments> refusedClasses() {
        return Stream.of(
                Arguments.of("Object", (Class) Object.class, "Exception class is not throwable."),
                Arguments.of("String", (Class) String.class, "Exception class is not throwable."),
                Arguments.of("null", null, "Exception class is not throwable."),
                Arguments.of("no constructor", NoConstructorException.class, NO_CONSTRUCTOR),
                Arguments.of("Throwable itself", Throwable.class, NO_CONSTRUCTOR));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedClasses")
    void refusedClassLeavesTheLibraryUninitialised(String name, Class<? extends Throwable> hostClass,
            String message) {
        assertPlainThrowable(message, () -> AsyncLibrary.aio_init(0, hostClass));
        assertUninitialised();
        // A correct class is accepted afterwards.
        assertEquals(CAPABILITIES, AsyncLibrary.aio_init(0, AsyncException.class));
        assertInitialised(AsyncException.class);
        AsyncLibrary.aio_shutdown();
    }

    @Test
    void controlBlockHooksDoNothingWhileInitialisedOrAfter() {
        AsyncLibrary.aio_init(0, AsyncException.class);
        assertDoesNotThrow(AsyncLibrary::aio_initIOCB);
        assertDoesNotThrow(AsyncLibrary::aio_termIOCB);
        assertInitialised(AsyncException.class);
        AsyncLibrary.aio_shutdown();
        assertDoesNotThrow(AsyncLibrary::aio_initIOCB);
        assertDoesNotThrow(AsyncLibrary::aio_termIOCB);
        assertUninitialised();
    }
}
