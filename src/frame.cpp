/*
 * The library frame: aio_init and aio_shutdown, the host's exception class, and raiseException,
 * through which every failure the host must see is thrown. Its state (initialised or not, the
 * exception class and its constructor, the library's own epoll instance) is changed only by
 * aio_init and aio_shutdown, which the host runs alone, so it has no lock; the other subsystems
 * read it through requireInitialised and raiseException only.
 */
#include "asyncio.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "com_velmora_tandel_quenna_io_async_AsyncLibrary.h"

static int16_t inited = 0;
static jclass exceptionClazz = nullptr;
static jmethodID exceptionCtor = nullptr;
static int epoll_fd = 0;
static const int CAP_JIT_BUFFERS = 4;
static const int CAP_BATCH_IO = 8;

static const char EXCEPTION_CTOR_SIGNATURE[] = "(Ljava/lang/String;Ljava/lang/String;I)V";

static void throwPlainThrowable(JNIEnv* env, const char* message) {
    jclass throwable = env->FindClass("java/lang/Throwable");
    if (throwable == nullptr) {
        TRACE_TEXT("-- Cannot find java.lang.Throwable --");
        return;
    }
    jint rc = env->ThrowNew(throwable, message);
    if (rc < 0) {
        TRACE(" raiseException: Problem throwing throwable exception (rc=%d)\n", rc);
    }
}

static void throwHostException(JNIEnv* env, const char* message, int code) {
    jstring text = env->NewStringUTF(message);
    if (text == nullptr) {
        TRACE_TEXT(" raiseException: Unable to create message string\n");
        return;
    }
    jstring platform = env->NewStringUTF(code == ERROR_INTERNAL ? "AIO_INTERNAL_ERROR" : "Platform OS error");
    if (platform == nullptr) {
        /* The VM's OutOfMemoryError is pending; it is what the host sees. */
        TRACE_TEXT(" raiseException: Unable to create platform message string\n");
        return;
    }
    jobject exception = env->NewObject(exceptionClazz, exceptionCtor, text, platform, (jint)code);
    if (exception == nullptr) {
        TRACE_TEXT(" raiseException: Unable to create instance of exception class\n");
        return;
    }
    jint rc = env->Throw((jthrowable)exception);
    if (rc < 0) {
        TRACE(" raiseException: Problem throwing user exception (rc=%d)\n", rc);
    }
}

void raiseException(JNIEnv* env, const char* operation, const char* message, int code) {
    TRACE(" %s: %s(system error = %ld)\n", operation, message, (long)code);
    if (exceptionClazz == nullptr) {
        TRACE_TEXT(" raiseException: Exception before initialization");
        throwPlainThrowable(env, message);
        return;
    }
    throwHostException(env, message, code);
}

static void forgetExceptionClass(JNIEnv* env) {
    if (exceptionClazz != nullptr) {
        env->DeleteGlobalRef(exceptionClazz);
        exceptionClazz = nullptr;
    }
}

/* A library epoll instance left by an earlier initialisation is closed when a new one replaces it. */
static int replaceLibraryEpoll(void) {
    int previous = epoll_fd;
    epoll_fd = epoll_create(512);
    int err = errno;
    if (previous > 0) {
        close(previous);
    }
    return epoll_fd == -1 ? err : 0;
}

/* Records the host's class and its constructor; false when a Throwable is left pending instead. */
static bool recordExceptionClass(JNIEnv* env, jclass hostClass, jclass throwable) {
    forgetExceptionClass(env);
    exceptionClazz = (jclass)env->NewGlobalRef(hostClass);
    if (exceptionClazz == nullptr) {
        TRACE_TEXT(" aio_init: -- ran out of system memory --");
        if (!env->ExceptionCheck()) {
            env->ThrowNew(throwable, "Unable to create a global reference to the exception class");
        }
        return false;
    }
    exceptionCtor = env->GetMethodID(exceptionClazz, "<init>", EXCEPTION_CTOR_SIGNATURE);
    if (exceptionCtor == nullptr) {
        /* Later failures fall back to java.lang.Throwable rather than a class we cannot build. */
        env->ExceptionClear();
        forgetExceptionClass(env);
        env->ThrowNew(throwable, "Cannot find (Ljava/lang/String;Ljava/lang/String;I)V constructor on exception class");
        return false;
    }
    return true;
}

JNIEXPORT jint JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1init(
    JNIEnv* env, jclass, jint, jclass hostClass) {
    const jint capabilities = CAP_JIT_BUFFERS | CAP_BATCH_IO;
    openTraceLog();
    TRACE_TEXT(">aio_init\n");
    if (inited != 0) {
        raiseException(env, "aio_init", "Library already initialized!", ERROR_INTERNAL);
        return capabilities;
    }
    jclass throwable = env->FindClass("java/lang/Throwable");
    if (throwable == nullptr) {
        TRACE_TEXT(" aio_init: -- Cannot find java.lang.Throwable --");
        return capabilities;
    }
    if (hostClass == nullptr || !env->IsAssignableFrom(hostClass, throwable)) {
        env->ThrowNew(throwable, "Exception class is not throwable.");
        return capabilities;
    }
    if (!recordExceptionClass(env, hostClass, throwable)) {
        return capabilities;
    }
    TRACE_TEXT(" aio_init: Initialized the exception class\n");
    int err = replaceLibraryEpoll();
    if (err != 0) {
        raiseException(env, "aio_init", "Problem creating epoll file descriptor", err);
        return capabilities;
    }
    TRACE_TEXT(" aio_init: Initialized the completion port!.\n");
    inited = 1;
    TRACE_TEXT("<aio_init\n");
    return capabilities;
}

JNIEXPORT void JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1shutdown(JNIEnv* env, jclass) {
    TRACE_TEXT(">aio_shutdown\n");
    if (inited == 0) {
        raiseException(env, "aio_shutdown", "Library not initialized", ERROR_INTERNAL);
        return;
    }
    forgetExceptionClass(env);
    inited = 0;
    TRACE_TEXT("<aio_shutdown\n");
}

JNIEXPORT void JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1initIOCB(JNIEnv*, jclass) {
}

JNIEXPORT void JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1termIOCB(JNIEnv*, jclass) {
}

JNIEXPORT jint JNICALL Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1getErrorString(
    JNIEnv* env, jclass, jint errorNumber, jbyteArray buffer) {
    if (buffer == nullptr) {
        raiseException(env, "aio_getErrorString", "Null byte array for the error text", ERROR_INTERNAL);
        return 0;
    }
    const char* text = strerror(errorNumber);
    if (text == nullptr) {
        return 0;
    }
    jint length = (jint)strnlen(text, 256);
    TRACE("getErrorString msgLen = %d\n", length);
    env->SetByteArrayRegion(buffer, 0, length, (const jbyte*)text);
    return length;
}

/* Tests whether the library is initialised, throwing "Library not initialized" when it is not. */
bool requireInitialised(JNIEnv* env, const char* operation) {
    if (inited != 0) {
        return true;
    }
    raiseException(env, operation, "Library not initialized", ERROR_INTERNAL);
    return false;
}
