package com.velmora.tandel.quenna.io.async;

import java.io.FileDescriptor;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.channels.Channel;

/**
 * The operating system descriptor behind a java.nio channel (SocketChannel, ServerSocketChannel),
 * for {@link AsyncLibrary#aio_prepare2}.
 *
 * <p>The JDK keeps the descriptor in a private {@code FileDescriptor fd} field of the channel's
 * implementation class. Looking a field up is allowed across modules; only reflective access is
 * not, so the values are read by field offset through Unsafe and no {@code --add-opens} is needed.
 *
 * <p>Once a channel is attached, the library owns its non-blocking I/O: do not read or write
 * through the Java channel, dispose the library's channel first and close the Java channel last.
 */
public final class Descriptors {
    private static final long FD_OFFSET = offsetOf(declaredField(FileDescriptor.class, "fd", int.class));

    private Descriptors() {
    }

    /** The descriptor of an open channel. */
    public static int of(Channel channel) {
        if (!channel.isOpen()) {
            throw new IllegalArgumentException("channel is not open");
        }
        Field holder = null;
        for (Class<?> c = channel.getClass(); c != null && holder == null; c = c.getSuperclass()) {
            holder = findDeclaredField(c, "fd", FileDescriptor.class);
        }
        if (holder == null) {
            throw new IllegalArgumentException(channel.getClass().getName() + " has no FileDescriptor field");
        }
        FileDescriptor descriptor = (FileDescriptor) NativeMemory.UNSAFE.getObject(channel, offsetOf(holder));
        int fd = descriptor == null ? -1 : NativeMemory.UNSAFE.getInt(descriptor, FD_OFFSET);
        if (fd < 0) {
            throw new IllegalArgumentException("channel has no descriptor");
        }
        return fd;
    }

    private static Field findDeclaredField(Class<?> type, String name, Class<?> fieldType) {
        for (Field field : type.getDeclaredFields()) {
            if (field.getName().equals(name) && field.getType() == fieldType
                    && !Modifier.isStatic(field.getModifiers())) {
                return field;
            }
        }
        return null;
    }

    private static Field declaredField(Class<?> type, String name, Class<?> fieldType) {
        Field field = findDeclaredField(type, name, fieldType);
        if (field == null) {
            throw new ExceptionInInitializerError(type.getName() + " has no field " + name);
        }
        return field;
    }

    private static long offsetOf(Field field) {
        return NativeMemory.UNSAFE.objectFieldOffset(field);
    }
}
