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

import java.io.FileDescriptor;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.channels.Channel;

/**
 * The operating system descriptor behind a java.nio channel (SocketChannel, ServerSocketChannel),
 * for {@link AsyncLibrary#aio_prepare2}.
 *
 * <p>The JDK has no public way to it. Its channels implement the internal interface
 * {@code sun.nio.ch.SelChImpl}, whose public {@code getFDVal()} gives it; calling that needs
 * {@value #EXPORT_FLAG} on the command line. Where the flag is missing, before JDK 22, the value is
 * read from the channel's private {@code FileDescriptor fd} field by offset through Unsafe, which
 * those JDKs allow without a flag and without a warning.
 *
 * <p>Once a channel is attached, the library owns its non-blocking I/O: do not read or write
 * through the Java channel, dispose the library's channel first and close the Java channel last.
 */
public final class Descriptors {
    /**
     * What the JVM needs so that the descriptor can be asked for, with the jar on the class path; on
     * the module path the option names the module ({@code com.velmora.tandel.quenna.io.async}).
     */
    public static final String EXPORT_FLAG = "--add-exports java.base/sun.nio.ch=ALL-UNNAMED";

    private Descriptors() {
    }

    /**
     * The descriptor of an open channel of the JDK.
     *
     * @param channel an open {@code SocketChannel} or {@code ServerSocketChannel}
     * @return its descriptor, for {@link AsyncLibrary#aio_prepare2(long, long)}
     * @throws IllegalArgumentException when the channel is closed, has no descriptor or is not the JDK's
     * @throws IllegalStateException on JDK 22 and later without {@value #EXPORT_FLAG}
     */
    public static int of(Channel channel) {
        if (!channel.isOpen()) {
            throw new IllegalArgumentException("channel is not open");
        }
        int fd = JdkInternals.EXPORTED ? exported(channel) : byOffset(channel);
        if (fd < 0) {
            throw new IllegalArgumentException("channel has no descriptor");
        }
        return fd;
    }

    private static int exported(Channel channel) {
        if (!JdkInternals.isSelectable(channel)) {
            throw new IllegalArgumentException(channel.getClass().getName() + " is not a channel of the JDK");
        }
        return JdkInternals.descriptor(channel);
    }

    /**
     * Checked before ByOffset is loaded: its initialiser reads field offsets through Unsafe, which
     * JDK 24 and later answer with a warning that asks to report us, or refuse.
     */
    private static int byOffset(Channel channel) {
        requireExportWhereNeeded();
        return ByOffset.of(channel);
    }

    /**
     * Throws where the descriptor of a channel cannot be had: on JDK 22 and later without the export.
     * Called by the loader too, so that the raw API fails at load and not at its first connection.
     */
    static void requireExportWhereNeeded() {
        if (NativeMemory.FOREIGN && !JdkInternals.EXPORTED) {
            throw new IllegalStateException("the descriptor of a channel needs " + exportOption() + " on JDK "
                    + NativeMemory.FOREIGN_SINCE + " and later");
        }
    }

    /** {@value #EXPORT_FLAG}, naming this module where the jar is on the module path. */
    static String exportOption() {
        Module own = Descriptors.class.getModule();
        return own.isNamed() ? "--add-exports java.base/sun.nio.ch=" + own.getName() : EXPORT_FLAG;
    }

    /** Before JDK 22, without the flag. Loaded only there. */
    static final class ByOffset {
        private static final long FD_OFFSET = offsetOf(declaredField(FileDescriptor.class, "fd", int.class));
        private static final long NO_FIELD = -1;
        /** Per channel class, the offset of its FileDescriptor field; NO_FIELD when it has none. */
        private static final ClassValue<Long> HOLDER_OFFSET = new ClassValue<>() {
            @Override
            protected Long computeValue(Class<?> type) {
                for (Class<?> c = type; c != null; c = c.getSuperclass()) {
                    Field holder = findDeclaredField(c, "fd", FileDescriptor.class);
                    if (holder != null) {
                        return offsetOf(holder);
                    }
                }
                return NO_FIELD;
            }
        };

        private ByOffset() {
        }

        /** The field is looked for once per class: a server asks for every connection it accepts. */
        static int of(Channel channel) {
            long holder = HOLDER_OFFSET.get(channel.getClass());
            if (holder == NO_FIELD) {
                throw new IllegalArgumentException(channel.getClass().getName() + " has no FileDescriptor field");
            }
            FileDescriptor descriptor = (FileDescriptor) NativeMemory.Unsafe.getObject(channel, holder);
            return descriptor == null ? -1 : NativeMemory.Unsafe.getInt(descriptor, FD_OFFSET);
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
            return NativeMemory.Unsafe.fieldOffset(field);
        }
    }
}
