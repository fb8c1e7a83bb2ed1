package com.velmora.tandel.quenna.io.async.nio;

import java.nio.channels.spi.AsynchronousChannelProvider;

/** Prints the class of the system-wide provider that the JVM's flags select. */
public final class ProviderProbe {
    private ProviderProbe() {
    }

    public static void main(String[] args) {
        System.out.println(AsynchronousChannelProvider.provider().getClass().getName());
    }
}
