/*
 * Backs a JNIEnv with a function table of static callbacks, so native code can run against it
 * without a Java VM. Callbacks that need state recover their FakeJvm from the env pointer through
 * of() and then work under mutex_. Handles are plain pointers to the fake's own structs, cast to
 * JNI types and cast back when they return. Whatever is thrown, by the code under test or by an
 * injected failure, goes through record(), which appends to thrown_ and sets pending_; tests read
 * both through the accessors. Clearing the pending state leaves the list of thrown exceptions
 * intact.
 */
#include "fake_jni.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

// The address of each FakeClass serves as its jclass, so class identity is pointer identity.
FakeClass hostExceptionClass{"com/velmora/tandel/quenna/io/async/AsyncException", true, true};
FakeClass notThrowableClass{"java/lang/Object", false, false};
FakeClass ctorlessThrowableClass{"test/CtorlessThrowable", true, false};
static FakeClass throwableClass{"java/lang/Throwable", true, false};

static const char CTOR_SIGNATURE[] = "(Ljava/lang/String;Ljava/lang/String;I)V";
// Its address is the id and its value is never read; getMethodID returns it and newObjectV checks
// for it.
static char ctorId;  // the one method id the fake hands out

FakeJvm::FakeJvm() {
    // table_ starts zeroed, so a JNI function not assigned here is a null pointer, and calling it
    // crashes. Code that starts using another JNI function needs an entry here first.
    table_.FindClass = findClass;
    table_.IsAssignableFrom = isAssignableFrom;
    table_.Throw = throwObject;
    table_.ThrowNew = throwNew;
    table_.ExceptionCheck = exceptionCheck;
    table_.ExceptionClear = exceptionClear;
    table_.NewGlobalRef = newGlobalRef;
    table_.DeleteGlobalRef = deleteGlobalRef;
    table_.GetMethodID = getMethodID;
    table_.NewObject = newObject;
    table_.NewObjectV = newObjectV;
    table_.NewStringUTF = newStringUTF;
    table_.GetArrayLength = getArrayLength;
    table_.GetLongArrayRegion = getLongArrayRegion;
    table_.SetLongArrayRegion = setLongArrayRegion;
    table_.SetByteArrayRegion = setByteArrayRegion;
    box_.env.functions = &table_;
    box_.owner = this;
}

FakeJvm* FakeJvm::of(JNIEnv* env) {
    // The cast holds because env is the first member of EnvBox and so shares its address. Moving
    // that member would break every callback that calls this.
    return reinterpret_cast<EnvBox*>(env)->owner;
}

std::vector<Thrown> FakeJvm::thrown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thrown_;
}

bool FakeJvm::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

void FakeJvm::clearPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = false;
}

Thrown FakeJvm::last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_FALSE(thrown_.empty()) << "nothing was thrown";
    // EXPECT does not stop the test, so an empty list must still give a value: a blank Thrown, as
    // back() on an empty vector is undefined.
    return thrown_.empty() ? Thrown{} : thrown_.back();
}

int FakeJvm::liveGlobalRefs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return globalRefs_;
}

int FakeJvm::longRegionGets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return longGets_;
}

int FakeJvm::longRegionSets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return longSets_;
}

jlongArray FakeJvm::newLongArray(const std::vector<jlong>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle is the element's address. A deque's push_back leaves existing elements in place,
    // whereas a growing vector would move them and leave old handles dangling.
    longArrays_.push_back(FakeLongArray{values});
    return reinterpret_cast<jlongArray>(&longArrays_.back());
}

std::vector<jlong> FakeJvm::longs(jlongArray array) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reinterpret_cast<FakeLongArray*>(array)->data;
}

jbyteArray FakeJvm::newByteArray(size_t length, jbyte fill) {
    std::lock_guard<std::mutex> lock(mutex_);
    byteArrays_.push_back(FakeByteArray{std::vector<jbyte>(length, fill)});
    return reinterpret_cast<jbyteArray>(&byteArrays_.back());
}

std::vector<jbyte> FakeJvm::bytes(jbyteArray array) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reinterpret_cast<FakeByteArray*>(array)->data;
}

// Callers hold mutex_.
void FakeJvm::record(Thrown t) {
    // A second throw fails the test but is still recorded, so last() then reports the newer
    // exception.
    EXPECT_FALSE(pending_) << "a second exception was thrown while one was pending: " << t.message;
    thrown_.push_back(std::move(t));
    pending_ = true;
}

// Takes no lock, since the region callbacks already hold mutex_ and it is not recursive.
void FakeJvm::outOfBounds() {
    record(Thrown{"java/lang/ArrayIndexOutOfBoundsException", "", "", 0, false});
}

jclass JNICALL FakeJvm::findClass(JNIEnv* env, const char* name) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    EXPECT_FALSE(jvm->pending_) << "FindClass with an exception pending";
    // Throwable is the one class that can be found; for other names the error's message is the
    // name asked for.
    if (strcmp(name, "java/lang/Throwable") != 0 || jvm->failFindThrowable) {
        jvm->record(Thrown{"java/lang/NoClassDefFoundError", name, "", 0, false});
        return nullptr;
    }
    return reinterpret_cast<jclass>(&throwableClass);
}

jboolean JNICALL FakeJvm::isAssignableFrom(JNIEnv*, jclass sub, jclass sup) {
    auto* from = reinterpret_cast<FakeClass*>(sub);
    auto* to = reinterpret_cast<FakeClass*>(sup);
    // There is no class hierarchy: a class is assignable to itself, and to Throwable when its flag
    // says so. Thus ctorlessThrowableClass passes against Throwable and notThrowableClass does
    // not.
    return (to == &throwableClass && from->throwable) || from == to ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL FakeJvm::throwObject(JNIEnv* env, jthrowable obj) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    auto* object = reinterpret_cast<FakeObject*>(obj);
    // A refused throw records nothing and leaves pending_ as it was, so the caller sees just the
    // negative result.
    if (jvm->throwResult < 0) {
        return jvm->throwResult;
    }
    jvm->record(Thrown{object->clazz->name, object->message, object->platformText, object->code, true});
    return 0;
}

jint JNICALL FakeJvm::throwNew(JNIEnv* env, jclass clazz, const char* message) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    if (jvm->throwResult < 0) {
        return jvm->throwResult;
    }
    jvm->record(Thrown{reinterpret_cast<FakeClass*>(clazz)->name, message, "", 0, false});
    return 0;
}

jboolean JNICALL FakeJvm::exceptionCheck(JNIEnv* env) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    return jvm->pending_ ? JNI_TRUE : JNI_FALSE;
}

void JNICALL FakeJvm::exceptionClear(JNIEnv* env) {
    // No lock here: clearPending() takes mutex_ itself, and locking twice would deadlock.
    of(env)->clearPending();
}

jobject JNICALL FakeJvm::newGlobalRef(JNIEnv* env, jobject obj) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    if (jvm->failNewGlobalRef) {
        return nullptr;
    }
    // The same handle comes back, and just the balance of creations and deletions is tracked. The
    // injected failure above returns null with no exception pending.
    jvm->globalRefs_++;
    return obj;
}

void JNICALL FakeJvm::deleteGlobalRef(JNIEnv* env, jobject obj) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    EXPECT_NE(obj, nullptr);
    jvm->globalRefs_--;
}

jmethodID JNICALL FakeJvm::getMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    EXPECT_NE(clazz, nullptr) << "GetMethodID on a null class";
    auto* fake = reinterpret_cast<FakeClass*>(clazz);
    // Name and signature must both match. A null class fails the expectation above and then ends
    // in NoSuchMethodError, without being dereferenced.
    if (fake != nullptr && fake->hasCtor && strcmp(name, "<init>") == 0 && strcmp(sig, CTOR_SIGNATURE) == 0) {
        return reinterpret_cast<jmethodID>(&ctorId);
    }
    jvm->record(Thrown{"java/lang/NoSuchMethodError", name, "", 0, false});
    return nullptr;
}

jobject JNICALL FakeJvm::newObject(JNIEnv* env, jclass clazz, jmethodID id, ...) {
    va_list args;
    va_start(args, id);
    jobject object = newObjectV(env, clazz, id, args);
    va_end(args);
    return object;
}

// The C++ JNIEnv::NewObject wrapper forwards here.
jobject JNICALL FakeJvm::newObjectV(JNIEnv* env, jclass clazz, jmethodID id, va_list args) {
    FakeJvm* jvm = of(env);
    // The arguments must be read in the order and types of CTOR_SIGNATURE; va_arg cannot detect a
    // mismatch.
    jstring message = va_arg(args, jstring);
    jstring platform = va_arg(args, jstring);
    jint code = va_arg(args, jint);
    // Runs before the lock is taken, so the hook may itself call into this fake. It also runs when
    // failNewObject is about to make the call fail.
    if (jvm->inConstructor) {
        jvm->inConstructor();
    }
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    EXPECT_EQ(id, reinterpret_cast<jmethodID>(&ctorId)) << "NewObject through a constructor the fake never gave";
    EXPECT_FALSE(jvm->pending_) << "NewObject with an exception pending";
    if (jvm->failNewObject) {
        jvm->record(Thrown{"java/lang/OutOfMemoryError", "NewObject", "", 0, false});
        return nullptr;
    }
    // A null string is stored as empty text; nullPlatform keeps a null platform text distinct from
    // an empty one.
    auto text = [](jstring s) { return s ? reinterpret_cast<FakeString*>(s)->text : std::string(); };
    jvm->objects_.push_back(
        FakeObject{reinterpret_cast<FakeClass*>(clazz), text(message), text(platform), platform == nullptr, code});
    return reinterpret_cast<jobject>(&jvm->objects_.back());
}

jstring JNICALL FakeJvm::newStringUTF(JNIEnv* env, const char* text) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    EXPECT_FALSE(jvm->pending_) << "NewStringUTF with an exception pending";
    // The count advances on failure too, so one call fails and later ones succeed. With
    // failStringNumber 1, the first call compares 0 and passes, the second compares 1 and fails,
    // the third compares 2 and passes.
    if (jvm->stringsMade_++ == jvm->failStringNumber) {
        jvm->record(Thrown{"java/lang/OutOfMemoryError", "NewStringUTF", "", 0, false});
        return nullptr;
    }
    jvm->strings_.push_back(FakeString{text});
    return reinterpret_cast<jstring>(&jvm->strings_.back());
}

jsize JNICALL FakeJvm::getArrayLength(JNIEnv* env, jarray array) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    return (jsize)reinterpret_cast<FakeLongArray*>(array)->data.size();
}

void JNICALL FakeJvm::getLongArrayRegion(JNIEnv* env, jlongArray array, jsize start, jsize len, jlong* buf) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    // Counted before the bounds check, so refused calls count as well.
    jvm->longGets_++;
    auto& data = reinterpret_cast<FakeLongArray*>(array)->data;
    // Negatives are rejected first, because the casts would turn them into huge values; adding as
    // size_t keeps the sum from overflowing jsize. For 4 elements, start 2 with len 2 passes,
    // while len 3 gives 5 and throws with nothing copied.
    if (start < 0 || len < 0 || (size_t)start + (size_t)len > data.size()) {
        jvm->outOfBounds();
        return;
    }
    std::copy(data.begin() + start, data.begin() + start + len, buf);
}

void JNICALL FakeJvm::setLongArrayRegion(JNIEnv* env, jlongArray array, jsize start, jsize len, const jlong* buf) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    jvm->longSets_++;
    EXPECT_FALSE(jvm->pending_) << "SetLongArrayRegion with an exception pending";
    auto& data = reinterpret_cast<FakeLongArray*>(array)->data;
    if (start < 0 || len < 0 || (size_t)start + (size_t)len > data.size()) {
        jvm->outOfBounds();
        return;
    }
    std::copy(buf, buf + len, data.begin() + start);
}

void JNICALL FakeJvm::setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, const jbyte* buf) {
    FakeJvm* jvm = of(env);
    std::lock_guard<std::mutex> lock(jvm->mutex_);
    auto& data = reinterpret_cast<FakeByteArray*>(array)->data;
    // Same bounds rule as for long arrays, but these calls are not counted and may run with an
    // exception pending.
    if (start < 0 || len < 0 || (size_t)start + (size_t)len > data.size()) {
        jvm->outOfBounds();
        return;
    }
    std::copy(buf, buf + len, data.begin() + start);
}
