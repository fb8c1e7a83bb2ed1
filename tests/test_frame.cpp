#include "support.h"

TEST(Frame, InitReturnsCapabilities) {
    FakeJvm jvm;
    EXPECT_EQ(AIO(init)(jvm.env(), nullptr, 0, asClass(hostExceptionClass)), 12);
    AIO(shutdown)(jvm.env(), nullptr);
}
