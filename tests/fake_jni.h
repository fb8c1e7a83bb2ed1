// A JNIEnv of our own making: implements the JNI calls the library uses and records what was thrown.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct FakeClass {
    const char* name;
    bool throwable;
    bool hasCtor;  // (String, String, int)
};

// The classes a test can hand to aio_init.
extern FakeClass hostExceptionClass;     // throwable with the constructor
extern FakeClass notThrowableClass;      // java.lang.Object-like
extern FakeClass ctorlessThrowableClass; // throwable without the constructor

struct Thrown {
    std::string className;
    std::string message;
    std::string platformText;  // empty when thrown with ThrowNew
    int code = 0;
    bool constructed = false;  // built through the (String, String, int) constructor
};

struct FakeLongArray {
    std::vector<jlong> data;
};

struct FakeByteArray {
    std::vector<jbyte> data;
};

class FakeJvm {
public:
    FakeJvm();
    FakeJvm(const FakeJvm&) = delete;
    FakeJvm& operator=(const FakeJvm&) = delete;

    JNIEnv* env() { return &box_.env; }

    // What was thrown, in order; pending() is true until clearPending().
    std::vector<Thrown> thrown() const;
    bool pending() const;
    void clearPending();
    Thrown last() const;  // the last thrown; fails the test if nothing was thrown

    int liveGlobalRefs() const;
    int longRegionGets() const;
    int longRegionSets() const;

    // Fault injection.
    bool failFindThrowable = false;
    bool failNewGlobalRef = false;
    int failStringNumber = -1;  // the n-th NewStringUTF (0-based) of the env's life yields null
    bool failNewObject = false;
    jint throwResult = 0;  // what Throw and ThrowNew return; below 0 they throw nothing

    // Runs where the host's exception constructor would run (NewObject), on the calling thread.
    std::function<void()> inConstructor;

    // Arrays owned by the fake; their handles stay valid for the fake's lifetime.
    jlongArray newLongArray(const std::vector<jlong>& values);
    std::vector<jlong> longs(jlongArray array) const;
    jbyteArray newByteArray(size_t length, jbyte fill);
    std::vector<jbyte> bytes(jbyteArray array) const;

private:
    struct EnvBox {
        JNIEnv env;
        FakeJvm* owner;
    };
    struct FakeString {
        std::string text;
    };
    struct FakeObject {
        FakeClass* clazz;
        std::string message;
        std::string platformText;
        bool nullPlatform;
        int code;
    };

    static FakeJvm* of(JNIEnv* env);
    static jclass JNICALL findClass(JNIEnv* env, const char* name);
    static jboolean JNICALL isAssignableFrom(JNIEnv* env, jclass sub, jclass sup);
    static jint JNICALL throwObject(JNIEnv* env, jthrowable obj);
    static jint JNICALL throwNew(JNIEnv* env, jclass clazz, const char* message);
    static jboolean JNICALL exceptionCheck(JNIEnv* env);
    static void JNICALL exceptionClear(JNIEnv* env);
    static jobject JNICALL newGlobalRef(JNIEnv* env, jobject obj);
    static void JNICALL deleteGlobalRef(JNIEnv* env, jobject obj);
    static jmethodID JNICALL getMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig);
    static jobject JNICALL newObject(JNIEnv* env, jclass clazz, jmethodID id, ...);
    static jobject JNICALL newObjectV(JNIEnv* env, jclass clazz, jmethodID id, va_list args);
    static jstring JNICALL newStringUTF(JNIEnv* env, const char* text);
    static jsize JNICALL getArrayLength(JNIEnv* env, jarray array);
    static void JNICALL getLongArrayRegion(JNIEnv* env, jlongArray array, jsize start, jsize len, jlong* buf);
    static void JNICALL setLongArrayRegion(JNIEnv* env, jlongArray array, jsize start, jsize len, const jlong* buf);
    static void JNICALL setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, const jbyte* buf);

    void record(Thrown t);
    void outOfBounds();

    JNINativeInterface_ table_{};
    EnvBox box_{};
    mutable std::mutex mutex_;
    std::vector<Thrown> thrown_;
    bool pending_ = false;
    int globalRefs_ = 0;
    int stringsMade_ = 0;
    int longGets_ = 0;
    int longSets_ = 0;
    std::deque<FakeString> strings_;
    std::deque<FakeObject> objects_;
    std::deque<FakeLongArray> longArrays_;
    std::deque<FakeByteArray> byteArrays_;
};
