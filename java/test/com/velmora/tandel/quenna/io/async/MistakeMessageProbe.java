package com.velmora.tandel.quenna.io.async;

import com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Runs the steps its arguments name, in a JVM of its own, and prints the outcome of each as
 * "step: ok" or "step: class: message". Every step goes on after a failure of the one before.
 */
public final class MistakeMessageProbe {
    private MistakeMessageProbe() {
    }

    public static void main(String[] args) {
        for (String step : args) {
            System.out.println(step + ": " + outcome(step));
        }
        System.exit(0);  // the provider's group keeps threads of its own
    }

    /** Made once, on its first step, as the JDK makes a provider: that starts its load of the library. */
    private static AsyncioChannelProvider provider;

    private static AsyncioChannelProvider provider() {
        if (provider == null) {
            provider = new AsyncioChannelProvider();
        }
        return provider;
    }

    private static String outcome(String step) {
        try {
            run(step);
            return "ok";
        } catch (Throwable t) {
            return t.getClass().getName() + ": " + t.getMessage();
        }
    }

    private static void run(String step) throws Exception {
        switch (step) {
            case "load":
                AsyncLibrary.load();
                break;
            case "init":
                AsyncLibrary.aio_init(0, AsyncException.class);
                break;
            case "port":
                AsyncLibrary.aio_newCompletionPort();
                break;
            case "errorText":
                AsyncLibrary.aio_getErrorString(1, new byte[256]);
                break;
            case "pause": // long enough for anything the provider does by itself to be done
                Thread.sleep(300);
                break;
            case "removeTemporaryDirectory":
                Files.delete(Paths.get(System.getProperty("java.io.tmpdir")));
                break;
            case "descriptor":
                try (SocketChannel socket = SocketChannel.open()) {
                    Descriptors.of(socket);
                }
                break;
            case "provider":
                provider();
                break;
            case "providerChannel":
                provider().openAsynchronousSocketChannel(null).close();
                break;
            default:
                throw new IllegalArgumentException(step);
        }
    }
}
