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
/**
 * Completion-port asynchronous I/O for the JVM on Linux, through a native library over epoll.
 *
 * <p>{@link com.velmora.tandel.quenna.io.async.AsyncLibrary} declares the twelve native methods and
 * loads the library; {@link com.velmora.tandel.quenna.io.async.IOCB} describes a request or receives a
 * completion in native memory; {@link com.velmora.tandel.quenna.io.async.NativeBuffer} holds data in
 * native memory; {@link com.velmora.tandel.quenna.io.async.Descriptors} gives the descriptor of a JDK
 * socket channel; {@link com.velmora.tandel.quenna.io.async.AsyncException} is what the library
 * throws once initialised. Code written against the JDK's asynchronous channels can run on the library
 * unchanged through the provider in {@code com.velmora.tandel.quenna.io.async.nio}.
 */
package com.velmora.tandel.quenna.io.async;
